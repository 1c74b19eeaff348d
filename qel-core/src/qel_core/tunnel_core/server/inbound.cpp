/*
 * Turns the frames read from a server connection into local actions: delivery to the device side,
 * replies written back on the same transport, status and route updates, RPC completions and
 * handoffs to the p2p side. dispatch_server_frames walks one round of frames; each frame becomes a
 * NetPacket and goes either down the server path (packets flagged as the server's own) or the
 * relayed path (decoded with the node's cipher and FEC). Relayed Turn data for this node is
 * collected into one run and delivered in a single batch. Anything else first delivers the run
 * pending before it, so packets keep their arrival order.
 */
#include "qel_core/tunnel_core/server/inbound.h"

#include <map>

#include "base/log.h"
#include "base/timings.h"
#include "qel_core/context/subnet_lookup.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/protocol/control_response.h"
#include "qel_core/tunnel_core/inbound/decode.h"
#include "qel_core/tunnel_core/server/outbound.h"
#include "qel_core/tunnel_core/server/rpc.h"
#include "qel_core/tunnel_core/server/server_side.h"
#include "qel_core/tunnel_core/server/transport/server_transport.h"

namespace qel_core::tunnel_core::server {

namespace asio = boost::asio;
using protocol::MsgType;
using protocol::NetPacket;
using protocol::VirtualNetInfo;

namespace {

base::log::Logger& log() {
  static auto l = base::log::get("qel_core::tunnel_core::server::inbound");
  return l;
}

// Reads the first 8 bytes as a big-endian integer; the caller must ensure at least 8 bytes.
// Example: 00 00 00 00 00 00 01 00 gives 256.
uint64_t get_u64(std::span<const uint8_t> p) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// An ICMP echo reply of at least 4 ICMP bytes in an IPv4 packet.
bool is_icmp_echo_reply(std::span<const uint8_t> ip) {
  // Needs an IPv4 header (version nibble 4) carrying protocol 1, ICMP.
  if (ip.size() < 20 || (ip[0] >> 4) != 4 || ip[9] != 1) return false;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 header bytes, so a 24-byte packet
  // with byte 20 equal to 0 (echo reply type) passes.
  const size_t ihl = size_t(ip[0] & 0x0F) * 4;
  return ip.size() >= ihl + 4 && ihl >= 20 && ip[ihl] == 0;
}

// Accepts a relayed client packet only if it is well-formed IPv4, comes from where the relaying
// node may speak for, and goes to this node or a subnet it serves.
bool relayed_client_packet_ok(const NetPacket& packet, const VirtualNetInfo& net,
                              const ServerTaskContext& ctx) {
  const auto ip = packet.payload();
  if (ip.size() < 20 || (ip[0] >> 4) != 4) return false;
  const size_t ihl = ip[0] & 0x0F;
  if (ihl < 5 || ip.size() < ihl * 4) return false;
  // The total length field must equal the payload size exactly, so trailing bytes or a truncated
  // packet are both refused.
  if ((size_t(ip[2]) << 8 | ip[3]) != ip.size()) return false;
  const auto inner_src = base::Ipv4::from_bytes(ip.data() + 12);
  const auto inner_dst = base::Ipv4::from_bytes(ip.data() + 16);
  // A different inner source is allowed only when the route list maps that address to a subnet of
  // the outer source node; without a route list it is refused.
  if (inner_src != packet.source()) {
    auto routes = ctx.route_list ? ctx.route_list->load() : nullptr;
    if (!routes) return false;
    auto node = context::node_for_subnet(*routes, inner_src);
    if (!node || *node != packet.source()) return false;
  }
  // An inner destination other than this node must lie in one of the local output subnets.
  if (inner_dst != net.ip) {
    if (!ctx.output_subnets || !context::in_local_subnets(*ctx.output_subnets, inner_dst))
      return false;
  }
  return packet.destination() == net.ip;
}

// A missing device side is not an error: the packet is dropped and success returned.
asio::awaitable<base::Result<void>> deliver(const ServerTaskContext& ctx, NetPacket packet,
                                            MsgType type, const VirtualNetInfo& net) {
  auto delivery = *ctx.side->delivery.load();
  if (!delivery) co_return base::Result<void>{};  // no device side: dropped
  // The source is read before the packet is moved into the handler.
  const auto source = packet.source();
  co_return co_await delivery->handle(std::move(packet), type, source, net);
}

// Writes to `out` only when the answer does not decode; every decoded answer, success, error or
// unexpected kind, is only logged.
void log_fast_reg(uint32_t id, std::span<const uint8_t> payload, base::Result<void>& out) {
  auto answer = protocol::decode_response_message(payload);
  if (!answer) {
    out = base::fail(std::move(answer.error()));
    return;
  }
  if (const auto* f = answer->get<protocol::ResponseKind::FastReg>()) {
    if (f->success) {
      SPDLOG_LOGGER_INFO(log(), "服务端 {} 快速注册成功", id);
    } else {
      SPDLOG_LOGGER_WARN(log(), "服务端 {} 快速注册返回失败", id);
    }
  } else if (const auto* e = answer->get<protocol::ResponseKind::Error>()) {
    SPDLOG_LOGGER_WARN(log(), "服务端 {} 快速注册失败: {} ({})", id, e->message, e->code);
  } else {
    SPDLOG_LOGGER_WARN(log(), "服务端 {} 返回了非预期的快速注册响应: {}", id,
                       protocol::describe(*answer));
  }
}

// Each reported subnet is stored in its truncated form, keyed by node address; a node listed twice
// keeps its last list. The server-learned routes are rebuilt only when route state exists.
base::Result<void> store_subnet_snapshot(const FrameContext& fc, std::span<const uint8_t> payload,
                                         const VirtualNetInfo& net) {
  auto res = protocol::decode_subnet_sync_response(payload);
  if (!res) return base::fail(std::move(res.error()));
  std::map<base::Ipv4, std::vector<base::Ipv4Net>> nodes;
  for (auto& node : res->nodes) {
    std::vector<base::Ipv4Net> nets;
    for (const auto& n : node.subnets) nets.push_back(n.trunc());
    nodes[node.ip] = std::move(nets);
  }
  fc.ctx->side->status->apply_subnet_sync(fc.server_id, std::move(res->snapshot_hash),
                                          std::move(nodes));
  if (fc.ctx->route_state) {
    rebuild_server_subnet_routes(*fc.ctx->side->status, *fc.ctx->route_state, net.ip);
  }
  return {};
}

base::Result<void> store_client_push(const FrameContext& fc, std::span<const uint8_t> payload,
                                     const VirtualNetInfo& net) {
  auto list = protocol::decode_client_simple_info_list(payload);
  if (!list) return base::fail(std::move(list.error()));
  std::vector<ClientEntry> entries;
  entries.reserve(list->list.size());
  for (const auto& c : list->list) {
    entries.push_back(ClientEntry{uint32_t(c.client_type), c.ip, c.online});
  }
  // The server's clock is not ours: rtt comes only from the heartbeat echo.
  auto changed = fc.ctx->side->status->apply_client_push(
      fc.server_id, list->data_version, std::move(entries), list->is_all, net.ip, std::nullopt);
  if (fc.ctx->nat) {
    for (auto ip : changed) fc.ctx->nat->forget_peer(ip);
  }
  return {};
}

asio::awaitable<base::Result<void>> handle_server_packet(const FrameContext& fc, NetPacket packet,
                                                         const VirtualNetInfo& net) {
  // The message type is read before decoding; the switch below uses this value.
  auto type = packet.msg_type();
  if (!type) co_return base::fail(std::move(type.error()));
  // Settings are loaded once for the packet; a missing settings object turns off the subnet-sync
  // and relay cases.
  auto settings = fc.ctx->settings ? fc.ctx->settings->load() : nullptr;
  {
    // The server's own packets are never sealed and carry no TTL rule.
    auto decoded = inbound::decode({}, inbound::Origin::Server, std::move(packet));
    if (!decoded) co_return base::fail(std::move(decoded.error()));
    // Only the first decoded packet is handled.
    packet = std::move(decoded->front());
  }
  const auto payload = packet.payload();
  switch (*type) {
    case MsgType::Turn:
      // Only ICMP echo replies are delivered; other Turn payloads from the server are dropped
      // quietly.
      if (!is_icmp_echo_reply(payload)) co_return base::Result<void>{};
      co_return co_await deliver(*fc.ctx, std::move(packet), MsgType::Turn, net);
    case MsgType::Ping: {
      // The Ping is turned into a Pong in place: source and destination swapped, TTL set to 2, and
      // written straight back.
      const auto ping_source = packet.source();
      packet.set_ttl(2);
      packet.set_msg_type(MsgType::Pong);
      packet.set_source(net.ip);
      packet.set_destination(ping_source);
      co_return co_await transport::send_packet_to_server(*fc.transport,
                                                          std::move(packet).into_buffer());
    }
    case MsgType::PongTurn: {
      // The payload must be exactly 16 bytes; its first 8 are the send time echoed in ms. Example:
      // echoed 1000, now 1042 gives an rtt of 42. A clock now behind the echo sets nothing.
      if (payload.size() != 16) co_return base::Result<void>{};
      const uint64_t echoed = get_u64(payload);
      const uint64_t now = uint64_t(base::unix_millis());
      if (now >= echoed) fc.ctx->side->status->set_rtt(fc.server_id, uint32_t(now - echoed));
      co_return base::Result<void>{};
    }
    case MsgType::PushClientIps:
      co_return store_client_push(fc, payload, net);
    case MsgType::RpcRes: {
      auto res = protocol::decode_rpc_message_response(payload);
      if (!res) co_return base::fail(std::move(res.error()));
      // A response with no RPC table is decoded and then dropped; the result of complete is
      // ignored.
      if (fc.rpc) (void)fc.rpc->complete(std::move(*res));
      co_return base::Result<void>{};
    }
    case MsgType::FastReg: {
      base::Result<void> out;
      log_fast_reg(fc.server_id, payload, out);
      co_return out;
    }
    case MsgType::SubnetSyncRes:
      // Snapshots are ignored unless automatic subnet sync is turned on.
      if (!settings || !settings->auto_sync_subnet) co_return base::Result<void>{};
      co_return store_subnet_snapshot(fc, payload, net);
    case MsgType::Ikev2Relay:
    case MsgType::WireGuardRelay: {
      // Each relay kind has its own setting; a passing packet is delivered as Turn data.
      const bool allowed = settings && (*type == MsgType::Ikev2Relay ? settings->allow_ikev2
                                                                     : settings->allow_wireguard);
      if (!allowed || !relayed_client_packet_ok(packet, net, *fc.ctx)) {
        co_return base::Result<void>{};
      }
      co_return co_await deliver(*fc.ctx, std::move(packet), MsgType::Turn, net);
    }
    case MsgType::SubscriptionConfigPush: {
      auto handler = fc.ctx->side->config_push.load();
      // Both an empty slot and an empty handler drop the push.
      if (!handler || !*handler) co_return base::Result<void>{};
      co_return (*handler)(std::move(packet), fc.origin);
    }
    default:
      co_return base::Result<void>{};
  }
}

// One relayed packet, opened: delivered, handed to the p2p side or dropped.
asio::awaitable<base::Result<void>> handle_server_control_packet(
    const FrameContext& fc, NetPacket packet, std::optional<base::TransmissionBuffer>& flood,
    const VirtualNetInfo& net) {
  auto type = packet.msg_type();
  if (!type) co_return base::fail(std::move(type.error()));
  const auto source = packet.source();
  switch (*type) {
    case MsgType::Quic:
    case MsgType::Turn:
      co_return co_await deliver(*fc.ctx, std::move(packet), *type, net);
    case MsgType::Broadcast: {
      // A broadcast must come from an address inside the network that is neither this node nor the
      // broadcast address.
      const bool plausible = net.is_peer_ip(source) && source != net.ip && source != net.broadcast;
      if (!plausible) co_return base::Result<void>{};
      // The dedup set keys on source and sequence; a repeat pair is dropped.
      if (!fc.ctx->side->broadcast_dedup->insert(source, packet.sequence())) {
        co_return base::Result<void>{};
      }
      co_return co_await deliver(*fc.ctx, std::move(packet), MsgType::Broadcast, net);
    }
    case MsgType::NodeAnnouncement: {
      auto peer = *fc.ctx->side->peer.load();
      // The flood copy is taken once and reset, so later announcements decoded from the same
      // relayed packet are not forwarded again.
      if (!peer || !flood) co_return base::Result<void>{};
      // Announcements from outside this node's network are ignored.
      if (!base::Ipv4Net(net.ip, net.prefix_len).contains(source)) co_return base::Result<void>{};
      auto copy = std::move(*flood);
      flood.reset();
      co_return co_await peer->on_announcement(std::move(packet), std::move(copy), net);
    }
    case MsgType::PunchStart1:
    case MsgType::PunchStart2: {
      auto peer = *fc.ctx->side->peer.load();
      if (!peer) co_return base::Result<void>{};
      auto reply = co_await peer->on_punch_start(std::move(packet), *type, net);
      if (!reply) co_return base::fail(std::move(reply.error()));
      // The peer side may have nothing to answer; then nothing is written.
      if (!*reply) co_return base::Result<void>{};
      // Written at once on the connection the request came in on.
      co_return co_await transport::send_packet_to_server(*fc.transport, std::move(**reply));
    }
    default:
      co_return base::Result<void>{};
  }
}

// A relayed packet decoded: what it gave, and the flood copy of a node
// announcement.
struct DecodedRelay {
  inbound::Decoded packets;
  std::optional<base::TransmissionBuffer> flood;
};

// The decode of a relayed packet; none when it is not for this node or does
// not open (logged: the frame itself is fine).
base::Result<std::optional<DecodedRelay>> decode_relayed(const FrameContext& fc, NetPacket packet,
                                                         const VirtualNetInfo& net) {
  auto type = packet.msg_type();
  if (!type) return base::fail(std::move(type.error()));
  const auto dst = packet.destination();
  // A packet is taken when it is an announcement or addressed to this node, the unspecified
  // address or broadcast; others return none without error.
  const bool taken = *type == MsgType::NodeAnnouncement || dst.is_unspecified() ||
                     dst.is_broadcast() || dst == net.ip;
  if (!taken) return std::optional<DecodedRelay>();
  DecodedRelay out;
  if (*type == MsgType::NodeAnnouncement) {
    // The flood copy is cloned before decoding, so it keeps the sealed form, with its TTL lowered
    // by one.
    auto copy = packet.clone();
    copy.decr_ttl();
    out.flood.emplace(std::move(copy).into_buffer());
  }
  const base::Ipv4 src = packet.source();
  const inbound::DecodeContext decode_ctx{fc.ctx->cipher.get(), fc.ctx->fec.get()};
  auto packets = inbound::decode(decode_ctx, inbound::Origin::Relayed, std::move(packet));
  if (!packets) {
    // A packet that does not open is dropped; the frame is fine.
    SPDLOG_LOGGER_ERROR(log(), "{},msg_type={},src={},dst={}", packets.error(), *type, src, dst);
    return std::optional<DecodedRelay>();
  }
  out.packets = std::move(*packets);
  return std::optional<DecodedRelay>(std::move(out));
}

asio::awaitable<base::Result<void>> handle_relayed(const FrameContext& fc, NetPacket packet,
                                                   const VirtualNetInfo& net) {
  auto decoded = decode_relayed(fc, std::move(packet), net);
  if (!decoded) co_return base::fail(std::move(decoded.error()));
  if (!*decoded) co_return base::Result<void>{};
  // Stops at the first handler error and returns it; later packets of the batch are not handled.
  for (auto& p : (*decoded)->packets) {
    auto r = co_await handle_server_control_packet(fc, std::move(p), (*decoded)->flood, net);
    if (!r) co_return r;
  }
  co_return base::Result<void>{};
}

// A frame as a packet: "frame too short" below the overlay header.
base::Result<NetPacket> frame_packet(base::TransmissionBuffer frame) {
  // Checked before NetPacket::create so the header read never runs past the frame.
  if (frame.len() < protocol::kHeaderLen) {
    return base::fail(base::ErrorKind::InvalidData, "frame too short");
  }
  return NetPacket::create(std::move(frame));
}

asio::awaitable<base::Result<void>> dispatch_packet(const FrameContext& fc, NetPacket packet,
                                                    const VirtualNetInfo& net) {
  // The server flag selects the server path; every other packet is relayed.
  if (packet.has_server_flag()) co_return co_await handle_server_packet(fc, std::move(packet), net);
  co_return co_await handle_relayed(fc, std::move(packet), net);
}

// Relayed data (Turn) for this node, decoded into `run` for one delivery
// of the whole round; anything else is returned for the suspending path,
// which first delivers the run so that order is kept.
struct FrameRest {
  std::optional<NetPacket> packet;  // not relayed data: dispatched whole
  inbound::Decoded packets;         // decoded, but not Turn
};

// Adds to `run` or `rest`; the caller resets `rest` first, and a frame with neither filled needs
// no suspension.
base::Result<void> dispatch_now(const FrameContext& fc, inbound::Delivery* delivery,
                                const VirtualNetInfo& net, NetPacket packet,
                                std::vector<inbound::Arrived>& run, FrameRest& rest) {
  // Only relayed Turn packets addressed to this node, not Ethernet frames, and only when a
  // delivery side exists, take the batch path; all else goes to rest.packet whole.
  const bool data = delivery != nullptr && !packet.has_server_flag() &&
                    !packet.is_ethernet_frame() && packet.destination() == net.ip &&
                    packet.msg_type() == MsgType::Turn;
  if (!data) {
    rest.packet.emplace(std::move(packet));
    return {};
  }
  auto decoded = decode_relayed(fc, std::move(packet), net);
  if (!decoded) return base::fail(std::move(decoded.error()));
  // A packet not taken or that failed to open leaves both run and rest empty.
  if (!*decoded) return {};
  for (auto& p : (*decoded)->packets) {
    // Once one packet waits, the ones behind it wait too: order is kept.
    if (rest.packets.empty() && p.msg_type() == MsgType::Turn) {
      const auto source = p.source();
      run.push_back(inbound::Arrived{std::move(p), source});
      continue;
    }
    rest.packets.push_back(std::move(p));
  }
  return {};
}

void log_frame_error(const base::Result<void>& r) {
  if (!r) SPDLOG_LOGGER_WARN(log(), "Error handling data: {}", r.error().full());
}

}  // namespace

asio::awaitable<void> dispatch_server_frames(const FrameContext& fc,
                                             std::span<base::TransmissionBuffer> frames) {
  // The delivery side is loaded once for the whole round.
  auto delivery = *fc.ctx->side->delivery.load();
  // The relayed data packets of the round not yet delivered, handed over at
  // once before anything else is dispatched and at the end of the round
  // (the round may resume on another thread: no per-thread store).
  std::vector<inbound::Arrived> run;
  run.reserve(frames.size());
  std::optional<base::TransmissionBuffer> no_flood;
  // Delivers the run under the given network; `run` is only filled while delivery exists, so the
  // dereference happens only then.
  auto deliver_run = [&](const VirtualNetInfo& net) -> asio::awaitable<void> {
    if (run.empty()) co_return;
    std::vector<inbound::Arrived> waiting;
    // When batch delivery refuses, the whole run is handled one packet at a time through the
    // control path; run is cleared in both cases so it is empty again.
    if (!delivery->try_deliver(run, net)) waiting = std::move(run);
    run.clear();
    for (auto& a : waiting) {
      log_frame_error(
          co_await handle_server_control_packet(fc, std::move(a.packet), no_flood, net));
    }
  };
  std::optional<VirtualNetInfo> net;
  FrameRest rest;
  for (auto& frame : frames) {
    auto packet = frame_packet(std::move(frame));
    if (!packet) {
      log_frame_error(base::fail(std::move(packet.error())));
      continue;
    }
    // The node's network is read again for each frame, since it may change while the round is
    // suspended.
    auto now_net = fc.ctx->virtual_net ? fc.ctx->virtual_net->get() : std::nullopt;
    if (!now_net) {
      log_frame_error(base::fail(base::ErrorKind::Other, "未找到自身IP"));
      continue;
    }
    // The address changed within the round: what was decoded for the old
    // one goes out under it first.
    if (net && net->ip != now_net->ip) co_await deliver_run(*net);
    net = now_net;
    // rest is cleared per frame so only this frame's leftovers are dispatched.
    rest.packet.reset();
    rest.packets.clear();
    auto now = dispatch_now(fc, delivery.get(), *net, std::move(*packet), run, rest);
    if (!now) {
      log_frame_error(now);
      continue;
    }
    // Nothing left over: the frame's data stays in run, and delivery waits for a later flush.
    if (!rest.packet && rest.packets.empty()) continue;
    // The run is flushed before the leftovers so earlier data arrives before them.
    co_await deliver_run(*net);
    if (rest.packet) {
      log_frame_error(co_await dispatch_packet(fc, std::move(*rest.packet), *net));
      continue;
    }
    for (auto& p : rest.packets) {
      auto r = co_await handle_server_control_packet(fc, std::move(p), no_flood, *net);
      // The first error stops this frame's remaining packets; the next frame is still handled.
      if (!r) {
        log_frame_error(r);
        break;
      }
    }
  }
  // Whatever data is still collected at the end of the round goes out under the last network seen.
  if (net) co_await deliver_run(*net);
}

}  // namespace qel_core::tunnel_core::server
