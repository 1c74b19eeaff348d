#pragma once
// The TCP connections of one stack: each connection's protocol state behind
// a mutex of its own, and a sharded table from 4-tuple to connection that
// any thread can query (`has_tcp`) without touching the stack's own work
// beyond one shard's short lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/async/notify.h"
#include "base/ipv4.h"
#include "netstack/tcp_connection.h"

namespace netstack::detail {

class StackCore;

// A connection as packets arriving for it name it: their source is the
// remote side, their destination the local one.
struct TcpKey {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint16_t sport = 0;
  uint16_t dport = 0;
  bool operator==(const TcpKey&) const = default;
  static TcpKey of(const TcpTuple& t) {
    return {t.remote_ip.value(), t.local_ip.value(), t.remote_port, t.local_port};
  }
};

struct TcpKeyHash {
  size_t operator()(const TcpKey& k) const {
    uint64_t a = uint64_t(k.src) << 32 | k.dst;
    uint64_t b = uint64_t(k.sport) << 16 | k.dport;
    uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a >> 29));
    return size_t(h ^ (h >> 31));
  }
};

struct TcpEntry {
  TcpEntry(std::weak_ptr<StackCore> c, const TcpTuple& t) : core(std::move(c)), tuple(t) {}

  const std::weak_ptr<StackCore> core;
  const TcpTuple tuple;
  std::mutex mu;
  // Under `mu`:
  std::optional<TcpConnection> conn;
  bool half_open = false;     // counted against the stack's half-open limit
  bool stack_closed = false;  // the stack went away under it
  bool read_waiting = false;
  bool write_waiting = false;
  base::async::Notify readable;  // data, end of stream, or an end of the connection
  base::async::Notify writable;  // room, established, or an end of the connection
};

class TcpTable {
 public:
  std::shared_ptr<TcpEntry> find(const TcpKey& k) const {
    auto& s = shard(k);
    std::lock_guard g(s.mu);
    auto it = s.map.find(k);
    return it == s.map.end() ? nullptr : it->second;
  }
  bool contains(const TcpKey& k) const {
    auto& s = shard(k);
    std::lock_guard g(s.mu);
    return s.map.contains(k);
  }
  // False when the key is taken.
  bool insert(const TcpKey& k, std::shared_ptr<TcpEntry> e) {
    auto& s = shard(k);
    std::lock_guard g(s.mu);
    if (!s.map.emplace(k, std::move(e)).second) return false;
    count_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void erase(const TcpKey& k, const TcpEntry* e) {
    auto& s = shard(k);
    std::lock_guard g(s.mu);
    auto it = s.map.find(k);
    if (it != s.map.end() && it->second.get() == e) {
      s.map.erase(it);
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  std::vector<std::shared_ptr<TcpEntry>> all() const {
    std::vector<std::shared_ptr<TcpEntry>> out;
    out.reserve(size());
    for (auto& s : shards_) {
      std::lock_guard g(s.mu);
      for (auto& [k, e] : s.map) out.push_back(e);
    }
    return out;
  }
  std::vector<std::shared_ptr<TcpEntry>> take_all() {
    std::vector<std::shared_ptr<TcpEntry>> out;
    for (auto& s : shards_) {
      std::lock_guard g(s.mu);
      for (auto& [k, e] : s.map) out.push_back(std::move(e));
      count_.fetch_sub(s.map.size(), std::memory_order_relaxed);
      s.map.clear();
    }
    return out;
  }
  size_t size() const { return count_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kShards = 32;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<TcpKey, std::shared_ptr<TcpEntry>, TcpKeyHash> map;
  };
  Shard& shard(const TcpKey& k) const { return shards_[TcpKeyHash{}(k) % kShards]; }
  mutable std::array<Shard, kShards> shards_;
  std::atomic<size_t> count_{0};
};

// What a connection handle shares; the last one to go releases the
// connection.
struct TcpConnOwner {
  explicit TcpConnOwner(std::shared_ptr<TcpEntry> e) : entry(std::move(e)) {}
  ~TcpConnOwner();
  TcpConnOwner(const TcpConnOwner&) = delete;
  TcpConnOwner& operator=(const TcpConnOwner&) = delete;
  std::shared_ptr<TcpEntry> entry;
  bool reset_on_release = false;  // never handed to the application
};

}  // namespace netstack::detail
