/*
 * Keeps one open group per destination and appends each packet's length-prefixed shard to it,
 * closing it at kGroupSize shards or when take_expired finds its deadline passed. Closing hands
 * the shards out as a batch and advances that destination's group id by one, so consecutive groups
 * to one destination get consecutive ids.
 */
#include "qel_core/fec/fec_grouper.h"

#include <openssl/rand.h>

#include <cstring>

namespace qel_core::fec {

namespace {

// A restarted sender must not be taken for the old one, so each destination's
// group ids start at a random value.
uint64_t random_group_id() {
  uint64_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    // If the random source fails, the clock count is used so the starting id still varies between
    // starts.
    id = uint64_t(base::SteadyClock::now().time_since_epoch().count());
  }
  return id;
}

}  // namespace

base::TransmissionBuffer make_shard(std::span<const uint8_t> packet) {
  const size_t len = packet.size() + 2;
  // Every byte of the window is written; padding later writes its own zeros.
  auto shard = base::TransmissionBuffer::for_overwrite(len, 0, len);
  uint8_t* p = shard.as_mut_slice().data();
  // Big-endian length: a 300-byte packet gives 0x01 0x2C and a 302-byte shard.
  p[0] = uint8_t(packet.size() >> 8);
  p[1] = uint8_t(packet.size());
  if (!packet.empty()) std::memcpy(p + 2, packet.data(), packet.size());
  return shard;
}

FecGrouper::FecGrouper(std::chrono::milliseconds group_deadline)
    : group_deadline_(group_deadline) {}

FecGrouper::Placed FecGrouper::add(base::Ipv4 source, base::Ipv4 destination,
                                   base::TransmissionBuffer shard,
                                   base::SteadyClock::time_point now) {
  auto [it, created] = groups_.try_emplace(destination.value());
  Group& g = it->second;
  // Only a new destination entry gets a random id; later groups continue from close's increment.
  if (created) g.group_id = random_group_id();
  // An empty group is starting: its deadline counts from its first packet and its source is that
  // packet's source.
  if (g.packets.empty()) {
    g.deadline = now + group_deadline_;
    g.source = source;
    g.packets.reserve(kGroupSize);
  }
  Placed placed{
      .group_id = g.group_id, .packet_index = uint32_t(g.packets.size()), .dropped = std::nullopt};
  g.packets.push_back(std::move(shard));
  if (g.packets.size() >= kGroupSize) {
    FecBatch batch = close(g, destination);
    // With the queue full the closed batch is discarded; its packets already went out, only their
    // parity is lost.
    if (batches_.size() >= kQueueCapacity) {
      ++dropped_batches_;
      placed.dropped = Dropped{.destination = destination, .group_id = batch.group_id};
    } else {
      batches_.push_back(std::move(batch));
    }
  }
  return placed;
}

FecBatch FecGrouper::close(Group& g, base::Ipv4 destination) {
  FecBatch batch{.group_id = g.group_id,
                 .source = g.source,
                 .destination = destination,
                 .packets = std::move(g.packets)};
  // Leaves the moved-from vector in a known empty state, which add and the deadline scans use to
  // mark the group as not open.
  g.packets.clear();
  g.group_id += 1;
  return batch;
}

std::optional<FecBatch> FecGrouper::take_batch() {
  if (batches_.empty()) return std::nullopt;
  FecBatch b = std::move(batches_.front());
  batches_.pop_front();
  return b;
}

std::optional<base::SteadyClock::time_point> FecGrouper::earliest_deadline() const {
  std::optional<base::SteadyClock::time_point> earliest;
  for (const auto& [dest, g] : groups_) {
    if (!g.packets.empty() && (!earliest || g.deadline < *earliest)) earliest = g.deadline;
  }
  return earliest;
}

std::vector<FecBatch> FecGrouper::take_expired(base::SteadyClock::time_point now) {
  std::vector<FecBatch> out;
  for (auto& [dest, g] : groups_) {
    if (!g.packets.empty() && g.deadline <= now) out.push_back(close(g, base::Ipv4(dest)));
  }
  return out;
}

}  // namespace qel_core::fec
