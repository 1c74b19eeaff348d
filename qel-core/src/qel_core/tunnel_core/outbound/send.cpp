/*
 * Carries out the unicast route decision. plan_route gathers facts from the peer and server paths,
 * passes them to decide_path, and keeps the peer route for P2pRoute or Fallback. send_without_wait
 * then sends through the servers or offers the packet to a peer queue without suspending, and
 * send_planned suspends in p2p_send only when that queue had no room. The wrappers load a settings
 * snapshot, optionally seal or tag the packet, then plan and send; RouteParitySender binds a
 * sender and a virtual-net callback for that last step.
 */
#include "qel_core/tunnel_core/outbound/send.h"

#include "qel_core/tunnel_core/outbound/encode.h"
#include "qel_core/tunnel_core/outbound/route.h"

namespace qel_core::tunnel_core::outbound {

RoutePlan plan_route(const OutboundSender& sender, const core::RuntimeSettings& settings,
                     base::Ipv4 destination, const protocol::VirtualNetInfo& net,
                     const corvane::endpoint::RouteKey* arrival) {
  P2pPath* p2p = sender.p2p.get();
  if (!p2p) {
    // Without peer routes the class changes nothing: the servers carry
    // everything, so the per-packet walk over the input routes is skipped.
    RouteFacts facts{.kind = RouteClassKind::Direct, .has_p2p = false};
    // With no server path this stays false, and the plan is None.
    facts.server_can_reach = sender.servers && sender.servers->server_can_reach(destination);
    return RoutePlan{decide_path(facts), {}};
  }
  static const std::vector<context::InputRoute> kNoRoutes;
  // A missing input route list acts as an empty one, so every destination classifies as Direct.
  const auto& input = settings.input ? *settings.input : kNoRoutes;
  RouteClass cls = classify_destination(net.gateway, input, destination);

  RouteFacts facts{.kind = cls.kind, .has_p2p = true};
  std::optional<PeerRoute> route;
  // Direct asks for a relay route to the node and ViaGateway for a route through the serving node;
  // ServerOnly asks neither, so p2p_route stays false.
  if (cls.kind == RouteClassKind::Direct) route = p2p->relay_route(destination, arrival);
  if (cls.kind == RouteClassKind::ViaGateway) {
    route = p2p->route_via_gateway(destination, cls.gateway, arrival);
  }
  facts.p2p_route = route.has_value();
  // Server reach is queried only when decide_path reads it: with a peer route it is ignored unless
  // the class is ServerOnly.
  facts.server_can_reach = (!facts.p2p_route || cls.kind == RouteClassKind::ServerOnly) &&
                           sender.servers && sender.servers->server_can_reach(destination);
  std::optional<std::pair<base::Ipv4, PeerRoute>> fallback;
  // Fallback candidates are gathered only when nothing else reaches and the class permits a
  // fallback.
  if (!facts.p2p_route && !facts.server_can_reach && cls.kind != RouteClassKind::ServerOnly) {
    auto candidates = p2p->fallback_candidates(destination, arrival);
    fallback = choose_fallback(destination, candidates);
    facts.fallback_route = fallback.has_value();
  }
  RoutePlan plan{decide_path(facts), {}};
  // The route is copied only for the two peer paths; Server and None plans carry an empty route.
  if (plan.path == PathKind::P2pRoute) plan.route = *route;
  if (plan.path == PathKind::Fallback) plan.route = fallback->second;
  return plan;
}

std::optional<base::Result<void>> send_without_wait(const OutboundSender& sender,
                                                    const RoutePlan& plan,
                                                    protocol::NetPacket& packet,
                                                    base::Ipv4 destination) {
  switch (plan.path) {
    case PathKind::Server:
      // This consumes the packet, and the server result is returned as is.
      return sender.servers->send_via_server_route(destination, std::move(packet).into_buffer());
    case PathKind::None:
      // None is an error here; route_packet checks for None itself before reaching this.
      return base::failf(base::ErrorKind::Other, "no route to {}", destination);
    case PathKind::P2pRoute:
    case PathKind::Fallback:
      // A peer queue with room takes the packet without a coroutine frame.
      return sender.p2p->try_p2p_send(plan.route.key, packet.buffer());
  }
  // Reached only for a path value outside the four enumerators.
  return std::nullopt;
}

boost::asio::awaitable<base::Result<void>> send_planned(const OutboundSender& sender,
                                                        const RoutePlan& plan,
                                                        protocol::NetPacket packet,
                                                        base::Ipv4 destination) {
  // The non-suspending attempt is made again here, so callers may skip their own try.
  if (auto now = send_without_wait(sender, plan, packet, destination)) co_return std::move(*now);
  auto op = sender.p2p->p2p_send(plan.route.key, std::move(packet).into_buffer());
  co_return co_await std::move(op);
}

boost::asio::awaitable<RouteOutcome> route_packet(const OutboundSender& sender,
                                                  protocol::NetPacket packet,
                                                  base::Ipv4 destination,
                                                  protocol::VirtualNetInfo net,
                                                  const corvane::endpoint::RouteKey* arrival) {
  auto settings = sender.settings->load();
  auto plan = plan_route(sender, *settings, destination, net, arrival);
  // No path: nothing is sent, the outcome's first member is true and its result is left empty.
  if (plan.path == PathKind::None) co_return RouteOutcome{true, {}};
  auto op = send_planned(sender, plan, std::move(packet), destination);
  co_return RouteOutcome{false, co_await std::move(op)};
}

boost::asio::awaitable<base::Result<void>> send_via_route(const OutboundSender& sender,
                                                          protocol::NetPacket packet,
                                                          base::Ipv4 destination,
                                                          protocol::VirtualNetInfo net) {
  auto settings = sender.settings->load();
  // No arrival key is given, so the plan does not depend on where a packet came from.
  auto plan = plan_route(sender, *settings, destination, net, nullptr);
  auto op = send_planned(sender, plan, std::move(packet), destination);
  co_return co_await std::move(op);
}

boost::asio::awaitable<base::Result<void>> seal_and_send(const OutboundSender& sender,
                                                         protocol::NetPacket packet,
                                                         base::Ipv4 destination,
                                                         protocol::VirtualNetInfo net) {
  // Seals only, with no compression and no FEC step.
  if (auto sealed = seal_packet(sender, packet); !sealed) co_return sealed;
  auto op = send_via_route(sender, std::move(packet), destination, net);
  co_return co_await std::move(op);
}

boost::asio::awaitable<base::Result<void>> seal_fec_and_send(const OutboundSender& sender,
                                                             protocol::NetPacket packet,
                                                             base::Ipv4 destination,
                                                             protocol::VirtualNetInfo net) {
  // The packet is already an FEC packet; only its tag is added before routing.
  if (auto tagged = crypto::PacketCipher::seal_fec(sender.cipher.get(), packet); !tagged) {
    co_return tagged;
  }
  auto op = send_via_route(sender, std::move(packet), destination, net);
  co_return co_await std::move(op);
}

}  // namespace qel_core::tunnel_core::outbound

namespace qel_core::tunnel_core::outbound {

RouteParitySender::RouteParitySender(std::shared_ptr<const OutboundSender> sender,
                                     std::function<std::optional<protocol::VirtualNetInfo>()> net)
    : sender_(std::move(sender)), net_(std::move(net)) {}

std::optional<protocol::VirtualNetInfo> RouteParitySender::virtual_net() const { return net_(); }

boost::asio::awaitable<base::Result<void>> RouteParitySender::seal_fec_and_send(
    protocol::NetPacket packet) {
  auto net = net_();
  // With no virtual network at the moment, the packet is dropped with success.
  if (!net) co_return base::Result<void>{};
  // The destination is taken from the packet's own header rather than passed in.
  base::Ipv4 destination = packet.destination();
  auto op = outbound::seal_fec_and_send(*sender_, std::move(packet), destination, *net);
  co_return co_await std::move(op);
}

}  // namespace qel_core::tunnel_core::outbound
