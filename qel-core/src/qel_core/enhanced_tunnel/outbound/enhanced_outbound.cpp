/*
 * Carries out the routes for packets read from the device, in tun mode (`process`) and tap mode
 * (`process_ethernet`). Each call loads the current EnhancedOutboundState snapshot from the slot,
 * reads the virtual network and the settings, asks classify_ip or switch_frame for a decision, and
 * sends through the tunnel_core outbound functions. Unicast traffic first passes the reverse
 * subnet mapping and can be diverted to the enhanced tunnel's IP stack. attach_stack publishes a
 * changed copy of the state, make_enhanced_outbound builds the first one, and make_batch hands the
 * same slot to an OutboundFlow.
 */
#include "qel_core/enhanced_tunnel/outbound/enhanced_outbound.h"

#include <vector>

#include "qel_core/context/subnet_lookup.h"
#include "qel_core/context/subnet_mapping.h"
#include "qel_core/enhanced_tunnel/outbound/classify.h"
#include "qel_core/enhanced_tunnel/outbound/flow.h"
#include "qel_core/ethernet/arp.h"
#include "qel_core/nat/subnet_packet.h"
#include "qel_core/tunnel_core/outbound/device_send.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel_core::enhanced_tunnel::outbound {

namespace asio = boost::asio;
namespace send = tunnel_core::outbound;

namespace {

// The relay-client test of one packet: reads the client list only when a
// client kind is allowed at all.
RelayClientTest relay_test(const EnhancedOutboundState& st, const core::RuntimeSettings& settings) {
  // An empty function tells the callers to skip the test. The lambda holds references, so it is
  // valid only while `st` and `settings` live, which holds for the single call that builds it.
  if (!settings.allow_ikev2 && !settings.allow_wireguard) return {};
  return [&st, &settings](base::Ipv4 a) {
    // Without a sender there is no server list, so no address counts as a relay client.
    if (!st.send.sender) return false;
    return send::relay_type(st.send.sender->servers.get(), settings, a).has_value();
  };
}

// The packets of one unicast send: the reverse subnet mapping runs here,
// once, before the diversion and the send.
base::Result<std::vector<base::TransmissionBuffer>> unicast_list(
    const EnhancedOutboundState& st, const core::RuntimeSettings& settings,
    const protocol::VirtualNetInfo& net, const IpDecision& d, base::TransmissionBuffer packet) {
  std::vector<base::TransmissionBuffer> out;
  const base::Ipv4Net own(net.ip, net.prefix_len);
  // Only destinations inside the own network are mapped, and the mapping is looked up by the
  // packet's source. The rewrite starts at offset 0 because the packet has no ethernet header, and
  // it can return several packets.
  if (own.contains(d.destination) && settings.subnet_mapping && st.send.fragments) {
    if (auto mapped = context::SubnetMapping::reverse(*settings.subnet_mapping, d.source)) {
      return nat::subnet_mapping_rewrite(*st.send.fragments, d.destination, std::move(packet), 0,
                                         d.source, *mapped);
    }
  }
  out.push_back(std::move(packet));
  return out;
}

// An IPv4 frame's packet to an IKEv2 or WireGuard client, without the
// ethernet header.
asio::awaitable<base::Result<void>> relay_frame(const EnhancedOutboundState& st,
                                                base::TransmissionBuffer frame, base::Ipv4 client,
                                                protocol::VirtualNetInfo net) {
  // A frame that cannot be stripped to IPv4 is dropped as a success.
  if (!ethernet::strip_ethernet_ipv4(frame)) co_return base::Result<void>{};
  auto op = send::send_relay_client_packet(st.send, std::move(frame), client, net);
  co_return co_await std::move(op);
}

// An IPv4 frame for the gateway's MAC: routed by its IPv4 content, the frame
// kept whole on the way to a node.
asio::awaitable<base::Result<void>> send_ethernet_ip_frame(const EnhancedOutboundState& st,
                                                           const core::RuntimeSettings& settings,
                                                           base::TransmissionBuffer frame,
                                                           const ethernet::EthernetFrame& header,
                                                           protocol::VirtualNetInfo net) {
  const size_t offset = header.payload_offset;
  auto ip = frame.as_slice().subspan(offset);
  if (ip.size() < 20) co_return base::Result<void>{};
  const base::Ipv4 src = base::Ipv4::from_bytes(&ip[12]);
  base::Ipv4 dst = base::Ipv4::from_bytes(&ip[16]);
  if (dst.is_unspecified() || dst == src) co_return base::Result<void>{};
  // The relay test runs on the original destination here, and again below once a destination
  // outside the network has been replaced by its node.
  const auto relay = relay_test(st, settings);
  if (relay && relay(dst)) {
    auto op = relay_frame(st, std::move(frame), dst, net);
    co_return co_await std::move(op);
  }
  if (net.gateway && dst == *net.gateway) {
    // The gateway takes plain IPv4, so the ethernet header is removed first.
    if (!ethernet::strip_ethernet_ipv4(frame)) co_return base::Result<void>{};
    auto op = send::send_to_gateway(st.send, std::move(frame), net);
    co_return co_await std::move(op);
  }
  if (is_broadcast_destination(dst, net)) {
    if (settings.no_broadcast) co_return base::Result<void>{};
    // A broadcast frame is sent whole to every node.
    auto op = send::send_device_broadcast(st.send, std::move(frame), net);
    co_return co_await std::move(op);
  }
  const base::Ipv4Net own(net.ip, net.prefix_len);
  const bool inside = own.contains(dst);
  if (!inside) {
    std::shared_ptr<const core::Routes> routes;
    if (st.send.routes) routes = st.send.routes->load();
    if (!routes) co_return base::Result<void>{};
    auto node = context::node_for_subnet(*routes, dst);
    if (!node) co_return base::Result<void>{};
    dst = *node;
  }
  if (relay && relay(dst)) {
    auto op = relay_frame(st, std::move(frame), dst, net);
    co_return co_await std::move(op);
  }
  std::vector<base::TransmissionBuffer> frames;
  std::optional<base::Ipv4> mapped;
  if (inside && settings.subnet_mapping && st.send.fragments) {
    mapped = context::SubnetMapping::reverse(*settings.subnet_mapping, src);
  }
  if (mapped) {
    // The offset makes the rewrite skip the ethernet header, so the frames stay whole.
    auto rewritten = nat::subnet_mapping_rewrite(*st.send.fragments, dst, std::move(frame), offset,
                                                 src, *mapped);
    if (!rewritten) co_return base::Result<void>{};
    frames = std::move(*rewritten);
  } else {
    frames.push_back(std::move(frame));
  }
  // The frames are sent in order; the first failure ends the call.
  for (auto& f : frames) {
    auto op = send::send_ip_packet(st.send, std::move(f), dst, net);
    if (auto r = co_await std::move(op); !r) co_return r;
  }
  co_return base::Result<void>{};
}

}  // namespace

std::unique_ptr<tun::OutboundBatch> EnhancedOutbound::make_batch(const asio::any_io_executor& ex) {
  // shared_from_this requires that the handler is owned by a shared_ptr, as make_enhanced_outbound
  // arranges; the flow shares the same state slot.
  return std::make_unique<OutboundFlow>(shared_from_this(), slot_, ex);
}

asio::awaitable<base::Result<void>> EnhancedOutbound::process(base::TransmissionBuffer packet) {
  const auto st = slot_->load();
  // Without state, virtual network or settings, the packet is dropped as a success.
  if (!st || !st->virtual_net || !st->send.settings) co_return base::Result<void>{};
  const auto net = st->virtual_net->get();
  const auto settings = st->send.settings->load();
  const IpDecision d =
      classify_ip(packet.as_slice(), net, settings->no_broadcast, relay_test(*st, *settings));
  switch (d.route) {
    case IpRoute::Drop:
      co_return base::Result<void>{};
    case IpRoute::Gateway: {
      auto op = send::send_to_gateway(st->send, std::move(packet), *net);
      co_return co_await std::move(op);
    }
    case IpRoute::RelayClient: {
      auto op = send::send_relay_client_packet(st->send, std::move(packet), d.destination, *net);
      co_return co_await std::move(op);
    }
    case IpRoute::Broadcast: {
      auto op = send::send_ip_broadcast(st->send, std::move(packet), *net);
      co_return co_await std::move(op);
    }
    case IpRoute::Unicast:
      break;
  }
  auto list = unicast_list(*st, *settings, *net, d, std::move(packet));
  if (!list) co_return base::Result<void>{};  // the mapping refused it: dropped
  for (auto& p : *list) {
    // Each packet of the list may be taken by the IP stack; a taken packet is not sent to the
    // device path.
    auto divert = quic_over::try_divert_to_ip_stack(st->stack.get(), *st->send.settings, p);
    if (co_await std::move(divert)) continue;
    auto op = send::send_device_packet(st->send, std::move(p), *net);
    auto r = co_await std::move(op);
    if (!r) co_return r;
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<std::optional<base::TransmissionBuffer>>>
EnhancedOutbound::process_ethernet(base::TransmissionBuffer frame) {
  using Out = std::optional<base::TransmissionBuffer>;
  const auto st = slot_->load();
  if (!st || !st->virtual_net || !st->send.settings || !st->macs) co_return Out{};
  const auto net = st->virtual_net->get();
  const auto settings = st->send.settings->load();
  // A tap node never diverts its own connections, but a connection a peer
  // opened on this node's stack is answered by the local application
  // through the device: those frames belong to the stack, not to a node.
  if (st->stack && frame_for_stack(frame.as_slice(), *st->stack)) {
    if (!ethernet::strip_ethernet_ipv4(frame)) co_return Out{};
    auto op = st->stack->input(std::move(frame));
    (void)co_await std::move(op);  // the stack's own failures do not concern the sender
    co_return Out{};
  }
  const FrameDecision d = switch_frame(frame.as_slice(), net, settings->no_broadcast,
                                       relay_test(*st, *settings), *st->macs);
  switch (d.route) {
    case FrameRoute::ArpReply:
      // The ARP reply is returned to the caller rather than sent through the tunnel.
      co_return ethernet::build_arp_reply(frame.as_slice(), d.target);
    case FrameRoute::RelayClient: {
      if (!ethernet::strip_ethernet_ipv4(frame)) co_return Out{};
      auto op = send::send_relay_client_packet(st->send, std::move(frame), d.target, *net);
      auto r = co_await std::move(op);
      // The error is carried over into this coroutine's result type.
      if (!r) co_return base::fail(std::move(r.error()));
      co_return Out{};
    }
    case FrameRoute::Drop:
      co_return Out{};
    case FrameRoute::GatewayFrame: {
      auto op = send_ethernet_ip_frame(*st, *settings, std::move(frame), d.header, *net);
      auto r = co_await std::move(op);
      if (!r) co_return base::fail(std::move(r.error()));
      co_return Out{};
    }
    case FrameRoute::ToNode:
      // The frame goes whole to the node only if some path reaches it.
      if (send::node_has_path(st->send, d.target, *net)) {
        auto op = send::send_ip_packet(st->send, std::move(frame), d.target, *net);
        auto r = co_await std::move(op);
        if (!r) co_return base::fail(std::move(r.error()));
        co_return Out{};
      }
      // Nothing reaches that node: its MACs are stale, everybody hears the
      // frame until its owner shows up again.
      st->macs->remove_entries_for_ip(d.target);
      [[fallthrough]];
    case FrameRoute::Flood: {
      auto op = send::send_device_broadcast(st->send, std::move(frame), *net);
      auto r = co_await std::move(op);
      if (!r) co_return base::fail(std::move(r.error()));
      co_return Out{};
    }
  }
  co_return Out{};
}

void EnhancedOutbound::attach_stack(std::shared_ptr<quic_over::IpStackView> stack) {
  const auto current = slot_->load();
  // Copy on write: the current state, or a default one, is copied, the stack replaced and the copy
  // stored, so calls that already hold the old snapshot keep the old stack.
  auto next = std::make_shared<EnhancedOutboundState>(current ? *current : EnhancedOutboundState{});
  next->stack = std::move(stack);
  slot_->store(std::move(next));
}

std::shared_ptr<tun::OutboundHandler> make_enhanced_outbound(
    std::shared_ptr<core::VirtualNetSlot> virtual_net, tunnel_core::outbound::OutboundContext send,
    std::shared_ptr<quic_over::IpStackView> stack, std::shared_ptr<ethernet::MacTable> macs) {
  auto st = std::make_shared<EnhancedOutboundState>();
  st->virtual_net = std::move(virtual_net);
  st->send = std::move(send);
  st->stack = std::move(stack);
  // Without a given table, the handler gets a fresh empty one of its own.
  st->macs = macs ? std::move(macs) : std::make_shared<ethernet::MacTable>();
  auto slot =
      std::make_shared<EnhancedOutboundSlot>(std::shared_ptr<const EnhancedOutboundState>(st));
  return std::make_shared<EnhancedOutbound>(std::move(slot));
}

}  // namespace qel_core::enhanced_tunnel::outbound
