#pragma once
// Per-peer byte counters of one instance. A record is made on first use and
// lives as long as the instance; the counters are relaxed atomics and the
// table of records is read through a snapshot (copied whole only when a peer
// is first seen), so the packet paths of different threads take no lock and
// never wait on each other for them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async/snapshot.h"
#include "base/ipv4.h"

namespace qel_core::core {

struct TrafficCounters {
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<uint64_t> rx_bytes{0};
};

struct TrafficSample {
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
};

class TrafficStats {
 public:
  // `receive_drops`: the count the endpoint keeps of datagrams the kernel
  // dropped for want of receive buffer room (null: none kept).
  explicit TrafficStats(std::shared_ptr<const std::atomic<uint64_t>> receive_drops = nullptr)
      : receive_drops_(std::move(receive_drops)) {}

  // The peer's record, created when absent (one record also for concurrent
  // first uses).
  std::shared_ptr<TrafficCounters> entry(base::Ipv4 peer);
  // Adds sent bytes to the peer's record.
  void add(base::Ipv4 peer, uint64_t bytes);
  // Adds received bytes to the peer's record.
  void add_rx(base::Ipv4 peer, uint64_t bytes);
  // The counters of a peer without creating its record.
  std::optional<TrafficSample> get(base::Ipv4 peer) const;
  // Every peer's counters, in no particular order.
  std::vector<std::pair<base::Ipv4, TrafficSample>> snapshot() const;
  // Datagrams of every peer lost before this node read them.
  uint64_t receive_drops() const {
    return receive_drops_ ? receive_drops_->load(std::memory_order_relaxed) : 0;
  }

 private:
  using Map = std::unordered_map<uint32_t, std::shared_ptr<TrafficCounters>>;
  // The record of `peer` when it exists.
  TrafficCounters* find(base::Ipv4 peer) const;

  std::shared_ptr<const std::atomic<uint64_t>> receive_drops_;
  std::mutex write_mu_;  // writers only; readers take the snapshot
  base::async::Snapshot<Map> map_;
};

}  // namespace qel_core::core
