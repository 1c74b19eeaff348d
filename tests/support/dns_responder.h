#pragma once
// A DNS server for tests, on loopback or inside a network namespace. Its
// answers are built from byte templates here, never from the client's codec:
// the query's id and question bytes are copied into a reply whose flags and
// records the test writes out byte by byte. An answer may be several
// datagrams (a stray reply with another id before the right one) or none
// (a silent resolver).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_addr.h"

namespace test_support {

using DnsBytes = std::vector<uint8_t>;

// The datagrams sent back for one query.
using DnsAnswerer = std::function<std::vector<DnsBytes>(std::span<const uint8_t> query)>;

// A reply to `query`: its id (xor `id_xor`) and question copied, `flags`
// (0x8180: response, recursion desired and available, rcode 0), the answer
// count and `records` appended as they are.
DnsBytes dns_reply(std::span<const uint8_t> query, uint16_t flags,
                   const std::vector<DnsBytes>& records, uint16_t id_xor = 0);
// A TXT record owned by the question name (pointer 0xC00C), TTL 60, holding
// each string as one character-string.
DnsBytes txt_record(const std::vector<std::string>& strings);
// A CNAME record owned by the question name, pointing at "a.example".
DnsBytes cname_record();

class DnsResponder {
 public:
  // Binds `bind` (default "127.0.0.1:0"; "11.0.0.30:53" in a namespace) and
  // serves on a thread. Throws std::runtime_error when it cannot bind.
  explicit DnsResponder(DnsAnswerer answerer, const std::string& bind = "127.0.0.1:0");
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  base::SocketAddr address() const { return addr_; }
  std::size_t query_count() const { return count_.load(); }
  std::vector<DnsBytes> queries() const;
  // Replaces the answerer for the queries that come next.
  void set_answerer(DnsAnswerer answerer);

 private:
  void run();

  int fd_ = -1;
  base::SocketAddr addr_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  mutable std::mutex mutex_;
  DnsAnswerer answerer_;
  std::vector<DnsBytes> queries_;
  std::thread thread_;
};

// Answers every query with TXT records holding `records` (one record per
// inner list).
DnsAnswerer txt_answerer(std::vector<std::vector<std::string>> records);

}  // namespace test_support
