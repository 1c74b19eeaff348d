#pragma once
// The TAP mode's switch table: which node a MAC address was last seen
// behind. The inbound side learns (and sweeps), the outbound side reads and
// prunes. Entries count for less than 300 seconds after their time stamp;
// the table holds at most 65,536 of them, evicting the oldest.
//
// The clock is injectable so that the ageing rules are tested without
// waiting. The lock is held only while an entry is copied or changed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "base/ipv4.h"
#include "qel_core/ethernet/ethernet_frame.h"

namespace qel_core::ethernet {

class MacTable {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  static constexpr std::chrono::seconds kEntryLife{300};
  static constexpr std::chrono::seconds kSweepInterval{60};
  static constexpr size_t kCapacity = 65536;

  struct Entry {
    TimePoint at;
    base::Ipv4 peer;
    bool operator==(const Entry&) const = default;
  };

  explicit MacTable(std::function<TimePoint()> now = &Clock::now);

  // A frame from `peer` had source `mac`: group and zero addresses teach
  // nothing. Sweeps when due, evicts the oldest entry when full.
  void learn(MacAddr mac, base::Ipv4 peer);
  std::optional<Entry> lookup(MacAddr mac) const;
  // Still counts: younger than kEntryLife.
  bool is_fresh(const Entry& e) const { return now_() - e.at < kEntryLife; }
  void remove(MacAddr mac);
  // Removes the entry only when it still carries the time stamp `at` (one
  // refreshed meanwhile by the inbound side survives).
  void remove_if_unchanged(MacAddr mac, TimePoint at);
  // Removes every entry that points at `peer`.
  void remove_entries_for_ip(base::Ipv4 peer);
  size_t size() const;
  TimePoint now() const { return now_(); }

 private:
  std::function<TimePoint()> now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<MacAddr, Entry> entries_;  // under mu_
  TimePoint last_sweep_;                        // under mu_
};

}  // namespace qel_core::ethernet
