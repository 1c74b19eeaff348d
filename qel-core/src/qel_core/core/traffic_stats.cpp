/*
 * Counts sent and received bytes per peer in a map published through a Snapshot. Readers load the
 * current table without a lock. Only the first sight of a peer takes write_mu_, copies the whole
 * table with the new record and publishes the copy. Counting paths try find first and fall back to
 * entry, so a known peer costs one snapshot load and one relaxed atomic add.
 */
#include "qel_core/core/traffic_stats.h"

namespace qel_core::core {

TrafficCounters* TrafficStats::find(base::Ipv4 peer) const {
  // The records outlive the snapshot that lists them: a record stays in
  // every later table.
  const auto now = map_.load();
  auto it = now->find(peer.value());
  return it == now->end() ? nullptr : it->second.get();
}

std::shared_ptr<TrafficCounters> TrafficStats::entry(base::Ipv4 peer) {
  {
    const auto now = map_.load();
    // Fast path: a known peer is returned from the current table without taking the lock.
    if (auto it = now->find(peer.value()); it != now->end()) return it->second;
  }
  std::lock_guard lock(write_mu_);
  const auto now = map_.load();
  // Checked again under the lock because another writer may have published this peer since the
  // first look; inserting again would replace its record and lose its counts.
  if (auto it = now->find(peer.value()); it != now->end()) return it->second;
  auto next = std::make_shared<Map>(*now);
  auto record = std::make_shared<TrafficCounters>();
  (*next)[peer.value()] = record;
  map_.store(std::move(next));
  return record;
}

void TrafficStats::add(base::Ipv4 peer, uint64_t bytes) {
  auto* c = find(peer);
  if (c == nullptr) c = entry(peer).get();
  c->tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void TrafficStats::add_rx(base::Ipv4 peer, uint64_t bytes) {
  auto* c = find(peer);
  if (c == nullptr) c = entry(peer).get();
  c->rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

std::optional<TrafficSample> TrafficStats::get(base::Ipv4 peer) const {
  const auto* c = find(peer);
  if (c == nullptr) return std::nullopt;
  return TrafficSample{c->tx_bytes.load(std::memory_order_relaxed),
                       c->rx_bytes.load(std::memory_order_relaxed)};
}

std::vector<std::pair<base::Ipv4, TrafficSample>> TrafficStats::snapshot() const {
  const auto now = map_.load();
  std::vector<std::pair<base::Ipv4, TrafficSample>> out;
  out.reserve(now->size());
  for (const auto& [ip, c] : *now) {
    // tx and rx are loaded one after the other, so a sample may pair counts taken at slightly
    // different moments.
    out.emplace_back(base::Ipv4(ip), TrafficSample{c->tx_bytes.load(std::memory_order_relaxed),
                                                   c->rx_bytes.load(std::memory_order_relaxed)});
  }
  return out;
}

}  // namespace qel_core::core
