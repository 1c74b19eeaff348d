// A peer's IP flow: an Ip handshake naming protocol, source and destination,
// then one frame per transport payload, each delivered in order before the
// next is read (so a slow delivery slows the sender through QUIC's flow
// control). The delivery is chosen once per stream.

#include <vector>

#include "netstack/stack.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_decisions.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_logs.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_service.h"
#include "qel_core/nat/internal_nat.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> receive_ip_flow(const FlowContext& ctx, quic::RecvStream recv) {
  auto hs = co_await protocol::recv_proxy_handshake(recv, ctx.handshake);
  if (!hs) co_return base::fail(std::move(hs.error()));
  if (!hs->has_ip()) co_return base::Result<void>{};

  const auto& ip = hs->ip();
  const auto proto = uint8_t(ip.ip_next_header_protocol() & 0xFF);
  const base::Ipv4 src(ip.src_ip());
  base::Ipv4 dst(ip.dst_ip());
  if (ctx.settings) {
    const auto mappings = ctx.settings->load()->subnet_mapping;
    if (mappings) dst = context::SubnetMapping::forward(*mappings, dst).value_or(dst);
  }
  SPDLOG_LOGGER_DEBUG(server_log(), "recv IP({}) packet {}->{}", ip_protocol_name(proto),
                      src.to_string(), dst.to_string());

  const ServingScope scope{ctx.nat != nullptr, ctx.nat && ctx.nat->allows(dst),
                           ctx.nat && ctx.nat->no_device(), ctx.raw.has_value()};
  const FlowDelivery delivery = flow_delivery(scope);
  if (delivery == FlowDelivery::Close) co_return base::Result<void>{};

  std::vector<uint8_t> payload;
  for (;;) {
    auto frame = co_await protocol::read_packet_frame(recv, payload);
    if (!frame) co_return base::fail(std::move(frame.error()));
    if (!*frame) {
      SPDLOG_LOGGER_DEBUG(server_log(), "IP({}) flow {}->{} finished", ip_protocol_name(proto),
                          src.to_string(), dst.to_string());
      co_return base::Result<void>{};
    }
    const std::span<const uint8_t> bytes(payload.data(), **frame);
    base::Result<void> delivered;
    if (delivery == FlowDelivery::Nat) {
      delivered = co_await ctx.nat->stack()->input().deliver_transport(proto, src, dst, bytes);
    } else {
      delivered = co_await ctx.raw->send(bytes, proto, src, dst);
    }
    if (!delivered) co_return base::fail(std::move(delivered.error()));
  }
}

}  // namespace qel_core::enhanced_tunnel::quic_over
