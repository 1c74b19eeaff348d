#pragma once
// The one send of a sealed unicast packet: the route decision carried out
// over the p2p seam or the server connections, and the small sealing sends
// on top of it.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "corvane/endpoint/route_key.h"
#include "qel_core/fec/fec_encoder.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/virtual_net_info.h"
#include "qel_core/tunnel_core/outbound/context.h"
#include "qel_core/tunnel_core/outbound/route.h"

namespace qel_core::tunnel_core::outbound {

// What route_packet did: sent (or the send's error), or found no path.
struct RouteOutcome {
  bool no_path = false;
  base::Result<void> sent;
};

// The one path a sealed packet for `destination` takes now; the route is
// set for the p2p paths.
struct RoutePlan {
  PathKind path = PathKind::None;
  PeerRoute route;
};
RoutePlan plan_route(const OutboundSender& sender, const core::RuntimeSettings& settings,
                     base::Ipv4 destination, const protocol::VirtualNetInfo& net,
                     const corvane::endpoint::RouteKey* arrival);

// Carries out a plan that needs no waiting (a server relay, no path: "no
// route to {}", or a p2p send whose queue has room); nothing, and the
// packet left alone, when the p2p send has to wait.
std::optional<base::Result<void>> send_without_wait(const OutboundSender& sender,
                                                    const RoutePlan& plan,
                                                    protocol::NetPacket& packet,
                                                    base::Ipv4 destination);
// Carries out any plan.
boost::asio::awaitable<base::Result<void>> send_planned(const OutboundSender& sender,
                                                        const RoutePlan& plan,
                                                        protocol::NetPacket packet,
                                                        base::Ipv4 destination);

// Sends a sealed packet on exactly one path (p2p route, server relay,
// fallback relay); `arrival` is the key a relayed packet came in on.
boost::asio::awaitable<RouteOutcome> route_packet(const OutboundSender& sender,
                                                  protocol::NetPacket packet,
                                                  base::Ipv4 destination,
                                                  protocol::VirtualNetInfo net,
                                                  const corvane::endpoint::RouteKey* arrival);

// route_packet for packets this node originates; no path is "no route to {}".
boost::asio::awaitable<base::Result<void>> send_via_route(const OutboundSender& sender,
                                                          protocol::NetPacket packet,
                                                          base::Ipv4 destination,
                                                          protocol::VirtualNetInfo net);

// Stamps and seals a finished packet, then send_via_route.
boost::asio::awaitable<base::Result<void>> seal_and_send(const OutboundSender& sender,
                                                         protocol::NetPacket packet,
                                                         base::Ipv4 destination,
                                                         protocol::VirtualNetInfo net);

// Adds the FEC tag to an FEC packet, then send_via_route.
boost::asio::awaitable<base::Result<void>> seal_fec_and_send(const OutboundSender& sender,
                                                             protocol::NetPacket packet,
                                                             base::Ipv4 destination,
                                                             protocol::VirtualNetInfo net);

// The FEC worker's sender: parity packets go the same way as data packets.
class RouteParitySender : public fec::ParitySender {
 public:
  RouteParitySender(std::shared_ptr<const OutboundSender> sender,
                    std::function<std::optional<protocol::VirtualNetInfo>()> net);
  std::optional<protocol::VirtualNetInfo> virtual_net() const override;
  boost::asio::awaitable<base::Result<void>> seal_fec_and_send(protocol::NetPacket packet) override;

 private:
  std::shared_ptr<const OutboundSender> sender_;
  std::function<std::optional<protocol::VirtualNetInfo>()> net_;
};

}  // namespace qel_core::tunnel_core::outbound
