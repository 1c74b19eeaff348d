#include "qel_core/tunnel_core/outbound/send.h"

#include "qel_core/tunnel_core/outbound/encode.h"
#include "qel_core/tunnel_core/outbound/route.h"

namespace qel_core::tunnel_core::outbound {

boost::asio::awaitable<RouteOutcome> route_packet(const OutboundSender& sender,
                                                  protocol::NetPacket packet,
                                                  base::Ipv4 destination,
                                                  protocol::VirtualNetInfo net,
                                                  const corvane::endpoint::RouteKey* arrival) {
  auto settings = sender.settings->load();
  static const std::vector<tun::InputRoute> kNoRoutes;
  const auto& input = settings->input ? *settings->input : kNoRoutes;
  RouteClass cls = classify_destination(net.gateway, input, destination);
  P2pPath* p2p = sender.p2p.get();

  RouteFacts facts{.kind = cls.kind, .has_p2p = p2p != nullptr};
  std::optional<PeerRoute> route;
  if (p2p && cls.kind == RouteClassKind::Direct) route = p2p->relay_route(destination, arrival);
  if (p2p && cls.kind == RouteClassKind::ViaGateway) {
    route = p2p->route_via_gateway(destination, cls.gateway, arrival);
  }
  facts.p2p_route = route.has_value();
  facts.server_can_reach = (!facts.p2p_route || cls.kind == RouteClassKind::ServerOnly) &&
                           sender.servers && sender.servers->server_can_reach(destination);
  std::optional<std::pair<base::Ipv4, PeerRoute>> fallback;
  if (p2p && !facts.p2p_route && !facts.server_can_reach &&
      cls.kind != RouteClassKind::ServerOnly) {
    auto candidates = p2p->fallback_candidates(destination, arrival);
    fallback = choose_fallback(destination, candidates);
    facts.fallback_route = fallback.has_value();
  }

  base::TransmissionBuffer bytes = std::move(packet).into_buffer();
  switch (decide_path(facts)) {
    case PathKind::P2pRoute: {
      auto op = p2p->p2p_send(route->key, std::move(bytes));
      auto sent = co_await std::move(op);
      co_return RouteOutcome{false, std::move(sent)};
    }
    case PathKind::Fallback: {
      auto op = p2p->p2p_send(fallback->second.key, std::move(bytes));
      auto sent = co_await std::move(op);
      co_return RouteOutcome{false, std::move(sent)};
    }
    case PathKind::Server:
      co_return RouteOutcome{false,
                             sender.servers->send_via_server_route(destination, std::move(bytes))};
    case PathKind::None:
      break;
  }
  co_return RouteOutcome{true, {}};
}

boost::asio::awaitable<base::Result<void>> send_via_route(const OutboundSender& sender,
                                                          protocol::NetPacket packet,
                                                          base::Ipv4 destination,
                                                          protocol::VirtualNetInfo net) {
  auto op = route_packet(sender, std::move(packet), destination, net, nullptr);
  auto outcome = co_await std::move(op);
  if (outcome.no_path) {
    co_return base::failf(base::ErrorKind::Other, "no route to {}", destination);
  }
  co_return std::move(outcome.sent);
}

boost::asio::awaitable<base::Result<void>> seal_and_send(const OutboundSender& sender,
                                                         protocol::NetPacket packet,
                                                         base::Ipv4 destination,
                                                         protocol::VirtualNetInfo net) {
  if (auto sealed = seal_packet(sender, packet); !sealed) co_return sealed;
  auto op = send_via_route(sender, std::move(packet), destination, net);
  co_return co_await std::move(op);
}

boost::asio::awaitable<base::Result<void>> seal_fec_and_send(const OutboundSender& sender,
                                                             protocol::NetPacket packet,
                                                             base::Ipv4 destination,
                                                             protocol::VirtualNetInfo net) {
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
  if (!net) co_return base::Result<void>{};
  base::Ipv4 destination = packet.destination();
  auto op = outbound::seal_fec_and_send(*sender_, std::move(packet), destination, *net);
  co_return co_await std::move(op);
}

}  // namespace qel_core::tunnel_core::outbound
