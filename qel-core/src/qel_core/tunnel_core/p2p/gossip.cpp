/*
 * Handles node announcements between peers and passes them on. handle_node_announcement opens an
 * announcement that came over a peer connection and learns a route to its origin. When the
 * announcement came straight from a confirmed neighbour, it also learns routes to the peers that
 * neighbour lists. It stores the origin's identity with filtered subnets and floods the
 * still-sealed copy to the other direct neighbours. pass_on_relayed_announcement only floods what
 * a server relayed. Both share one AnnouncementSeenSet, so each origin and sequence is flooded at
 * most once while its key is remembered.
 */
#include "qel_core/tunnel_core/p2p/gossip.h"

#include <algorithm>

#include <fmt/format.h>

#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/protocol/node_announcement.h"
#include "qel_core/tunnel_core/inbound/decode.h"
#include "qel_core/tunnel_core/p2p/inbound.h"

namespace qel_core::tunnel_core::p2p {

using protocol::MsgType;
using protocol::NetPacket;
using protocol::VirtualNetInfo;

namespace {

constexpr auto kAnnouncementType = static_cast<uint8_t>(MsgType::NodeAnnouncement);

// Hops an announcement travelled: what its TTL lost on the way (at least 1).
uint8_t distance_of(const NetPacket& packet) {
  // Example: initial 15 and remaining 14 give 1, a neighbour, while remaining 12 gives 3. A
  // remaining value above the initial one gives 0, which the caller treats as one hop.
  const uint8_t initial = packet.initial_ttl(), remaining = packet.ttl();
  return remaining > initial ? 0 : uint8_t(initial - remaining);
}

bool overlaps(const base::Ipv4Net& a, const base::Ipv4Net& b) {
  const uint32_t mask = base::prefix_mask(std::min(a.prefix_len(), b.prefix_len()));
  return (a.addr().value() & mask) == (b.addr().value() & mask);
}

// The nodes an immediate neighbour reaches directly that this node can take
// routes to: other nodes of the network, each once.
std::vector<base::Ipv4> reachable_through(const std::vector<base::Ipv4>& listed,
                                          base::Ipv4 announcer, const VirtualNetInfo& net) {
  std::vector<base::Ipv4> out;
  for (base::Ipv4 peer : listed) {
    // The announcer itself and any address that is_plausible_peer rejects are skipped. The linear
    // search keeps only the first occurrence of each address.
    if (peer == announcer || !is_plausible_peer(net, peer)) continue;
    if (std::find(out.begin(), out.end(), peer) != out.end()) continue;
    out.push_back(peer);
  }
  return out;
}

}  // namespace

AnnouncementSeenSet::AnnouncementSeenSet(MonotonicClock clock) : clock_(std::move(clock)) {
  // An empty clock falls back to steady_clock.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

size_t AnnouncementSeenSet::KeyHash::operator()(const Key& k) const noexcept {
  // Source, sequence and type are folded into one 64-bit value and multiplied by a fixed constant
  // before hashing. The type and sequence bits can mix, but equality compares all three fields, so
  // such keys only share buckets.
  uint64_t v = (uint64_t(k.source) << 32) ^ k.sequence ^ (uint64_t(k.type) << 24);
  return std::hash<uint64_t>{}(v * 0x9E3779B97F4A7C15ull);
}

void AnnouncementSeenSet::purge_locked(Instant now) {
  // Purging takes entries only from the front and stops at the first one younger than
  // kAnnouncementSeenFor.
  while (!order_.empty() && now - order_.front().second >= kAnnouncementSeenFor) {
    keys_.erase(order_.front().first);
    order_.pop_front();
  }
}

bool AnnouncementSeenSet::check_and_insert(base::Ipv4 source, uint8_t msg_type, uint32_t sequence) {
  const Instant now = clock_();
  const Key key{source.value(), sequence, msg_type};
  std::lock_guard lock(mu_);
  purge_locked(now);
  // A repeat returns false without refreshing its time, so a key expires 60 s after its first
  // sighting.
  if (keys_.contains(key)) return false;
  // At the 8192 cap the oldest key gives way, so under heavy traffic a key can be forgotten before
  // 60 s.
  if (order_.size() >= kMaxAnnouncementsSeen) {
    keys_.erase(order_.front().first);
    order_.pop_front();
  }
  keys_.insert(key);
  order_.emplace_back(key, now);
  return true;
}

size_t AnnouncementSeenSet::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

size_t flood_to_direct_neighbours(const GossipSender& sender, std::span<const uint8_t> packet,
                                  const std::optional<RouteKey>& arrival) {
  // Without tunnels or routes nothing is sent and 0 is returned.
  if (!sender.tunnels || !sender.routes) return 0;
  std::optional<base::Ipv4> excluded;
  // If the route table knows the neighbour behind the arrival key, that neighbour gets no copy
  // back.
  if (arrival) excluded = sender.routes->peer_of_route_key(*arrival);
  const std::vector<base::Ipv4> peers = sender.routes->direct_peers();
  size_t handed = 0;
  size_t pos = 0;
  // `pos` is the cursor through `peers`. Each call yields the next direct route key, and the loop
  // ends when none is left.
  while (auto key = sender.routes->next_peer_with_direct_route(peers, pos, excluded)) {
    // Each neighbour gets its own buffer holding a copy of the bytes.
    base::TransmissionBuffer copy(packet.size());
    std::copy(packet.begin(), packet.end(), copy.as_mut_slice().begin());
    auto sent = sender.tunnels->try_send(*key, copy);
    // Only a send that reports true is counted. An error or a false result is skipped silently.
    if (sent && *sent) ++handed;
  }
  return handed;
}

std::vector<base::Ipv4Net> acceptable_subnets(const std::vector<base::Ipv4Net>& subnets,
                                              const VirtualNetInfo& net) {
  const base::Ipv4Net own(net.ip, net.prefix_len);
  std::vector<base::Ipv4Net> out;
  for (const auto& subnet : subnets) {
    if (subnet.prefix_len() == 0 || overlaps(subnet, own)) continue;
    out.push_back(subnet);
  }
  return out;
}

base::Result<void> handle_node_announcement(const GossipContext& ctx, NetPacket packet,
                                            const VirtualNetInfo& net, const RouteKey& arrival) {
  const base::Ipv4 source = packet.source();
  const uint32_t sequence = packet.sequence();
  const uint8_t remaining = packet.ttl();
  const uint8_t distance = distance_of(packet);
  // A distance of 0 is raised to 1, so the learned route never has zero hops.
  const uint8_t hops = distance == 0 ? 1 : distance;
  // Passed on as it came: sealed, with the TTL this node left it.
  std::optional<NetPacket> as_received;
  // The packet is cloned before decoding consumes it. With no TTL left there is no copy, and so no
  // flooding later.
  if (remaining != 0) as_received.emplace(packet.clone());

  const inbound::DecodeContext decode_ctx{ctx.cipher.get(), nullptr};
  auto decoded = inbound::decode(decode_ctx, inbound::Origin::Peer, std::move(packet));
  if (!decoded) return base::fail(std::move(decoded.error()));
  if (decoded->empty()) return {};  // announcements are never FEC-coded
  auto announcement =
      protocol::NodeAnnouncement::decode_checked(decoded->front().payload(), source);
  if (!announcement) return base::fail(std::move(announcement.error()));
  // The identity check runs after decoding, so for a source outside the network a decode error is
  // reported first.
  if (!is_plausible_peer(net, source))
    return base::failf(base::ErrorKind::InvalidData, "invalid gossip node identity from {}",
                       source);

  auto& routes = *ctx.send.routes;
  // A distance of 0 or 1 counts as coming straight from the neighbour at the far end of `arrival`.
  const bool from_neighbour = distance < 2;
  // Like a Ping, an announcement that claims to come straight from the far
  // end of the connection counts only when the connection is known to end
  // at its source. Otherwise it changes nothing and is not passed on: any
  // neighbour could take over another node's traffic, or rewrite the
  // subnets routed to it, by announcing in its name.
  if (from_neighbour && routes.confirmed_peer_of(arrival) != source) return {};
  // The route to the origin goes over the arrival connection with its RTT still unmeasured. The
  // third field is 1 only for a neighbour.
  routes.add_learned(source, Route{arrival, kUnmeasuredRtt, from_neighbour ? 1u : 0u, 0, hops});

  protocol::PeerIdentity identity;
  identity.identity = std::move(announcement->identity);
  // The announced subnets are filtered before the identity is stored.
  identity.identity.advertised_subnets =
      acceptable_subnets(identity.identity.advertised_subnets, net);
  identity.node_ip = source;
  // Subnet routes are republished only when upsert reports a change and both the settings and the
  // route state are present.
  if (ctx.identities->upsert(std::move(identity)) && ctx.settings && ctx.route_state)
    publish_peer_subnet_routes(*ctx.settings, *ctx.identities, *ctx.route_state);

  // Only the node at the other end of the tunnel is known to reach its
  // listed peers; a relayed announcement says nothing about the way there.
  if (from_neighbour) {
    // Each listed peer is one hop further than the announcer: with the neighbour at 1 hop, its
    // peers get 2.
    for (base::Ipv4 peer : reachable_through(announcement->direct_peer_ips, source, net))
      routes.add_learned(peer, Route{arrival, kUnmeasuredRtt, 0, 0, uint8_t(hops + 1)});
  }

  // The key is recorded even when there is no copy to pass on. A later copy of the same
  // announcement that still has TTL left is therefore not flooded either.
  if (ctx.send.seen->check_and_insert(source, kAnnouncementType, sequence) && as_received)
    flood_to_direct_neighbours(ctx.send, as_received->data(), arrival);
  return {};
}

void pass_on_relayed_announcement(const GossipContext& ctx, const NetPacket& opened,
                                  const base::TransmissionBuffer& copy, const VirtualNetInfo& net) {
  const base::Ipv4 source = opened.source();
  // The announcement is decoded only to check that it is valid. The result is discarded and
  // nothing is learned from it.
  if (!protocol::NodeAnnouncement::decode_checked(opened.payload(), source)) return;
  // Unlike the direct path, this uses a plain containment test on the own network rather than
  // is_plausible_peer.
  if (!base::Ipv4Net(net.ip, net.prefix_len).contains(source)) return;
  const auto bytes = copy.as_slice();
  if (bytes.size() < protocol::kHeaderLen) return;
  const uint32_t sequence =
      uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | uint32_t(bytes[6]) << 8 | bytes[7];
  // The key is recorded before the check below, so a copy that is not passed on still marks the
  // announcement as seen.
  if (!ctx.send.seen->check_and_insert(source, kAnnouncementType, sequence)) return;
  // A zero in the low four bits of byte 1 stops the pass-on.
  if ((bytes[1] & 0x0F) == 0) return;
  // No arrival key is given, so no direct neighbour is excluded.
  flood_to_direct_neighbours(ctx.send, bytes, std::nullopt);
}

protocol::NodeIdentityRecord announced_identity(const core::LocalIdentity& local) {
  protocol::NodeIdentityRecord record;
  record.name = local.name;
  record.version = local.version;
  record.advertised_subnets.reserve(local.advertised_subnets.size());
  for (const auto& [addr, prefix] : local.advertised_subnets) {
    // A prefix beyond 32 names no network; it is sent as it is, on 0.0.0.0.
    const base::Ipv4 network = prefix > 32 ? base::Ipv4() : base::Ipv4Net(addr, prefix).network();
    record.advertised_subnets.emplace_back(network, prefix);
  }
  return record;
}

NetPacket build_node_announcement(const core::LocalIdentity& local, base::Ipv4 own,
                                  std::vector<base::Ipv4> direct_peers, size_t spare) {
  const auto payload =
      protocol::NodeAnnouncement::build(announced_identity(local), std::move(direct_peers));
  // `spare` bytes are reserved beyond the payload for the seal added later.
  NetPacket packet = NetPacket::with_payload_len(payload.size(), spare);
  packet.set_msg_type(MsgType::NodeAnnouncement);
  packet.set_ttl(kAnnouncementTtl);
  packet.set_source(own);
  packet.set_destination(base::Ipv4(255, 255, 255, 255));
  // The payload is copied into the payload area, which was sized to its exact length above.
  std::copy(payload.begin(), payload.end(), packet.payload_mut().begin());
  return packet;
}

}  // namespace qel_core::tunnel_core::p2p
