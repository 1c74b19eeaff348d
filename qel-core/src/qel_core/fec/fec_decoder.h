#pragma once
// Receiving side of forward error correction. Checks each FEC packet's tag,
// hands out the packet a data packet carries at once, keeps the shards of
// each (source, group) and rebuilds lost data packets once enough shards of
// a group are there. Returned packets are still sealed and have flag 0x20
// cleared; the caller treats each as just received.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/timings.h"
#include "qel_core/protocol/net_packet.h"

namespace qel_core::crypto {
class PacketCipher;
}

namespace qel_core::fec {

struct FecDecoderTimings {
  // The group table is cleaned at most this often, while packets arrive.
  std::chrono::milliseconds sweep_interval{1000};
  // A group without a new shard for this long is dropped.
  std::chrono::milliseconds group_expiry{3000};
};

// Memory the group table may hold: shards kept and a fixed charge per group.
// Past a bound the groups touched least recently are dropped at once (not
// only at the next sweep), first those of the sending source. As after
// expiry, a late packet of a dropped group opens a new one.
struct FecDecoderLimits {
  size_t source_bytes = size_t(4) << 20;  // per source address
  size_t total_bytes = size_t(32) << 20;  // all sources together
};

class FecDecoder {
 public:
  static constexpr uint32_t kMaxPacketIndex = 50;
  static constexpr uint32_t kMaxShardCount = 50;
  static constexpr size_t kMaxGroups = 1000;
  // What one group costs besides its shards (table entries, bookkeeping).
  static constexpr size_t kGroupCharge = 256;

  explicit FecDecoder(FecDecoderTimings timings = {});
  explicit FecDecoder(FecDecoderTimings timings, base::SteadyClock::time_point created,
                      FecDecoderLimits limits = {});
  ~FecDecoder();
  FecDecoder(const FecDecoder&) = delete;
  FecDecoder& operator=(const FecDecoder&) = delete;

  // The packets to process now (possibly none: used up, duplicate, late or
  // unauthenticated), or an error for a malformed or inconsistent packet,
  // which the caller logs and drops.
  base::Result<std::vector<protocol::NetPacket>> handle_packet(const crypto::PacketCipher* cipher,
                                                               protocol::NetPacket packet);
  base::Result<std::vector<protocol::NetPacket>> handle_packet(const crypto::PacketCipher* cipher,
                                                               protocol::NetPacket packet,
                                                               base::SteadyClock::time_point now);

  // Groups in the table (complete ones included).
  size_t group_count() const;
  // Bytes charged to the table now: shards held plus kGroupCharge per group.
  size_t held_bytes() const;
  // Groups dropped to stay within the limits, since creation.
  uint64_t dropped_groups() const;

 private:
  using Key = std::pair<uint32_t, uint64_t>;
  // Keys of groups, least recently touched first.
  using Order = std::list<Key>;
  struct Group {
    std::vector<std::vector<uint8_t>> shards;  // data shards unpadded
    std::vector<bool> filled;
    uint32_t data_shards = 0;
    uint32_t parity_shards = 0;
    size_t shard_len = 0;
    size_t data_received = 0;
    bool complete = false;
    base::SteadyClock::time_point last_update;
    size_t bytes = kGroupCharge;  // charged to its source and the total
    Order::iterator in_all;       // in all_
    Order::iterator in_source;    // in its source's order

    void resize(size_t n);
    size_t filled_count() const;
    void release();
  };
  struct Source {
    size_t bytes = 0;
    Order order;
  };
  using Groups = std::map<Key, Group>;

  void sweep(base::SteadyClock::time_point now);
  Groups::iterator find_or_create(Key key, base::SteadyClock::time_point now);
  // Marks `g` as touched last and charges it `bytes` (its new total).
  void touch(Group& g, Key key, size_t bytes);
  void erase(Groups::iterator it);
  // Drops the least recently touched groups until both limits hold.
  void enforce_limits(uint32_t source);
  base::Result<std::vector<protocol::NetPacket>> rebuild(Group& g, base::Ipv4 source,
                                                         uint64_t group_id);

  const FecDecoderTimings timings_;
  const FecDecoderLimits limits_;
  mutable std::mutex mutex_;
  Groups groups_;
  Order all_;
  std::unordered_map<uint32_t, Source> sources_;
  size_t held_bytes_ = 0;
  uint64_t dropped_groups_ = 0;
  base::SteadyClock::time_point last_sweep_;
};

}  // namespace qel_core::fec
