#pragma once
// The receiving side of punching: PunchStart1/PunchStart2 that arrive over
// the overlay or relayed by a server (handed to the punch dispatcher), and
// the PunchReq/PunchRes datagrams that arrive on a freshly punched
// connection (checked, then recorded as a direct route and answered).

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "qel_core/core/local_identity.h"
#include "qel_core/tunnel_core/p2p/inbound.h"
#include "qel_core/tunnel_core/p2p/transport/punch.h"
#include "qel_core/tunnel_core/server/inbound.h"

namespace qel_core::core {
class NatContext;
class RouteList;
class RuntimeSettingsHandle;
}  // namespace qel_core::core

namespace qel_core::tunnel_core::p2p {
struct GossipContext;
}

namespace qel_core::tunnel_core::p2p::transport {

// Packets this node originates towards another node over the overlay.
class OverlaySender {
 public:
  virtual ~OverlaySender() = default;
  // Seals the packet and sends it on the best route to its destination or
  // through a server that lists it ("no route to {}" when there is none).
  virtual boost::asio::awaitable<base::Result<void>> seal_and_send(protocol::NetPacket packet,
                                                                   VirtualNetInfo net) = 0;
  // Seals, then the route choice of relayed packets (p2p route, server,
  // fallback peer).
  virtual boost::asio::awaitable<base::Result<void>> encrypt_and_send(protocol::NetPacket packet,
                                                                      VirtualNetInfo net) = 0;
};

struct PunchSideDeps {
  std::shared_ptr<RouteTable> routes;
  std::shared_ptr<core::NatContext> nat;
  std::shared_ptr<PeerNatInfos> peers;
  std::shared_ptr<PunchDispatcher> dispatcher;
  std::shared_ptr<OwnPunchInfo> own;
  std::shared_ptr<core::SharedLocalIdentity> identity;  // the network code
  std::shared_ptr<core::RuntimeSettingsHandle> settings;
  std::shared_ptr<core::RouteList> route_list;  // routed subnets (loop guard); may be null
  PacketSealer sealer;
  std::shared_ptr<OverlaySender> overlay;  // PunchStart2 answers; null: not sent
  // Where node announcements relayed by a server are passed on; null: dropped.
  std::shared_ptr<const GossipContext> gossip;
};

// Types 9-12 from peer tunnels.
class PunchPacketHandler final : public PunchPackets {
 public:
  explicit PunchPacketHandler(PunchSideDeps deps);

  boost::asio::awaitable<base::Result<void>> handle(NetPacket packet, MsgType type,
                                                    VirtualNetInfo net,
                                                    corvane::endpoint::TunnelSender tunnel,
                                                    RouteKey key) override;

  // The rules without their sends. PunchStart1/2: the open PunchStart2 to
  // send over the overlay, or nothing. Errors: an undecodable PunchInfo, the
  // dispatcher's error.
  base::Result<std::optional<NetPacket>> on_punch_start(const NetPacket& packet, MsgType type,
                                                        const VirtualNetInfo& net);
  // PunchReq/PunchRes on the connection `key`: the sealed PunchRes to send
  // back on it, or nothing (dropped, refused or a PunchRes).
  // `network_key_opened`: the network key opened the packet.
  base::Result<std::optional<NetPacket>> on_punch_packet(const NetPacket& packet, MsgType type,
                                                         const RouteKey& key,
                                                         const VirtualNetInfo& net,
                                                         bool network_key_opened);

 private:
  PunchSideDeps deps_;
};

// PunchStart1/2 and node announcements relayed by a server.
class ServerPunchControl final : public server::PeerControl {
 public:
  explicit ServerPunchControl(PunchSideDeps deps);

  boost::asio::awaitable<base::Result<void>> on_announcement(protocol::NetPacket packet,
                                                             base::TransmissionBuffer flood_copy,
                                                             protocol::VirtualNetInfo net) override;
  boost::asio::awaitable<base::Result<std::optional<base::TransmissionBuffer>>> on_punch_start(
      protocol::NetPacket packet, protocol::MsgType type, protocol::VirtualNetInfo net) override;

  // The rule without the I/O: the sealed PunchStart2 answer, or nothing.
  base::Result<std::optional<base::TransmissionBuffer>> answer(const protocol::NetPacket& packet,
                                                               protocol::MsgType type,
                                                               const protocol::VirtualNetInfo& net);

 private:
  PunchSideDeps deps_;
};

}  // namespace qel_core::tunnel_core::p2p::transport
