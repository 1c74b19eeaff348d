#pragma once
// Receiving side of forward error correction. Checks each FEC packet's tag,
// hands out the packet a data packet carries at once, keeps the shards of
// each (source, group) and rebuilds lost data packets once enough shards of
// a group are there. Returned packets are still sealed and have flag 0x20
// cleared; the caller treats each as just received.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/timings.h"
#include "qel_core/protocol/net_packet.h"

namespace qel::client {
class FecPacket;
}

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

class FecDecoder {
 public:
  static constexpr uint32_t kMaxPacketIndex = 50;
  static constexpr uint32_t kMaxShardCount = 50;
  static constexpr size_t kMaxGroups = 1000;

  explicit FecDecoder(FecDecoderTimings timings = {});
  explicit FecDecoder(FecDecoderTimings timings, base::SteadyClock::time_point created);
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

 private:
  struct Group {
    std::vector<std::vector<uint8_t>> shards;
    std::vector<bool> filled;
    uint32_t data_shards = 0;
    uint32_t parity_shards = 0;
    size_t shard_len = 0;
    size_t data_received = 0;
    bool complete = false;
    base::SteadyClock::time_point last_update;

    void resize(size_t n);
    size_t filled_count() const;
    void release();
  };
  using Key = std::pair<uint32_t, uint64_t>;

  void sweep(base::SteadyClock::time_point now);
  base::Result<std::vector<protocol::NetPacket>> rebuild(Group& g, base::Ipv4 source,
                                                         uint64_t group_id);

  const FecDecoderTimings timings_;
  mutable std::mutex mutex_;
  std::map<Key, Group> groups_;
  base::SteadyClock::time_point last_sweep_;
  std::unique_ptr<qel::client::FecPacket> message_;  // parsed into, under the lock
};

}  // namespace qel_core::fec
