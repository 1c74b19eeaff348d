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

}  // namespace qel_core::core
