#pragma once
// Overlay packets that arrive on peer tunnels: where a frame goes (relay,
// unreachable reply, local handling), and the handling of what is for this
// node by message type. The rules that change tables are plain functions of
// the packet and the tables, so the tunnel task only does the I/O they ask for.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "corvane/endpoint/tunnel.h"
#include "qel_core/core/local_identity.h"
#include "qel_core/protocol/msg_type.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/virtual_net_info.h"
#include "qel_core/tunnel_core/p2p/identity.h"
#include "qel_core/tunnel_core/p2p/outbound.h"
#include "qel_core/tunnel_core/p2p/route_table.h"

namespace qel_core::core {
class NatContext;
class RouteState;
class RuntimeSettingsHandle;
}  // namespace qel_core::core
namespace qel_core::fec {
class FecDecoder;
}
namespace qel_core::tunnel_core::server {
class BroadcastDedup;
}  // namespace qel_core::tunnel_core::server
namespace qel_core::tunnel_core::inbound {
class Delivery;
}  // namespace qel_core::tunnel_core::inbound

namespace qel_core::tunnel_core::p2p {

using protocol::MsgType;
using protocol::NetPacket;
using protocol::VirtualNetInfo;

// Another node's possible address: in the own network and none of the own,
// network, broadcast, 0.0.0.0, 255.255.255.255 or multicast addresses.
bool is_plausible_peer(const VirtualNetInfo& net, base::Ipv4 addr);
// False for 0.0.0.0 and the own address; else whether `addr` is in the network.
bool in_same_network(base::Ipv4 own, uint8_t prefix_len, base::Ipv4 addr);

enum class Arrival {
  Drop,          // looped, spent or an unreachable reply for someone else
  Announcement,  // node announcement, whatever its destination
  Relay,         // for another node, TTL left
  Unreachable,   // for another node, TTL spent here: answer the neighbour
  Local,         // for this node (own address or a broadcast address)
};

// The tunnel task's checks of one frame, in order; decrements the TTL in
// place. Errors: a short frame, an invalid type, "未找到自身IP" (no address yet).
base::Result<Arrival> classify_arrival(NetPacket& packet, const std::optional<VirtualNetInfo>& net);

// Punch packets (types 9-12) go to the punch coordination when it is there.
class PunchPackets {
 public:
  virtual ~PunchPackets() = default;
  virtual boost::asio::awaitable<base::Result<void>> handle(NetPacket packet, MsgType type,
                                                            VirtualNetInfo net,
                                                            corvane::endpoint::TunnelSender tunnel,
                                                            RouteKey key) = 0;
};

// Passes a broadcast on to listed targets (the forwarding fan-out).
class BroadcastForwarder {
 public:
  virtual ~BroadcastForwarder() = default;
  // `packet`: the sealed Broadcast; never sent to `excluded`.
  virtual boost::asio::awaitable<base::Result<void>> forward(std::span<const uint8_t> packet,
                                                             VirtualNetInfo net,
                                                             std::vector<base::Ipv4> targets,
                                                             base::Ipv4 excluded) = 0;
};

// At most this many targets of one TargetBroadcast are handled.
inline constexpr size_t kMaxTargetsPerRequest = 255;

// What a TargetBroadcast asks of this node.
struct TargetBroadcastPlan {
  std::optional<NetPacket> deliver;  // still sealed; opened before delivery
  std::optional<NetPacket> forward_packet;
  std::vector<base::Ipv4> forward_to;
};

struct InboundContext {
  std::shared_ptr<RouteTable> routes;
  std::shared_ptr<PathCounters> counters;
  std::shared_ptr<PeerIdentityTable> identities;
  PacketSealer sealer;
  std::shared_ptr<core::SharedLocalIdentity> identity;
  std::shared_ptr<core::RuntimeSettingsHandle> settings;  // null: no subnet publishing
  std::shared_ptr<core::RouteState> route_state;          // null: no subnet publishing
  std::shared_ptr<core::NatContext> nat;                  // null: no punch back-off to reset
  std::shared_ptr<server::BroadcastDedup> dedup;
  std::shared_ptr<fec::FecDecoder> fec;           // null: FEC packets are refused
  std::shared_ptr<inbound::Delivery> delivery;    // null: data packets are dropped
  std::shared_ptr<PunchPackets> punch;            // null: punch packets are dropped
  std::shared_ptr<BroadcastForwarder> forwarder;  // null: nothing is passed on
};

class P2pInboundHandler {
 public:
  explicit P2pInboundHandler(InboundContext ctx);

  // A frame for this node, its TTL rule applied (classify_arrival): decoded
  // (FEC groups, opening but of Quic, expansion), then for each packet the
  // suppression of its source through the arrival neighbour is lifted and
  // the packet dispatched by type.
  boost::asio::awaitable<base::Result<void>> handle(NetPacket packet, VirtualNetInfo net,
                                                    corvane::endpoint::TunnelSender tunnel,
                                                    RouteKey key);

  // The rules of the types that change tables. An answer to send back on
  // the arrival tunnel comes back sealed; nothing means dropped or no answer.
  base::Result<std::optional<NetPacket>> on_ping(const NetPacket& ping, const RouteKey& key,
                                                 const VirtualNetInfo& net);
  // `now_ms`: wall-clock milliseconds (now_millis) at arrival.
  void on_pong(const NetPacket& pong, const RouteKey& key, const VirtualNetInfo& net,
               uint64_t now_ms);
  void on_destination_unreachable(const NetPacket& packet, const RouteKey& key,
                                  const VirtualNetInfo& net);
  // `network_key_opened`: the packet was sealed with the network key.
  base::Result<std::optional<NetPacket>> on_direct_connect(const NetPacket& packet, MsgType type,
                                                           const RouteKey& key,
                                                           const VirtualNetInfo& net,
                                                           bool network_key_opened);
  // Whether a Broadcast is delivered (plausible source, first copy).
  bool on_broadcast(const NetPacket& packet, const VirtualNetInfo& net);
  // The checks and bookkeeping of a TargetBroadcast (takes the outer packet;
  // the inner one is cut out of it in place). Errors: an undecodable payload,
  // a short inner packet or an invalid inner type.
  base::Result<TargetBroadcastPlan> on_target_broadcast(NetPacket outer, const RouteKey& key,
                                                        const VirtualNetInfo& net);

  const InboundContext& context() const { return ctx_; }

 private:
  boost::asio::awaitable<base::Result<void>> dispatch(NetPacket packet, VirtualNetInfo net,
                                                      corvane::endpoint::TunnelSender tunnel,
                                                      RouteKey key);
  boost::asio::awaitable<base::Result<void>> deliver(NetPacket packet, MsgType type,
                                                     base::Ipv4 source, VirtualNetInfo net);
  void direct_route_confirmed(base::Ipv4 peer, const RouteKey& key);

  InboundContext ctx_;
};

}  // namespace qel_core::tunnel_core::p2p
