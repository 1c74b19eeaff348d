#pragma once
// Broadcast fan-out: one sealed broadcast packet reaches the other nodes
// directly over p2p routes, through broadcast owners (neighbours that get one
// TargetBroadcast listing the targets they forward to) and through the
// servers. The choices are pure functions over copies of the status table
// and the route table; send_broadcast carries them out and never fails.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "qel_core/protocol/virtual_net_info.h"
#include "qel_core/tunnel_core/outbound/context.h"

namespace qel_core::tunnel_core::outbound {

// Rtt of a server without a measured one, for the broadcast groups.
inline constexpr uint32_t kUnmeasuredGroupRtt = 500;
// Longest address list of one broadcast message.
inline constexpr size_t kMaxListed = 255;

struct OnlineServer {
  uint32_t id = 0;
  uint32_t rtt_ms = 0;
  std::set<base::Ipv4> clients;  // online nodes (client type 0)
};

// Online servers in id order, with their online node clients.
std::vector<OnlineServer> collect_online_peers(std::span<const ServerView> servers);
std::set<base::Ipv4> online_set(std::span<const OnlineServer> servers);

struct ServerGroup {
  uint32_t server_id = 0;
  std::vector<base::Ipv4> targets;  // in input order

  bool operator==(const ServerGroup&) const = default;
};

// Greedy cover of the targets by servers: most targets, then lower rtt,
// then lower id. Targets no server lists are in no group.
std::vector<ServerGroup> group_targets_by_server(std::span<const OnlineServer> servers,
                                                 std::span<const base::Ipv4> targets);

using PeerRouteMap = std::map<base::Ipv4, std::vector<RoutePair>>;

struct BroadcastOwner {
  std::vector<base::Ipv4> targets;  // at most 255
  PeerRoute route;                  // on which the owner is reached
  base::Ipv4 owner;
};

// Greedy cover of the targets by neighbours over their fewest-hop routes.
std::vector<BroadcastOwner> choose_broadcast_owners(std::span<const base::Ipv4> targets,
                                                    const PeerRouteMap& routes,
                                                    const std::set<base::Ipv4>& excluded);

// The route map of the p2p view without pairs through `source`, `excluded`
// or this node.
PeerRouteMap peer_route_map(std::span<const PeerRoutes> peers, base::Ipv4 source,
                            std::optional<base::Ipv4> excluded, base::Ipv4 own);

// The targets of a broadcast: the given list, or the peers and online
// clients; host addresses of the network other than the source and this
// node, sorted, without repeats.
std::vector<base::Ipv4> broadcast_targets(const protocol::VirtualNetInfo& net, base::Ipv4 source,
                                          const std::optional<std::vector<base::Ipv4>>& given,
                                          const PeerRouteMap& routes,
                                          const std::set<base::Ipv4>& online);

// Targets no server took (sorted); each group's list cut to 255.
boost::asio::awaitable<std::vector<base::Ipv4>> server_broadcast_round(
    const OutboundSender& sender, std::vector<base::Ipv4> targets, std::span<const uint8_t> packet);
// Everybody but the exclusion list through the servers; the targets whose
// server was not usable (sorted).
boost::asio::awaitable<std::vector<base::Ipv4>> exclude_broadcast_round(
    const OutboundSender& sender, std::span<const uint8_t> packet,
    std::vector<base::Ipv4> exclusion);

// TargetBroadcast (TTL 1, unflagged) to one owner over its route, sealed.
boost::asio::awaitable<base::Result<void>> send_selective_broadcast(
    const OutboundSender& sender, const BroadcastOwner& owner, base::Ipv4 own,
    std::span<const uint8_t> packet);

// The fan-out. `targets` and `excluded` are given for a forwarded broadcast.
boost::asio::awaitable<void> send_broadcast(const OutboundSender& sender,
                                            std::span<const uint8_t> packet,
                                            protocol::VirtualNetInfo net,
                                            std::optional<std::vector<base::Ipv4>> targets,
                                            std::optional<base::Ipv4> excluded);

}  // namespace qel_core::tunnel_core::outbound
