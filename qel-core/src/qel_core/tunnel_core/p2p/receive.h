#pragma once
// The inbound flow of peer datagrams on each main UDP socket's receive
// thread, and of the frames of each read of a TCP connection on its read
// task's thread, network to device, one receive batch run to completion
// there (transport/task.cpp keeps the rest). Stages, in order:
//   1. receive  the endpoint pool's receive loop reads a batch (recvmmsg,
//               coalesced datagrams split; or one TCP read, its frames
//               decoded) and offers it to this sink's `on_batch`; what
//               every datagram is judged against (known tunnels, the
//               virtual network, the cipher) is read once;
//   2. select   datagrams of tunnels the acceptor recorded that are plain
//               data for this node (Turn or Quic, no FEC or ethernet flag,
//               addressed to the own address); everything else stays for the tunnel
//               task, in order: control messages, punches, pings, relaying,
//               FEC groups, TAP frames, broadcasts, unknown senders;
//   3. decode   the TTL rule, opening, expansion (inbound::decode); the route
//               table's suppression of the sender is lifted once per sender
//               and tunnel of the batch;
//   4. deliver  the decoded packets of the whole batch go to the delivery's
//               `try_deliver` at once (enhanced_tunnel/data_path.cpp →
//               EnhancedInbound::take_turns): traffic counted per sender,
//               mapping, the NAT decision and the device's acceptance rule,
//               then one device write of the batch from this thread
//               (TunSender::write_batch through tun::DeviceDirect), or the
//               device channel behind what is queued there; what only the
//               waiting path can deliver goes to `handle` in one task, in
//               order.
//
// The tunnel task drops a tunnel that stays silent; a tunnel whose data
// this thread takes is not silent, so each recorded tunnel carries an
// activity stamp the thread sets once per batch and the task reads before
// it gives up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/async/snapshot.h"
#include "corvane/endpoint/datagram_sink.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/tunnel_core/p2p/outbound.h"
#include "qel_core/tunnel_core/p2p/route_table.h"

namespace qel_core::core {
class TaskGroup;
class VirtualNetSlot;
}  // namespace qel_core::core
namespace qel_core::tunnel_core::inbound {
class Delivery;
}

namespace qel_core::tunnel_core::p2p {

struct TunnelActivity {
  // Steady-clock nanoseconds of the last datagram a receive thread took.
  std::atomic<int64_t> last_taken{0};

  void touch(std::chrono::steady_clock::time_point now) {
    last_taken.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Whether a datagram was taken within `window` before `now`.
  bool active_within(std::chrono::steady_clock::time_point now,
                     std::chrono::nanoseconds window) const {
    const int64_t last = last_taken.load(std::memory_order_relaxed);
    return last != 0 && now.time_since_epoch().count() - last < window.count();
  }
};

// The tunnels the acceptor recorded, read by the receive threads once
// per batch through a snapshot; changed (copied whole) only when a tunnel
// comes or goes.
class KnownTunnels {
 public:
  using Map = std::unordered_map<RouteKey, std::shared_ptr<TunnelActivity>,
                                 corvane::endpoint::RouteKeyHash>;

  // Records `key` (replacing an older record) and returns its activity.
  std::shared_ptr<TunnelActivity> insert(const RouteKey& key);
  // Forgets `key` when it still holds `activity`.
  void remove(const RouteKey& key, const std::shared_ptr<TunnelActivity>& activity);
  void clear();
  std::shared_ptr<const Map> load() const { return map_.load(); }

 private:
  std::mutex write_mu_;  // writers only; readers take the snapshot
  base::async::Snapshot<Map> map_;
};

struct ReceiveContext {
  std::shared_ptr<KnownTunnels> tunnels;
  std::shared_ptr<core::VirtualNetSlot> net;
  std::shared_ptr<RouteTable> routes;
  PacketSealer sealer;  // its cipher opens
  std::shared_ptr<inbound::Delivery> delivery;
  std::weak_ptr<core::TaskGroup> group;  // where packets that must wait are delivered
};

// Packets the receive threads took, for the tests and the statistics.
struct ReceiveCounters {
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> delivered_later{0};
};

// The sink the peer side installs into the endpoint pool.
class ReceiveSink final : public corvane::endpoint::DatagramSink {
 public:
  explicit ReceiveSink(ReceiveContext ctx) : ctx_(std::move(ctx)) {}
  void on_batch(std::span<corvane::endpoint::ReceivedDatagram> batch) override;
  const ReceiveCounters& counters() const { return counters_; }

 private:
  struct Batch;
  std::optional<protocol::NetPacket> select(Batch& b, corvane::endpoint::ReceivedDatagram& item);
  void decode(Batch& b, const RouteKey& key, protocol::NetPacket packet);
  void deliver(Batch& b);

  ReceiveContext ctx_;
  ReceiveCounters counters_;
};

}  // namespace qel_core::tunnel_core::p2p
