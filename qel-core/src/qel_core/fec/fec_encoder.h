#pragma once
// Sending side of forward error correction. Data packets to one destination
// are grouped (up to 10 per group, closed at the latest 20 ms after its first
// packet); each packet leaves at once wrapped in an FEC data packet, and a
// worker computes and sends the group's 1 or 2 parity packets, so the sending
// path never waits for the coding.
//
// A shard is the packet's length (2 bytes, big-endian) followed by the
// packet; shards are zero-padded to the group's longest when coded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/notify.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/timings.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace qel_core::fec {

// One closed group, handed to the worker.
struct FecBatch {
  uint64_t group_id = 0;
  base::Ipv4 source;
  base::Ipv4 destination;
  std::vector<std::vector<uint8_t>> packets;  // shards
};

// Where the worker's parity packets go: the sending path of the instance.
class ParitySender {
 public:
  virtual ~ParitySender() = default;
  // The node's place in the virtual network; nothing before registration.
  virtual std::optional<protocol::VirtualNetInfo> virtual_net() const = 0;
  // Adds the FEC tag and routes the packet towards its destination.
  virtual boost::asio::awaitable<base::Result<void>> seal_fec_and_send(
      protocol::NetPacket packet) = 0;
};

struct FecEncoderTimings {
  // A group is closed this long after its first packet at the latest.
  std::chrono::milliseconds group_deadline{20};
};

class FecEncoder {
 public:
  static constexpr size_t kGroupSize = 10;
  static constexpr size_t kQueueCapacity = 1024;
  static constexpr size_t kMaxPacketLen = 65535;

  // `tag_reserve`: spare bytes left behind every FEC packet for its tag (16
  // when the instance seals packets, else 0).
  explicit FecEncoder(size_t tag_reserve, FecEncoderTimings timings = {});

  size_t tag_reserve() const { return tag_reserve_; }

  // Adds a sealed data packet to its destination's group and returns the FEC
  // data packet that carries it; "Packet too big: {}" at 65536 bytes or more.
  // A group that reaches 10 packets is closed and queued for the worker.
  base::Result<protocol::NetPacket> push_packet(const protocol::NetPacket& packet);
  base::Result<protocol::NetPacket> push_packet(const protocol::NetPacket& packet,
                                                base::SteadyClock::time_point now);

  // The earliest deadline of the groups that hold packets.
  std::optional<base::SteadyClock::time_point> earliest_deadline() const;
  // Closes every open group whose deadline has passed at `now`.
  std::vector<FecBatch> take_expired(base::SteadyClock::time_point now);

  // The next group closed on the sending path, if any.
  std::optional<FecBatch> take_batch();

  // The worker, one per instance: codes and sends the parity of every group
  // closed on the sending path or by its deadline. Runs until cancelled.
  boost::asio::awaitable<void> worker_task(ParitySender& sender);
  // Codes and sends the parity packets of one closed group; a failed send is
  // logged and the next parity packet still goes out.
  boost::asio::awaitable<base::Result<void>> encode_and_send_parity(FecBatch batch,
                                                                    ParitySender& sender);

 private:
  struct Group {
    std::vector<std::vector<uint8_t>> packets;
    base::SteadyClock::time_point deadline;
    uint64_t group_id = 0;
    base::Ipv4 source;
  };
  static FecBatch close(Group& g, base::Ipv4 destination);
  void offer(FecBatch batch);

  const size_t tag_reserve_;
  const FecEncoderTimings timings_;
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, Group> groups_;
  std::deque<FecBatch> batches_;  // bounded by kQueueCapacity
  base::async::Notify wakeup_;    // signalled after every added packet
};

// Parity count of a group of `n` data packets: max(1, ceil(0.2 n)).
size_t parity_count(size_t n);

// The parity FEC packets of a closed group (TTL 15, from the group's source to
// its destination), each with `tag_reserve` spare bytes. Pads the batch's
// shards in place. Nothing for an empty batch or one whose shards are all
// empty.
base::Result<std::vector<protocol::NetPacket>> build_parity_packets(FecBatch& batch,
                                                                    size_t tag_reserve);

}  // namespace qel_core::fec
