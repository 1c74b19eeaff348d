#pragma once
// Broadcasts remembered by their origin (source, sequence number), so one
// broadcast that reaches the node over several paths (servers, direct
// neighbours) is delivered once and its targets are covered once. Entries
// live 60 s; at most 8192 are kept (the oldest go first).

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "base/ipv4.h"
#include "base/timings.h"

namespace qel_core::tunnel_core::server {

class BroadcastDedup {
 public:
  static constexpr std::chrono::seconds kMaxAge{60};
  static constexpr size_t kMaxEntries = 8192;
  static constexpr size_t kMaxCovered = 8192;

  // True the first time the broadcast (source, sequence) is delivered.
  bool insert(base::Ipv4 source, uint32_t sequence,
              base::SteadyClock::time_point now = base::SteadyClock::now());
  // The targets not yet asked to cover for this broadcast, in order; records
  // them (while the set holds fewer than 8192).
  std::vector<base::Ipv4> cover(base::Ipv4 source, uint32_t sequence,
                                std::span<const base::Ipv4> targets,
                                base::SteadyClock::time_point now = base::SteadyClock::now());
  size_t size() const;

 private:
  struct Entry {
    base::SteadyClock::time_point stamp;
    std::set<base::Ipv4> covered;
    bool delivered = false;
  };
  using Key = std::pair<uint32_t, uint32_t>;
  void purge(base::SteadyClock::time_point now);
  Entry& get_or_create(Key key, base::SteadyClock::time_point now);

  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
};

}  // namespace qel_core::tunnel_core::server
