#pragma once
// A STUN server on loopback for tests. It answers Binding Requests from the
// address it was asked on, echoes the transaction id and sends the attributes
// the library reads (MAPPED-ADDRESS, XOR-MAPPED-ADDRESS, CHANGED-ADDRESS).
// Knobs make it leave out the mapped address, answer with another transaction
// id, or stay silent.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/util/addr.h"

namespace test_support {

class StunResponder {
 public:
  struct Options {
    bool silent = false;             // read requests, never answer
    bool mapped_address = true;      // send MAPPED-ADDRESS
    bool xor_mapped_address = true;  // send XOR-MAPPED-ADDRESS
    bool xor_first = false;          // XOR-MAPPED-ADDRESS before MAPPED-ADDRESS
    bool changed_address = true;     // send CHANGED-ADDRESS (own address, port + 1)
    bool wrong_txid = false;         // flip a bit of the transaction id first
    // Number of answers (from the start) sent with a wrong transaction id before
    // correct ones, when `wrong_txid` is off.
    int wrong_txid_first = 0;
  };

  // Binds "127.0.0.1:0" (or `bind`, e.g. "[::1]:0") and serves on a thread.
  explicit StunResponder(Options options, const std::string& bind = "127.0.0.1:0");
  StunResponder() : StunResponder(Options{}) {}
  ~StunResponder();

  base::SocketAddr address() const { return addr_; }
  // Requests received so far and a copy of each.
  std::size_t request_count() const { return count_.load(); }
  std::vector<std::vector<uint8_t>> requests() const;

 private:
  void run();

  Options options_;
  int fd_ = -1;
  base::SocketAddr addr_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> requests_;
  std::thread thread_;
};

}  // namespace test_support
