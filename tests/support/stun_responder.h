#pragma once
// A STUN server for tests, on loopback or inside a network namespace. It
// answers Binding Requests from the address it was asked on (it never honours
// CHANGE-REQUEST by moving the reply), echoes the transaction id and sends the
// attributes the library reads (MAPPED-ADDRESS, XOR-MAPPED-ADDRESS,
// CHANGED-ADDRESS).
//
// The classic NAT test needs two servers: a primary that names an alternate
// in CHANGED-ADDRESS (`changed_to`), and the alternate, which answers as well.
// Over TCP it reads framed requests (20-byte header plus the declared length)
// on each accepted connection and answers every one; the connection stays
// open until the client closes it.
//
// Faults, one responder per test case: silent, no mapped address, a missing
// tag bit, a wrong transaction id (instead of the answer or before it), a
// port offset, closing a TCP connection after its first answer, answering
// from another source. `mapped_ip` makes it report another IP, as
// the public side of a NAT would (loopback addresses are not global, so the
// code under test would drop them).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "corvane/util/addr.h"

namespace test_support {

class StunResponder {
 public:
  enum class Transport { Udp, Tcp };

  struct Options {
    Transport transport = Transport::Udp;
    bool silent = false;             // read requests, never answer
    bool mapped_address = true;      // send MAPPED-ADDRESS
    bool xor_mapped_address = true;  // send XOR-MAPPED-ADDRESS
    bool xor_first = false;          // XOR-MAPPED-ADDRESS before MAPPED-ADDRESS
    bool changed_address = true;     // send CHANGED-ADDRESS
    // The address CHANGED-ADDRESS names; absent: the own address, port + 1.
    std::optional<base::SocketAddr> changed_to;
    bool wrong_txid = false;  // flip a bit of the transaction id first
    // Before each answer, a stray one: a wrong transaction id and another
    // mapped port (the reported one plus 1000).
    bool stray_before_answer = false;
    // Number of answers (from the start) sent without a mapped address.
    int unmapped_first = 0;
    bool tag_bit_missing = false;  // clear one bit of the id's tag in the answer
    int port_offset = 0;           // report the source port plus this
    // Report this IP instead of the request's source IP.
    std::optional<boost::asio::ip::address> mapped_ip;
    bool close_after_first = false;         // TCP: close a connection after one answer
    bool answer_from_other_source = false;  // UDP: reply from a second socket
  };

  // Binds "127.0.0.1:0" (or `bind`, e.g. "[::1]:0" or "127.0.0.10:3478") and
  // serves on a thread. Throws std::runtime_error when it cannot bind.
  explicit StunResponder(Options options, const std::string& bind = "127.0.0.1:0");
  StunResponder() : StunResponder(Options{}) {}
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  base::SocketAddr address() const { return addr_; }
  // Requests received so far and a copy of each.
  std::size_t request_count() const { return count_.load(); }
  std::vector<std::vector<uint8_t>> requests() const;
  // TCP: connections accepted so far, and those still open.
  std::size_t accepted_count() const { return accepted_.load(); }
  std::size_t open_connections() const { return open_.load(); }
  // Where answers come from (differs from `address` with
  // `answer_from_other_source`).
  base::SocketAddr answer_source() const { return source_addr_; }

 private:
  void run_udp();
  void run_tcp();
  // The datagrams (or TCP messages) that answer one request from `peer`, in
  // order; none when silent.
  std::vector<std::vector<uint8_t>> answer(std::span<const uint8_t> request,
                                           const base::SocketAddr& peer);

  Options options_;
  int fd_ = -1;
  int other_fd_ = -1;  // the second source, when asked for
  base::SocketAddr addr_;
  base::SocketAddr source_addr_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  int answered_ = 0;  // the serving thread's own
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> requests_;
  std::thread thread_;
};

}  // namespace test_support
