#pragma once
// Sending side of forward error correction. Each data packet leaves at once
// wrapped in an FEC data packet, and its shard joins its destination's group
// (FecGrouper); a worker task codes and sends the parity packets of every
// closed group, so the sending path never waits for the coding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/notify.h"
#include "base/error.h"
#include "base/timings.h"
#include "qel_core/fec/fec_grouper.h"
#include "qel_core/fec/fec_parity.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace qel_core::fec {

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
  static constexpr size_t kGroupSize = FecGrouper::kGroupSize;
  static constexpr size_t kQueueCapacity = FecGrouper::kQueueCapacity;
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

  // The grouper's operations, under the lock.
  std::optional<base::SteadyClock::time_point> earliest_deadline() const;
  std::vector<FecBatch> take_expired(base::SteadyClock::time_point now);
  std::optional<FecBatch> take_batch();

  // The worker, one per instance: codes and sends the parity of every group
  // closed on the sending path or by its deadline. Runs until cancelled.
  boost::asio::awaitable<void> worker_task(ParitySender& sender);
  // Codes and sends the parity packets of one closed group; a failed send is
  // logged and the next parity packet still goes out.
  boost::asio::awaitable<base::Result<void>> encode_and_send_parity(FecBatch batch,
                                                                    ParitySender& sender);

 private:
  const size_t tag_reserve_;
  mutable std::mutex mutex_;
  FecGrouper grouper_;          // under mutex_
  base::async::Notify wakeup_;  // signalled after every added packet
};

}  // namespace qel_core::fec
