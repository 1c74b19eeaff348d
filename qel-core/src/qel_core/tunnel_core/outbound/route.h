#pragma once
// The unicast route decision as pure functions over a snapshot: the class of
// a destination under the input routes, the path a sealed packet takes, the
// server order of gateway packets and the fallback relay's score. The sends
// that carry out a decision live in send.h.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/ipv4.h"
#include "qel_core/context/input_route.h"
#include "qel_core/tunnel_core/outbound/context.h"

namespace qel_core::tunnel_core::outbound {

enum class RouteClassKind : uint8_t { ServerOnly = 0, ViaGateway = 1, Direct = 2 };

struct RouteClass {
  RouteClassKind kind = RouteClassKind::Direct;
  base::Ipv4 gateway;  // ViaGateway: the node that serves the network

  bool operator==(const RouteClass&) const = default;
};

// A destination that is some entry's target is a node itself.
bool is_input_route_gateway(std::span<const context::InputRoute> routes, base::Ipv4 destination);
// The target of the longest-prefix entry containing the destination (the
// later entry on equal prefixes).
std::optional<base::Ipv4> match_input_route(std::span<const context::InputRoute> routes,
                                            base::Ipv4 destination);
RouteClass classify_destination(std::optional<base::Ipv4> gateway,
                                std::span<const context::InputRoute> routes,
                                base::Ipv4 destination);

// The one path a sealed unicast packet takes.
enum class PathKind : uint8_t { P2pRoute, Server, Fallback, None };

struct RouteFacts {
  RouteClassKind kind = RouteClassKind::Direct;
  bool has_p2p = false;
  bool p2p_route = false;  // relay_route / route_via_gateway found one
  bool server_can_reach = false;
  bool fallback_route = false;
};

PathKind decide_path(const RouteFacts& facts);

// Unmeasured rtt of a server in the gateway order.
inline constexpr uint32_t kUnmeasuredRtt = 4294967295u;

// (id, rtt) of each online server, rtt ascending then id; unmeasured last.
std::vector<std::pair<uint32_t, uint32_t>> online_server_entries(
    std::span<const ServerView> servers);

// SplitMix64's finalising mix.
constexpr uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// The fallback relay among the candidates: highest mix64((dest << 32) | peer),
// the larger peer address on an equal score.
std::optional<std::pair<base::Ipv4, PeerRoute>> choose_fallback(
    base::Ipv4 destination, std::span<const std::pair<base::Ipv4, PeerRoute>> candidates);

}  // namespace qel_core::tunnel_core::outbound
