#pragma once
// Grouping of outgoing data packets for forward error correction, as a plain
// state machine: no lock, no runtime. Packets to one destination form a group
// of up to 10, closed when full or at the latest 20 ms after its first
// packet; a group closed by a packet waits in a bounded queue for whoever
// codes its parity. FecEncoder drives it under its lock.
//
// A shard is the packet's length (2 bytes, big-endian) followed by the
// packet, in a buffer that can be zero-padded in place to the group's longest
// shard when the parity is coded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/ipv4.h"
#include "base/timings.h"
#include "base/transmission_buffer.h"

namespace qel_core::fec {

// The shard of one packet (at most 65535 bytes).
base::TransmissionBuffer make_shard(std::span<const uint8_t> packet);

// One closed group, handed to the parity coder.
struct FecBatch {
  uint64_t group_id = 0;
  base::Ipv4 source;
  base::Ipv4 destination;
  std::vector<base::TransmissionBuffer> packets;  // shards
};

class FecGrouper {
 public:
  static constexpr size_t kGroupSize = 10;
  static constexpr size_t kQueueCapacity = 1024;

  explicit FecGrouper(std::chrono::milliseconds group_deadline);

  // A group closed on a full queue: its packets went out, its parity is lost.
  struct Dropped {
    base::Ipv4 destination;
    uint64_t group_id = 0;
  };
  struct Placed {
    uint64_t group_id = 0;
    uint32_t packet_index = 0;
    std::optional<Dropped> dropped;
  };
  // Adds the shard of a packet from `source` to `destination` to that
  // destination's group; a group that reaches 10 shards is closed and queued.
  Placed add(base::Ipv4 source, base::Ipv4 destination, base::TransmissionBuffer shard,
             base::SteadyClock::time_point now);

  // The earliest deadline of the groups that hold packets.
  std::optional<base::SteadyClock::time_point> earliest_deadline() const;
  // Closes every open group whose deadline has passed at `now`.
  std::vector<FecBatch> take_expired(base::SteadyClock::time_point now);
  // The next group closed by `add`, if any.
  std::optional<FecBatch> take_batch();

  // Groups closed by `add` that found the queue full, since creation.
  uint64_t dropped_batches() const { return dropped_batches_; }

 private:
  struct Group {
    std::vector<base::TransmissionBuffer> packets;
    base::SteadyClock::time_point deadline;
    uint64_t group_id = 0;
    base::Ipv4 source;
  };
  static FecBatch close(Group& g, base::Ipv4 destination);

  const std::chrono::milliseconds group_deadline_;
  std::unordered_map<uint32_t, Group> groups_;
  std::deque<FecBatch> batches_;  // at most kQueueCapacity
  uint64_t dropped_batches_ = 0;
};

}  // namespace qel_core::fec
