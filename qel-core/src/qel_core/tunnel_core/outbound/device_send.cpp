/*
 * Turns packets read from the TUN or TAP device into overlay packets and sends them. Each path
 * first writes the overlay header into the packet's head room through wrap. It then either encodes
 * the packet (compress, seal, optional FEC) and hands it to the route planner in send.cpp, or
 * sends it unsealed to the servers for the virtual gateway and for IKEv2 or WireGuard clients.
 * Unicast sends call send_without_wait first and suspend in send_planned only when that returns
 * nothing. Settings and route snapshots are loaded on each call, and a route list stays alive
 * through a shared_ptr the caller holds while it uses the reference.
 */
#include "qel_core/tunnel_core/outbound/device_send.h"

#include <cstring>

#include "qel_core/context/subnet_lookup.h"
#include "qel_core/tunnel_core/outbound/broadcast.h"
#include "qel_core/tunnel_core/outbound/encode.h"
#include "qel_core/tunnel_core/outbound/route.h"
#include "qel_core/tunnel_core/outbound/send.h"

namespace qel_core::tunnel_core::outbound {

using protocol::MsgType;
using protocol::NetPacket;

namespace {

// TTL that wrap stamps on each overlay header it builds; nothing in this file changes it
// afterwards.
constexpr uint8_t kDataTtl = 15;

// The overlay header in front of the packet, written into its head room.
base::Result<NetPacket> wrap(base::TransmissionBuffer packet, MsgType type, base::Ipv4 source,
                             base::Ipv4 destination) {
  // Moves the buffer start back by the header length into the head room; a buffer without that
  // much room returns the error and nothing is written.
  if (auto r = packet.retreat_head(protocol::kHeaderLen); !r) return std::unexpected(r.error());
  // The head room holds whatever was there before (an old packet, a stripped
  // ethernet header): flags, reserved byte and sequence must not inherit it.
  std::memset(packet.as_mut_slice().data(), 0, protocol::kHeaderLen);
  // create can fail; its error is passed back unchanged, and the header fields are set only on
  // success.
  auto p = NetPacket::create(std::move(packet));
  if (!p) return p;
  p->set_msg_type(type);
  p->set_source(source);
  p->set_destination(destination);
  p->set_ttl(kDataTtl);
  return p;
}

// Gives the current input route list, or an empty static list when the context has no routes or
// the loaded snapshot is null. The snapshot is stored in `hold`, and the returned reference points
// into it, so the caller must keep `hold` alive while it uses the list.
const std::vector<context::InputRoute>& route_list_of(const OutboundContext& ctx,
                                                      std::shared_ptr<const core::Routes>& hold) {
  static const core::Routes kNone;
  if (!ctx.routes) return kNone;
  hold = ctx.routes->load();
  return hold ? *hold : kNone;
}

// Reads a big-endian 16-bit field: the bytes 0x05 0xDC give 1500.
uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The Turn packet around a device packet: header in its head room, then
// compressed, sealed and FEC-wrapped as the settings say.
base::Result<NetPacket> build_turn(const OutboundContext& ctx,
                                   const core::RuntimeSettings& settings,
                                   base::TransmissionBuffer packet, base::Ipv4 destination,
                                   const protocol::VirtualNetInfo& net, bool ethernet = false) {
  // The source in the header is always the node's own virtual address, not the inner packet's
  // source.
  auto wrapped = wrap(std::move(packet), MsgType::Turn, net.ip, destination);
  if (!wrapped) return wrapped;
  // Marks the payload as a whole ethernet frame for TAP sends; it is set before encoding, so it is
  // part of the sealed header.
  if (ethernet) wrapped->set_ethernet_frame();
  return encode_packet(*ctx.sender, settings, std::move(*wrapped));
}

}  // namespace

// Same steps as build_turn without the ethernet flag, taking the sender directly instead of a
// whole context.
base::Result<NetPacket> encode_turn(const OutboundSender& sender,
                                    const core::RuntimeSettings& settings,
                                    base::TransmissionBuffer packet, base::Ipv4 destination,
                                    const protocol::VirtualNetInfo& net) {
  auto wrapped = wrap(std::move(packet), MsgType::Turn, net.ip, destination);
  if (!wrapped) return wrapped;
  return encode_packet(sender, settings, std::move(*wrapped));
}

// Only the first entry that has the address and is online decides, and later entries are never
// read. Type 0 gives nothing, type 1 gives Ikev2Relay and any other value gives WireGuardRelay,
// each only when the settings allow that kind.
std::optional<MsgType> relay_msg_type_for(std::span<const ClientTypeEntry> clients,
                                          const core::RuntimeSettings& settings, base::Ipv4 addr) {
  for (const auto& c : clients) {
    if (c.ip != addr || !c.online) continue;
    if (c.client_type == 0) return std::nullopt;
    if (c.client_type == 1) {
      return settings.allow_ikev2 ? std::optional(MsgType::Ikev2Relay) : std::nullopt;
    }
    return settings.allow_wireguard ? std::optional(MsgType::WireGuardRelay) : std::nullopt;
  }
  return std::nullopt;
}

namespace {

const ServerPath* server_path(const OutboundContext& ctx) {
  return ctx.sender ? ctx.sender->servers.get() : nullptr;
}

}  // namespace

std::optional<MsgType> relay_type(const ServerPath* servers, const core::RuntimeSettings& s,
                                  base::Ipv4 addr) {
  if (!servers) return std::nullopt;
  // With both kinds disabled the answer is nothing anyway, so the client lookup is skipped.
  if (!s.allow_ikev2 && !s.allow_wireguard) return std::nullopt;
  auto client = servers->online_client(addr);
  if (!client) return std::nullopt;
  // The one client found is wrapped in a one-element span so the type rules stay in
  // relay_msg_type_for.
  return relay_msg_type_for(std::span(&*client, 1), s, addr);
}

boost::asio::awaitable<base::Result<void>> send_device_packet(const OutboundContext& ctx,
                                                              base::TransmissionBuffer packet,
                                                              protocol::VirtualNetInfo net) {
  auto ip = packet.as_slice();
  // Shorter than a minimum IPv4 header: dropped and reported as success.
  if (ip.size() < 20) co_return base::Result<void>{};
  base::Ipv4 destination = protocol::ipv4_destination(ip);
  // Length of the inner IP packet, taken before the buffer is moved; this is what the traffic
  // counter records.
  const size_t length = ip.size();

  base::Ipv4Net own(net.ip, net.prefix_len);
  if (!own.contains(destination)) {
    std::shared_ptr<const core::Routes> hold;
    auto node = context::node_for_subnet(route_list_of(ctx, hold), destination);
    // No node serves the destination: dropped with success.
    if (!node) co_return base::Result<void>{};
    // A network routed to the virtual gateway is served by the servers: a
    // sealed Turn to the gateway address would reach no one who can open it.
    if (net.gateway && *node == *net.gateway) {
      auto op = send_to_gateway(ctx, std::move(packet), net);
      co_return co_await std::move(op);
    }
    destination = *node;
  }

  // One settings snapshot serves the relay check, the encoding and the route plan, so all three
  // see the same settings.
  auto settings = ctx.settings->load();
  // An online IKEv2 or WireGuard client at the final address takes the unsealed relay path instead
  // of a Turn.
  if (relay_type(server_path(ctx), *settings, destination)) {
    auto op = send_relay_client_packet(ctx, std::move(packet), destination, net);
    co_return co_await std::move(op);
  }
  // The usual road, a server relay, completes without suspending.
  auto turn = build_turn(ctx, *settings, std::move(packet), destination, net);
  if (!turn) co_return std::unexpected(turn.error());
  auto plan = plan_route(*ctx.sender, *settings, destination, net, nullptr);
  // Only a full peer queue makes this return nothing. The packet is lent rather than moved, so it
  // is still intact and send_planned can retry before suspending in p2p_send.
  auto sent = send_without_wait(*ctx.sender, plan, *turn, destination);
  if (!sent) {
    auto op = send_planned(*ctx.sender, plan, std::move(*turn), destination);
    sent = co_await std::move(op);
  }
  // Counted only on success, against the node address rather than the inner destination.
  if (*sent && ctx.traffic) ctx.traffic->add(destination, length);
  co_return std::move(*sent);
}

boost::asio::awaitable<base::Result<void>> send_to_gateway(const OutboundContext& ctx,
                                                           base::TransmissionBuffer packet,
                                                           protocol::VirtualNetInfo net) {
  // The header is written with a zero destination before the gateway check; without a gateway the
  // packet is dropped with success.
  auto p = wrap(std::move(packet), MsgType::Turn, net.ip, base::Ipv4());
  if (!p) co_return std::unexpected(p.error());
  if (!net.gateway) co_return base::Result<void>{};
  p->set_destination(*net.gateway);
  // The packet never goes through encode: it leaves unsealed and uncompressed, with only the
  // server flag added.
  p->set_server_flag();
  auto servers = ctx.sender->servers->servers();
  auto entries = online_server_entries(servers);
  // No online server means no way to reach the gateway, so this is an error rather than a silent
  // drop.
  if (entries.empty()) {
    co_return base::fail(base::ErrorKind::Other, "not found default route");
  }
  // The ids keep the order online_server_entries returns, and the rtts are discarded.
  std::vector<uint32_t> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.first);
  co_return ctx.sender->servers->try_send_to_servers(ids, std::move(*p).into_buffer());
}

boost::asio::awaitable<base::Result<void>> send_relay_client_packet(const OutboundContext& ctx,
                                                                    base::TransmissionBuffer packet,
                                                                    base::Ipv4 client,
                                                                    protocol::VirtualNetInfo net) {
  auto settings = ctx.settings->load();
  // The client must still be an online relay client under the current settings; otherwise the
  // packet is dropped with success.
  auto type = relay_type(server_path(ctx), *settings, client);
  if (!type) co_return base::Result<void>{};
  auto ip = packet.as_slice();
  if (ip.size() < 20) co_return base::Result<void>{};
  size_t ihl = size_t(ip[0] & 0x0F);
  size_t total = read16(ip.data() + 2);
  // A header length below 5 words, a total length shorter than the header, or a buffer shorter
  // than the total is dropped. For example, a first byte of 0x45 gives ihl 5, so the total must be
  // at least 20.
  if (ihl < 5 || total < ihl * 4 || ip.size() < total) co_return base::Result<void>{};
  // Source and destination are read at their fixed IPv4 header offsets, 12 and 16.
  base::Ipv4 source = base::Ipv4::from_bytes(ip.data() + 12);
  base::Ipv4 destination = base::Ipv4::from_bytes(ip.data() + 16);
  static const std::vector<base::Ipv4Net> kNoSubnets;
  const auto& output = settings->output ? *settings->output : kNoSubnets;
  // The source must be this node's own address or lie inside one of the output subnets; any other
  // source is dropped.
  if (source != net.ip && !context::in_local_subnets(output, source))
    co_return base::Result<void>{};
  // A destination other than the client itself passes only when the input routes map it to that
  // same client.
  if (destination != client) {
    std::shared_ptr<const core::Routes> hold;
    auto node = context::node_for_subnet(route_list_of(ctx, hold), destination);
    if (node != client) co_return base::Result<void>{};
  }
  // Trims bytes past the IP total length: a 64-byte buffer with total 46 becomes 46 bytes before
  // the header is added.
  if (auto r = packet.set_len(total); !r) co_return r;
  auto p = wrap(std::move(packet), *type, net.ip, client);
  if (!p) co_return std::unexpected(p.error());
  // The header carries the client's relay message type and address; the payload is neither
  // compressed nor sealed.
  auto sent = ctx.sender->servers->send_via_server_route(client, std::move(*p).into_buffer());
  // Counted with the trimmed IP length against the client address.
  if (sent && ctx.traffic) ctx.traffic->add(client, total);
  co_return sent;
}

namespace {

boost::asio::awaitable<base::Result<void>> broadcast(const OutboundContext& ctx,
                                                     base::TransmissionBuffer packet,
                                                     protocol::VirtualNetInfo net, bool ethernet) {
  auto p = wrap(std::move(packet), MsgType::Broadcast, net.ip, base::Ipv4(0xFFFFFFFFu));
  if (!p) co_return std::unexpected(p.error());
  if (ethernet) p->set_ethernet_frame();
  auto settings = ctx.settings->load();
  auto encoded = encode_without_fec(*ctx.sender, *settings, std::move(*p));
  if (!encoded) co_return std::unexpected(encoded.error());
  // Both optional arguments are left empty.
  auto op = send_broadcast(*ctx.sender, encoded->data(), net, std::nullopt, std::nullopt);
  // The value send_broadcast produces is not read; once encoding has succeeded, this returns
  // success.
  co_await std::move(op);
  co_return base::Result<void>{};
}

}  // namespace

boost::asio::awaitable<base::Result<void>> send_ip_broadcast(const OutboundContext& ctx,
                                                             base::TransmissionBuffer packet,
                                                             protocol::VirtualNetInfo net) {
  auto op = broadcast(ctx, std::move(packet), net, false);
  co_return co_await std::move(op);
}

boost::asio::awaitable<base::Result<void>> send_device_broadcast(const OutboundContext& ctx,
                                                                 base::TransmissionBuffer frame,
                                                                 protocol::VirtualNetInfo net) {
  auto op = broadcast(ctx, std::move(frame), net, true);
  co_return co_await std::move(op);
}

bool node_has_path(const OutboundContext& ctx, base::Ipv4 node,
                   const protocol::VirtualNetInfo& net) {
  // Without a sender or settings there is no way to plan, so the answer is no path.
  if (!ctx.sender || !ctx.settings) return false;
  auto settings = ctx.settings->load();
  return plan_route(*ctx.sender, *settings, node, net, nullptr).path != PathKind::None;
}

boost::asio::awaitable<base::Result<void>> send_ip_packet(const OutboundContext& ctx,
                                                          base::TransmissionBuffer frame,
                                                          base::Ipv4 node,
                                                          protocol::VirtualNetInfo net) {
  // The frame length before the header is added is what the traffic counter records.
  const size_t length = frame.len();
  auto settings = ctx.settings->load();
  // The same encode-and-route steps as the server path of send_device_packet, with the ethernet
  // flag set and no subnet or relay-client checks.
  auto turn = build_turn(ctx, *settings, std::move(frame), node, net, true);
  if (!turn) co_return std::unexpected(turn.error());
  auto plan = plan_route(*ctx.sender, *settings, node, net, nullptr);
  auto sent = send_without_wait(*ctx.sender, plan, *turn, node);
  if (!sent) {
    auto op = send_planned(*ctx.sender, plan, std::move(*turn), node);
    sent = co_await std::move(op);
  }
  // Counted only on success, against the node.
  if (*sent && ctx.traffic) ctx.traffic->add(node, length);
  co_return std::move(*sent);
}

}  // namespace qel_core::tunnel_core::outbound
