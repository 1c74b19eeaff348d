#include "qel_core/enhanced_tunnel/outbound/enhanced_outbound.h"

#include <vector>

#include "base/log.h"
#include "qel_core/enhanced_tunnel/outbound/classify.h"
#include "qel_core/ethernet/arp.h"
#include "qel_core/nat/subnet_mapping.h"
#include "qel_core/nat/subnet_packet.h"
#include "qel_core/tunnel_core/outbound/device_send.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel_core::enhanced_tunnel::outbound {

namespace asio = boost::asio;
namespace send = tunnel_core::outbound;

namespace {

const base::log::Logger& log() {
  static const auto l = base::log::get("qel_core::enhanced_tunnel::outbound");
  return l;
}

// The relay-client test of one packet: reads the client list only when a
// client kind is allowed at all.
RelayClientTest relay_test(const EnhancedOutboundState& st, const core::RuntimeSettings& settings) {
  if (!settings.allow_ikev2 && !settings.allow_wireguard) return {};
  return [&st, &settings](base::Ipv4 a) {
    if (!st.send.sender || !st.send.sender->servers) return false;
    auto clients = st.send.sender->servers->client_types();
    return send::relay_msg_type_for(clients, settings, a).has_value();
  };
}

// The packets of one unicast send: the reverse subnet mapping runs here,
// once, before the diversion and the send.
base::Result<std::vector<base::TransmissionBuffer>> unicast_list(
    const EnhancedOutboundState& st, const core::RuntimeSettings& settings,
    const protocol::VirtualNetInfo& net, const IpDecision& d, base::TransmissionBuffer packet) {
  std::vector<base::TransmissionBuffer> out;
  const base::Ipv4Net own(net.ip, net.prefix_len);
  if (own.contains(d.destination) && settings.subnet_mapping && st.send.fragments) {
    if (auto mapped = nat::SubnetMapping::reverse(*settings.subnet_mapping, d.source)) {
      return nat::subnet_mapping_rewrite(*st.send.fragments, d.destination, std::move(packet), 0,
                                         d.source, *mapped);
    }
  }
  out.push_back(std::move(packet));
  return out;
}

}  // namespace

asio::awaitable<base::Result<void>> EnhancedOutbound::process(base::TransmissionBuffer packet) {
  const auto st = slot_->load();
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
  const FrameDecision d = switch_frame(frame.as_slice(), net, settings->no_broadcast,
                                       relay_test(*st, *settings), *st->macs);
  switch (d.route) {
    case FrameRoute::ArpReply:
      co_return ethernet::build_arp_reply(frame.as_slice(), d.target);
    case FrameRoute::RelayClient: {
      if (!ethernet::strip_ethernet_ipv4(frame)) co_return Out{};
      auto op = send::send_relay_client_packet(st->send, std::move(frame), d.target, *net);
      auto r = co_await std::move(op);
      if (!r) co_return base::fail(std::move(r.error()));
      co_return Out{};
    }
    case FrameRoute::Drop:
    case FrameRoute::GatewayFrame:
    case FrameRoute::Flood:
    case FrameRoute::ToNode:
      // Frames travel between nodes only once the forwarding core sends
      // ethernet-flagged packets; until then they stay local.
      SPDLOG_LOGGER_DEBUG(log(), "frame not forwarded (route {})", static_cast<int>(d.route));
      co_return Out{};
  }
  co_return Out{};
}

std::shared_ptr<tun::OutboundHandler> make_enhanced_outbound(
    std::shared_ptr<core::VirtualNetSlot> virtual_net, tunnel_core::outbound::OutboundContext send,
    std::shared_ptr<quic_over::IpStackView> stack) {
  auto st = std::make_shared<EnhancedOutboundState>();
  st->virtual_net = std::move(virtual_net);
  st->send = std::move(send);
  st->stack = std::move(stack);
  st->macs = std::make_shared<ethernet::MacTable>();
  auto slot =
      std::make_shared<EnhancedOutboundSlot>(std::shared_ptr<const EnhancedOutboundState>(st));
  return std::make_shared<EnhancedOutbound>(std::move(slot));
}

}  // namespace qel_core::enhanced_tunnel::outbound
