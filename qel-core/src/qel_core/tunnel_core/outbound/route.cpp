/*
 * Pure route-decision helpers over a snapshot of input routes, route facts and server views.
 * plan_route in send.cpp chains them: it classifies a destination, feeds the facts to decide_path,
 * and picks a fallback relay only when nothing else reaches.
 */
#include "qel_core/tunnel_core/outbound/route.h"

#include <algorithm>

namespace qel_core::tunnel_core::outbound {

bool is_input_route_gateway(std::span<const context::InputRoute> routes, base::Ipv4 destination) {
  return std::any_of(routes.begin(), routes.end(),
                     [&](const context::InputRoute& r) { return r.target_ip == destination; });
}

std::optional<base::Ipv4> match_input_route(std::span<const context::InputRoute> routes,
                                            base::Ipv4 destination) {
  const context::InputRoute* best = nullptr;
  for (const auto& r : routes) {
    if (r.net.contains(destination) && (!best || r.net.prefix_len() >= best->net.prefix_len())) {
      best = &r;
    }
  }
  if (!best) return std::nullopt;
  return best->target_ip;
}

RouteClass classify_destination(std::optional<base::Ipv4> gateway,
                                std::span<const context::InputRoute> routes,
                                base::Ipv4 destination) {
  // A destination that is itself a route target, or that no route covers, is Direct.
  if (is_input_route_gateway(routes, destination)) return {RouteClassKind::Direct, {}};
  auto target = match_input_route(routes, destination);
  if (!target) return {RouteClassKind::Direct, {}};
  // A network routed to the virtual gateway is served only by the servers.
  if (gateway && *gateway == *target) return {RouteClassKind::ServerOnly, {}};
  return {RouteClassKind::ViaGateway, *target};
}

PathKind decide_path(const RouteFacts& f) {
  if (f.has_p2p) {
    // ServerOnly ignores peer routes; without server reach it has no path at all, not even a
    // fallback.
    if (f.kind == RouteClassKind::ServerOnly) {
      return f.server_can_reach ? PathKind::Server : PathKind::None;
    }
    if (f.p2p_route) return PathKind::P2pRoute;
  }
  if (f.server_can_reach) return PathKind::Server;
  // A fallback is used only when peers exist and neither a peer route nor the servers reach.
  if (f.has_p2p && f.fallback_route) return PathKind::Fallback;
  return PathKind::None;
}

std::vector<std::pair<uint32_t, uint32_t>> online_server_entries(
    std::span<const ServerView> servers) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& s : servers) {
    // An unmeasured rtt becomes the largest uint32, so those servers sort after every measured
    // one.
    if (s.online) out.emplace_back(s.id, s.rtt_ms.value_or(kUnmeasuredRtt));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  return out;
}

std::optional<std::pair<base::Ipv4, PeerRoute>> choose_fallback(
    base::Ipv4 destination, std::span<const std::pair<base::Ipv4, PeerRoute>> candidates) {
  const std::pair<base::Ipv4, PeerRoute>* best = nullptr;
  uint64_t best_score = 0;
  for (const auto& c : candidates) {
    // The destination fills the high 32 bits and the candidate the low 32 bits. The score depends
    // only on that pair, so a destination keeps the same relay while the candidate set is
    // unchanged.
    uint64_t score = mix64(uint64_t(destination.value()) << 32 | c.first.value());
    if (!best || score > best_score || (score == best_score && c.first > best->first)) {
      best = &c;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace qel_core::tunnel_core::outbound
