#include "qel_core/core/traffic_stats.h"

#include <mutex>

namespace qel_core::core {

std::shared_ptr<TrafficCounters> TrafficStats::entry(base::Ipv4 peer) {
  {
    std::shared_lock lock(mu_);
    if (auto it = map_.find(peer.value()); it != map_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  auto& slot = map_[peer.value()];
  if (!slot) slot = std::make_shared<TrafficCounters>();
  return slot;
}

void TrafficStats::add(base::Ipv4 peer, uint64_t bytes) {
  {
    std::shared_lock lock(mu_);
    if (auto it = map_.find(peer.value()); it != map_.end()) {
      it->second->tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
      return;
    }
  }
  entry(peer)->tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void TrafficStats::add_rx(base::Ipv4 peer, uint64_t bytes) {
  {
    std::shared_lock lock(mu_);
    if (auto it = map_.find(peer.value()); it != map_.end()) {
      it->second->rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
      return;
    }
  }
  entry(peer)->rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

std::optional<TrafficSample> TrafficStats::get(base::Ipv4 peer) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(peer.value());
  if (it == map_.end()) return std::nullopt;
  return TrafficSample{it->second->tx_bytes.load(std::memory_order_relaxed),
                       it->second->rx_bytes.load(std::memory_order_relaxed)};
}

std::vector<std::pair<base::Ipv4, TrafficSample>> TrafficStats::snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<base::Ipv4, TrafficSample>> out;
  out.reserve(map_.size());
  for (const auto& [ip, c] : map_) {
    out.emplace_back(base::Ipv4(ip), TrafficSample{c->tx_bytes.load(std::memory_order_relaxed),
                                                   c->rx_bytes.load(std::memory_order_relaxed)});
  }
  return out;
}

}  // namespace qel_core::core
