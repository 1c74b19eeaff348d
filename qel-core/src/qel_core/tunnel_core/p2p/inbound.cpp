/*
 * Sorts frames arriving on peer tunnels and handles the ones addressed to this node. The tunnel
 * task first runs classify_arrival, which applies the TTL rule. For Local frames,
 * P2pInboundHandler::handle decodes the frame, lifts route suppression for each resulting packet
 * and lets dispatch route it by type. The on_* methods hold the table rules: route measurement,
 * suppression, direct-connect identity and broadcast dedup. They return any reply already sealed,
 * so dispatch only sends it on the arrival tunnel or passes packets to delivery, punch handling or
 * the forwarder. Optional collaborators in InboundContext that are null turn their packet types
 * into silent drops.
 */
#include "qel_core/tunnel_core/p2p/inbound.h"

#include <algorithm>

#include "base/log.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/protocol/selective_broadcast.h"
#include "qel_core/tunnel_core/inbound/decode.h"
#include "qel_core/tunnel_core/inbound/delivery.h"
#include "qel_core/tunnel_core/server/broadcast_dedup.h"
#include "qel_core/tunnel_core/server/inbound.h"

namespace qel_core::tunnel_core::p2p {

namespace {
// A single logger, fetched once on first use and shared by all later calls.
std::shared_ptr<spdlog::logger> log() {
  static auto l = base::log::get("qel_core::tunnel_core::p2p::inbound");
  return l;
}

// Big-endian decode, the inverse of the encoding in on_direct_connect: bytes 00..00 03 E8 read as
// 1000.
uint64_t read_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

// Excludes the own address here; VirtualNetInfo::is_peer_ip does the remaining address checks.
bool is_plausible_peer(const VirtualNetInfo& net, base::Ipv4 addr) {
  return addr != net.ip && net.is_peer_ip(addr);
}

bool in_same_network(base::Ipv4 own, uint8_t prefix_len, base::Ipv4 addr) {
  if (addr.is_unspecified() || addr == own) return false;
  return base::Ipv4Net(own, prefix_len).contains(addr);
}

// The order matters: the TTL is decremented before the own-address check, so a Relay or
// Unreachable result already sees the TTL left after this hop.
base::Result<Arrival> classify_arrival(NetPacket& packet,
                                       const std::optional<VirtualNetInfo>& net) {
  auto type = packet.msg_type();
  if (!type) return base::fail(std::move(type.error()));
  const base::Ipv4 src = packet.source(), dst = packet.destination();
  // A packet from an address to itself is dropped before any TTL work.
  if (src == dst) return Arrival::Drop;
  // Applied before anything is opened: relaying goes on the decremented TTL.
  if (!inbound::apply_ttl_rule(packet)) return Arrival::Drop;
  // Without a virtual address no later test can be made, so this is reported as an error rather
  // than a drop.
  if (!net) return base::fail(base::ErrorKind::Other, "未找到自身IP");
  if (src == net->ip) return Arrival::Drop;
  // Announcements are handled whatever their destination, ahead of the destination test.
  if (*type == MsgType::NodeAnnouncement) return Arrival::Announcement;
  // Any destination that is neither this node, unspecified, the limited broadcast nor the
  // network's broadcast belongs to another node.
  if (dst != net->ip && !dst.is_unspecified() && !dst.is_broadcast() && dst != net->broadcast) {
    // An unreachable reply for someone else is never relayed or answered, so unreachable replies
    // cannot loop between nodes.
    if (*type == MsgType::DestinationUnreachable) return Arrival::Drop;
    // The TTL was already decremented, so 0 here means this hop used up the last of it.
    if (packet.ttl() == 0) return Arrival::Unreachable;
    return Arrival::Relay;
  }
  return Arrival::Local;
}

P2pInboundHandler::P2pInboundHandler(InboundContext ctx) : ctx_(std::move(ctx)) {}

base::Result<std::optional<NetPacket>> P2pInboundHandler::on_ping(const NetPacket& ping,
                                                                  const RouteKey& key,
                                                                  const VirtualNetInfo& net) {
  const base::Ipv4 source = ping.source();
  if (!is_plausible_peer(net, source)) return std::optional<NetPacket>();
  // Hops travelled: for example, initial TTL 64 arriving with 63 gives 1, which counts as direct.
  const uint8_t hops = uint8_t(ping.initial_ttl() - ping.ttl());
  // A direct route comes only from a connection known to end at this source
  // (a confirmed punch or handshake, also when its route has expired since);
  // a relayed one only for a peer the table knows (the table's own rule).
  const bool direct = hops < 2;
  // A relayed ping always records a route. A direct one records it only when the key's confirmed
  // peer is this source, so a forged source cannot create a direct route.
  if (!direct || ctx_.routes->confirmed_peer_of(key) == source) {
    Route r{key, kUnmeasuredRtt, direct ? 1u : 0u, 0, hops};
    ctx_.routes->update_measured(source, r, true);
  }
  if (ping.payload().size() > 8)
    return base::fail(base::ErrorKind::InvalidData, "Invalid message length");
  // The pong payload is always 8 bytes; the ping's payload, at most 8 bytes, is echoed into it.
  NetPacket pong = NetPacket::with_payload_len(8, ctx_.sealer.spare());
  pong.set_msg_type(MsgType::Pong);
  // Setting TTL to the hop count makes the pong's initial_ttl minus ttl give the same hop count on
  // the other side.
  pong.set_ttl(hops);
  // The pong's source is the ping's destination, so the reply always comes from the address the
  // peer pinged.
  pong.set_source(ping.destination());
  pong.set_destination(source);
  std::copy(ping.payload().begin(), ping.payload().end(), pong.payload_mut().begin());
  if (auto sealed = ctx_.sealer.seal(pong); !sealed) return base::fail(std::move(sealed.error()));
  return std::optional<NetPacket>(std::move(pong));
}

void P2pInboundHandler::on_pong(const NetPacket& pong, const RouteKey& key,
                                const VirtualNetInfo& net, uint64_t now_ms) {
  // Shorter than 8 bytes holds no echoed timestamp.
  if (pong.payload().size() < 8) return;
  const base::Ipv4 source = pong.source();
  if (!is_plausible_peer(net, source)) return;
  const uint8_t hops = uint8_t(pong.initial_ttl() - pong.ttl());
  const uint64_t echoed = read_be64(pong.payload().data());
  // A timestamp in the future is ignored; the signed comparison also keeps the rtt subtraction
  // below from wrapping.
  if (int64_t(now_ms) < int64_t(echoed)) return;
  // Only a route this node probes can be answered; an unsolicited Pong
  // neither counts nor creates anything.
  auto list = ctx_.routes->routes_of(source);
  if (!list ||
      std::none_of(list->begin(), list->end(), [&](const Route& r) { return r.key == key; }))
    return;
  // The counters entry for this source and key returns its sent and received counts, from which
  // loss is derived.
  auto [sent, received] = ctx_.counters->entry(source, key)->add_received();
  const uint16_t loss = loss_from_counts(sent, received);
  // Example: now 1000 ms with echoed 960 gives rtt 40.
  const uint32_t rtt = uint32_t(now_ms - echoed);
  ctx_.routes->refresh_measured(source, Route::make(key, hops, rtt, loss));
}

void P2pInboundHandler::on_destination_unreachable(const NetPacket& packet, const RouteKey& key,
                                                   const VirtualNetInfo& net) {
  // Only a report addressed to this node, from the neighbour at the other end of the arrival
  // route, is taken.
  if (packet.destination() != net.ip) return;
  const base::Ipv4 source = packet.source();
  auto neighbour = ctx_.routes->peer_of_route_key(key);
  // The payload must be exactly one IPv4 address: the target the neighbour could not reach.
  if (!neighbour || *neighbour != source || packet.payload().size() != 4) return;
  const base::Ipv4 target = base::Ipv4::from_bytes(packet.payload().data());
  // Own, broadcast and out-of-network targets are refused, so a report can suppress only routes to
  // ordinary peers.
  if (target.is_unspecified() || target.is_broadcast() || target == net.ip ||
      target == net.broadcast || !base::Ipv4Net(net.ip, net.prefix_len).contains(target))
    return;
  // Only the path to the target through this neighbour is suppressed; handle lifts it when a
  // packet from the target arrives over that key.
  ctx_.routes->suppress(target, *neighbour);
  SPDLOG_LOGGER_DEBUG(log(), "temporarily suppress route to {} through direct peer {}", target,
                      *neighbour);
}

void P2pInboundHandler::direct_route_confirmed(base::Ipv4 peer, const RouteKey& key) {
  // The NAT's state for the peer is reset only when add_direct reports true and a NAT context
  // exists.
  if (ctx_.routes->add_direct(peer, key) && ctx_.nat) ctx_.nat->forget_peer(peer);
}

base::Result<std::optional<NetPacket>> P2pInboundHandler::on_direct_connect(
    const NetPacket& packet, MsgType type, const RouteKey& key, const VirtualNetInfo& net,
    bool network_key_opened) {
  const bool req = type == MsgType::DirectConnectReq;
  const base::Ipv4 source = packet.source();
  // An address outside the network is answered with nothing, before any identity work.
  if (!in_same_network(net.ip, net.prefix_len, source)) {
    if (req)
      SPDLOG_LOGGER_DEBUG(log(), "ignore invalid DirectConnectReq from {} via {}", source,
                          key.debug());
    else
      SPDLOG_LOGGER_DEBUG(log(), "ignore invalid DirectConnectRes from {} via {}", source,
                          key.debug());
    return std::optional<NetPacket>();
  }
  if (req)
    SPDLOG_LOGGER_INFO(log(), "直接连接成功 {}->{},route={}", source, net.ip, key.debug());
  else
    SPDLOG_LOGGER_INFO(log(), "直接连接响应 {}->{},route={}", source, packet.destination(),
                       key.debug());
  // One snapshot serves both the proof check and the answer, so both use the same network code.
  const core::LocalIdentity local = ctx_.identity->snapshot();
  auto checked = validate_handshake(packet.payload(), source, base::Ipv4Net(net.ip, net.prefix_len),
                                    local.network_code, network_key_opened);
  if (!checked) {
    if (req)
      SPDLOG_LOGGER_WARN(log(), "reject DirectConnectReq identity from {}: {}", source,
                         checked.error().text());
    else
      SPDLOG_LOGGER_WARN(log(), "reject DirectConnectRes identity from {}: {}", source,
                         checked.error().text());
    return std::optional<NetPacket>();
  }
  std::optional<uint64_t> request_id;
  // With an identity, the validated node_ip is confirmed and stored, and its request id is echoed
  // in the answer. Subnet routes are republished only when the table changed and both settings and
  // route state are present.
  if (*checked) {
    request_id = (*checked)->request_id;
    direct_route_confirmed((*checked)->node_ip, key);
    if (ctx_.identities->upsert(std::move(**checked)) && ctx_.settings && ctx_.route_state)
      publish_peer_subnet_routes(*ctx_.settings, *ctx_.identities, *ctx_.route_state);
  } else {
    // Time form: with no identity to confirm, the packet source is taken as the peer.
    direct_route_confirmed(source, key);
  }
  // A response is never answered, which ends the exchange after one round.
  if (!req) return std::optional<NetPacket>();
  std::vector<uint8_t> payload;
  // The answer keeps the form of the request: a proof request gets a proof over the same request
  // id, and a time request gets the current time in milliseconds.
  if (request_id) {
    payload = encode_handshake(local, net.ip, *request_id);
  } else {
    const uint64_t now = now_millis();
    payload.resize(8);
    for (int i = 0; i < 8; ++i) payload[size_t(i)] = uint8_t(now >> (56 - 8 * i));
  }
  NetPacket res = NetPacket::with_payload_len(payload.size(), ctx_.sealer.spare());
  res.set_msg_type(MsgType::DirectConnectRes);
  // TTL 1: the answer goes only to the neighbour on the arrival tunnel.
  res.set_ttl(1);
  res.set_source(net.ip);
  res.set_destination(source);
  std::copy(payload.begin(), payload.end(), res.payload_mut().begin());
  if (auto sealed = ctx_.sealer.seal(res); !sealed) return base::fail(std::move(sealed.error()));
  return std::optional<NetPacket>(std::move(res));
}

bool P2pInboundHandler::on_broadcast(const NetPacket& packet, const VirtualNetInfo& net) {
  const base::Ipv4 source = packet.source();
  if (!is_plausible_peer(net, source)) return false;
  // True only for the first copy of this source and sequence.
  return ctx_.dedup->insert(source, packet.sequence());
}

base::Result<TargetBroadcastPlan> P2pInboundHandler::on_target_broadcast(
    NetPacket outer, const RouteKey& key, const VirtualNetInfo& net) {
  TargetBroadcastPlan plan;
  const base::Ipv4 from = outer.source();
  // The outer packet must be addressed to this node and come from the peer at the arrival route's
  // far end.
  if (outer.destination() != net.ip) return plan;
  if (ctx_.routes->peer_of_route_key(key) != from) return plan;
  if (!base::Ipv4Net(net.ip, net.prefix_len).contains(from) || from.is_multicast() ||
      from == net.network() || from.is_unspecified() || from.is_broadcast())
    return plan;
  auto view = protocol::SelectiveBroadcastView::decode(outer.payload());
  if (!view) return base::fail(std::move(view.error()));
  // The listed targets that may be served, this node included: the walk
  // leaves out the address it is given as its own, so it is given the
  // directed-broadcast address (left out anyway) in its place.
  std::vector<base::Ipv4> targets;
  auto walk = view->targets(base::Ipv4Net(net.broadcast, net.prefix_len));
  const std::span<const uint8_t> data = view->data();
  const auto inner_source = NetPacket::source_ref(data);
  while (auto t = walk.next())
    if (!inner_source || *t != *inner_source) targets.push_back(*t);
  // The inner packet is a window of the outer buffer: no copy.
  const size_t offset = size_t(data.data() - outer.data().data());
  const size_t len = data.size();
  // outer is consumed here; data must not be used after this point.
  base::TransmissionBuffer buffer = std::move(outer).into_buffer();
  if (auto a = buffer.advance_head(offset); !a) return base::fail(std::move(a.error()));
  if (auto l = buffer.set_len(len); !l) return base::fail(std::move(l.error()));
  auto inner_r = NetPacket::create(std::move(buffer));
  if (!inner_r)
    return base::fail(base::ErrorKind::InvalidData, "inner packet shorter than its header");
  NetPacket inner = std::move(*inner_r);
  auto type = inner.msg_type();
  if (!type) return base::fail(std::move(type.error()));
  // A TargetBroadcast may carry only a Broadcast; any other inner type gives an empty plan.
  if (*type != MsgType::Broadcast) return plan;
  const base::Ipv4 source = inner.source();
  if (!is_plausible_peer(net, source)) return plan;
  if (inner.ttl() == 0) return plan;
  inner.decr_ttl();
  // A TTL that reaches 0 after this hop, or one at or above its initial value, gives an empty plan
  // and is not forwarded.
  if (inner.ttl() == 0 || inner.ttl() >= inner.initial_ttl()) return plan;
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  // Duplicates are removed before the cap, so the at most 255 entries kept are distinct targets.
  if (targets.size() > kMaxTargetsPerRequest) targets.resize(kMaxTargetsPerRequest);
  const uint32_t seq = inner.sequence();
  // cover returns the targets not yet covered for this source and sequence; an empty result means
  // every target was already served.
  auto fresh = ctx_.dedup->cover(source, seq, targets);
  if (fresh.empty()) return plan;
  const bool mine = std::find(fresh.begin(), fresh.end(), net.ip) != fresh.end();
  std::erase(fresh, net.ip);
  plan.forward_to = std::move(fresh);
  // Delivery is also limited to the first copy per source and sequence, which is shared with plain
  // Broadcasts.
  const bool first = mine && ctx_.dedup->insert(source, seq);
  if (plan.forward_to.empty()) {
    // Nothing to forward, so the packet is moved instead of cloned.
    if (first) plan.deliver = std::move(inner);
    return plan;
  }
  if (first) plan.deliver = inner.clone();
  plan.forward_packet = std::move(inner);
  return plan;
}

boost::asio::awaitable<base::Result<void>> P2pInboundHandler::handle(
    NetPacket packet, VirtualNetInfo net, corvane::endpoint::TunnelSender tunnel, RouteKey key) {
  auto type = packet.msg_type();
  if (!type) co_return base::fail(std::move(type.error()));
  // FEC packets are refused before decoding when no decoder is configured.
  if (packet.is_fec() && !ctx_.fec)
    co_return base::fail(base::ErrorKind::InvalidData, "FEC packet without decoder");
  const inbound::DecodeContext decode_ctx{ctx_.sealer.cipher.get(), ctx_.fec.get()};
  auto decoded = inbound::decode(decode_ctx, inbound::Origin::Peer, std::move(packet));
  if (!decoded) co_return base::fail(std::move(decoded.error()));
  for (auto& p : *decoded) {
    // Quic packets lift no suppression; every other arrival from a source clears its suppression
    // through this key.
    if (p.raw_msg_type() != uint8_t(MsgType::Quic)) ctx_.routes->lift_on_arrival(p.source(), key);
    auto done = dispatch(std::move(p), net, tunnel, key);
    auto r = co_await std::move(done);
    // The first failing packet ends the loop; the packets after it are not dispatched.
    if (!r) co_return r;
  }
  co_return base::Result<void>();
}

boost::asio::awaitable<base::Result<void>> P2pInboundHandler::deliver(NetPacket packet,
                                                                      MsgType type,
                                                                      base::Ipv4 source,
                                                                      VirtualNetInfo net) {
  // With no delivery, data packets are dropped and reported as success.
  if (!ctx_.delivery) co_return base::Result<void>();
  auto done = ctx_.delivery->handle(std::move(packet), type, source, net);
  co_return co_await std::move(done);
}

boost::asio::awaitable<base::Result<void>> P2pInboundHandler::dispatch(
    NetPacket packet, VirtualNetInfo net, corvane::endpoint::TunnelSender tunnel, RouteKey key) {
  auto type_r = packet.msg_type();
  if (!type_r) co_return base::fail(std::move(type_r.error()));
  const MsgType type = *type_r;
  const base::Ipv4 source = packet.source();
  // Quic goes straight to delivery, before TargetBroadcast handling and the type switch.
  if (type == MsgType::Quic) {
    auto done = deliver(std::move(packet), type, source, net);
    co_return co_await std::move(done);
  }
  if (type == MsgType::TargetBroadcast) {
    auto plan = on_target_broadcast(std::move(packet), key, net);
    if (!plan) co_return base::fail(std::move(plan.error()));
    if (plan->deliver) {
      // Its TTL rule is the TargetBroadcast's own; an FEC-flagged inner
      // packet is no Broadcast to deliver.
      const inbound::DecodeContext inner_ctx{ctx_.sealer.cipher.get(), nullptr};
      auto opened = inbound::decode(inner_ctx, inbound::Origin::Peer, std::move(*plan->deliver));
      if (!opened) co_return base::fail(std::move(opened.error()));
      // Nothing decoded means nothing to deliver; forwarding is skipped as well.
      if (opened->empty()) co_return base::Result<void>();
      NetPacket local = std::move(opened->front());
      const base::Ipv4 from = local.source();
      auto delivering = deliver(std::move(local), MsgType::Broadcast, from, net);
      auto delivered = co_await std::move(delivering);
      if (!delivered) co_return delivered;
    }
    // Forwarding is skipped when there are no targets left or no forwarder; the outer source is
    // passed as the address never sent to.
    if (!plan->forward_packet || !ctx_.forwarder) co_return base::Result<void>();
    auto forwarding = ctx_.forwarder->forward(plan->forward_packet->data(), net,
                                              std::move(plan->forward_to), source);
    co_return co_await std::move(forwarding);
  }
  switch (type) {
    case MsgType::Turn:
    case MsgType::ExcludeBroadcast: {
      auto done = deliver(std::move(packet), type, source, net);
      co_return co_await std::move(done);
    }
    case MsgType::Broadcast: {
      // Repeated copies are dropped without error.
      if (!on_broadcast(packet, net)) co_return base::Result<void>();
      auto done = deliver(std::move(packet), type, source, net);
      co_return co_await std::move(done);
    }
    case MsgType::Ping: {
      auto pong = on_ping(packet, key, net);
      if (!pong) co_return base::fail(std::move(pong.error()));
      if (!*pong) co_return base::Result<void>();
      auto sent = tunnel.send(std::move(**pong).into_buffer());
      co_return co_await std::move(sent);
    }
    case MsgType::Pong:
      on_pong(packet, key, net, now_millis());
      co_return base::Result<void>();
    case MsgType::PunchStart1:
    case MsgType::PunchStart2:
    case MsgType::PunchReq:
    case MsgType::PunchRes: {
      if (!ctx_.punch) co_return base::Result<void>();
      auto done = ctx_.punch->handle(std::move(packet), type, net, std::move(tunnel), key);
      co_return co_await std::move(done);
    }
    case MsgType::DirectConnectReq:
    case MsgType::DirectConnectRes: {
      // has_key tells validate_handshake whether a time-form request may be accepted.
      auto res = on_direct_connect(packet, type, key, net, ctx_.sealer.has_key());
      if (!res) co_return base::fail(std::move(res.error()));
      if (!*res) co_return base::Result<void>();
      auto sent = tunnel.send(std::move(**res).into_buffer());
      co_return co_await std::move(sent);
    }
    case MsgType::DestinationUnreachable:
      on_destination_unreachable(packet, key, net);
      co_return base::Result<void>();
    // Any other type is dropped without error.
    default:
      co_return base::Result<void>();
  }
}

}  // namespace qel_core::tunnel_core::p2p
