/*
 * Keeps the MAC-to-peer table under a shared mutex. Lookups and size take a shared lock; changes
 * take an exclusive one. learn handles ageing itself: at most once per kSweepInterval it drops
 * entries whose age has reached kEntryLife, and when the table is full it evicts the entry with
 * the oldest stamp.
 */
#include "qel_core/ethernet/mac_table.h"

#include <algorithm>
#include <mutex>

namespace qel_core::ethernet {

MacTable::MacTable(std::function<TimePoint()> now) : now_(std::move(now)) { last_sweep_ = now_(); }

void MacTable::learn(MacAddr mac, base::Ipv4 peer) {
  if (mac == 0 || is_group_mac(mac)) return;
  // The clock is read before the lock is taken, so a slow clock callback does not hold up readers.
  const TimePoint now = now_();
  std::unique_lock lock(mu_);
  // The elapsed time is truncated to whole seconds; an interval of 59.9 s does not yet trigger a
  // sweep.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_sweep_) >= kSweepInterval) {
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.at >= kEntryLife; });
    last_sweep_ = now;
  }
  // Refreshing a MAC that is already present never evicts. Finding the oldest entry is a linear
  // scan over up to kCapacity entries.
  if (entries_.size() >= kCapacity && !entries_.contains(mac)) {
    auto oldest =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    entries_.erase(oldest);
  }
  entries_[mac] = Entry{now, peer};
}

std::optional<MacTable::Entry> MacTable::lookup(MacAddr mac) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(mac);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MacTable::remove(MacAddr mac) {
  std::unique_lock lock(mu_);
  entries_.erase(mac);
}

void MacTable::remove_if_unchanged(MacAddr mac, TimePoint at) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(mac);
  // An entry refreshed since `at` was read has a new stamp and is kept.
  if (it != entries_.end() && it->second.at == at) entries_.erase(it);
}

void MacTable::remove_entries_for_ip(base::Ipv4 peer) {
  std::unique_lock lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.peer == peer; });
}

size_t MacTable::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace qel_core::ethernet
