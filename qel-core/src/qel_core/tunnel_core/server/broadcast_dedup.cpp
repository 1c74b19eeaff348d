/*
 * Remembers each broadcast by its source address and sequence number, in one map guarded by one
 * mutex. Both insert and cover first purge stale or excess entries, then find or create the entry;
 * insert refreshes its stamp only on first delivery, cover on every call.
 */
#include "qel_core/tunnel_core/server/broadcast_dedup.h"

namespace qel_core::tunnel_core::server {

void BroadcastDedup::purge(base::SteadyClock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = now - it->second.stamp >= kMaxAge ? entries_.erase(it) : std::next(it);
  }
  // Evicts the smallest stamp one at a time, each by a full scan, until the count is below
  // kMaxEntries, so the entry about to be created still fits: at 8192 entries one goes, leaving
  // 8191.
  while (entries_.size() >= kMaxEntries) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.stamp < oldest->second.stamp) oldest = it;
    }
    entries_.erase(oldest);
  }
}

// A new entry is stamped now; an existing one keeps its stamp here.
BroadcastDedup::Entry& BroadcastDedup::get_or_create(Key key, base::SteadyClock::time_point now) {
  auto [it, inserted] = entries_.try_emplace(key);
  if (inserted) it->second.stamp = now;
  return it->second;
}

bool BroadcastDedup::insert(base::Ipv4 source, uint32_t sequence,
                            base::SteadyClock::time_point now) {
  std::lock_guard lock(mu_);
  purge(now);
  Entry& e = get_or_create({source.value(), sequence}, now);
  // A repeat returns false without refreshing the stamp, so the entry still ages from its first
  // delivery.
  if (e.delivered) return false;
  e.delivered = true;
  e.stamp = now;
  return true;
}

std::vector<base::Ipv4> BroadcastDedup::cover(base::Ipv4 source, uint32_t sequence,
                                              std::span<const base::Ipv4> targets,
                                              base::SteadyClock::time_point now) {
  std::lock_guard lock(mu_);
  purge(now);
  Entry& e = get_or_create({source.value(), sequence}, now);
  e.stamp = now;
  std::vector<base::Ipv4> fresh;
  for (const auto& t : targets) {
    // Targets past the cap are neither recorded nor returned; a target listed twice comes back
    // once.
    if (e.covered.size() >= kMaxCovered) break;
    if (e.covered.insert(t).second) fresh.push_back(t);
  }
  return fresh;
}

size_t BroadcastDedup::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qel_core::tunnel_core::server
