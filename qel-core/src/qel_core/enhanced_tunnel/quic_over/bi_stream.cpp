// A peer's bidirectional stream: its handshake, then the TCP connection it
// carries joined to a host connection (internal NAT) or to a connection on
// the tunnel's stack, or the port-proxy context for the port kinds.

#include <boost/asio/ip/address_v4.hpp>

#include "netstack/stack.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_decisions.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_logs.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_service.h"
#include "qel_core/nat/internal_nat.h"
#include "qel_core/nat/port_proxy.h"
#include "qel_core/nat/tcp_nat.h"
#include "qel_core/utils/quic_stream_io.h"
#include "qel_core/utils/stream_copy.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace asio = boost::asio;

namespace {

// Code of the reset that tells the peer its connection failed here.
constexpr uint64_t kStreamFailed = 1;

core::SharedList<context::SubnetMapping> mappings_of(const FlowContext& ctx) {
  if (!ctx.settings) return nullptr;
  return ctx.settings->load()->subnet_mapping;
}

// The internal NAT's share of a Tcp stream: without a device the node's own
// address is this host's loopback and the rest of the virtual network is
// refused.
asio::awaitable<base::Result<void>> serve_nat_tcp(const nat::InternalNat& nat,
                                                  quic::RecvStream& recv, quic::SendStream& send,
                                                  base::SocketAddr dst) {
  if (nat.no_device()) {
    const auto net = nat.net_info();
    if (!net) co_return base::fail(base::ErrorKind::Other, "no network");
    const base::Ipv4 ip(dst.address().to_v4().to_uint());
    if (ip == net->ip) {
      dst = base::SocketAddr(asio::ip::address_v4::loopback(), dst.port());
    } else if (base::Ipv4Net(net->ip, net->prefix_len).contains(ip)) {
      co_return base::Result<void>{};
    }
  }
  auto copied = co_await nat::connect_nat_destination(recv, send, dst, nat.outbound_index());
  if (!copied) co_return base::fail(std::move(copied.error()));
  co_return base::Result<void>{};
}

// The stack's share: a connection from the peer application's own address
// to the destination, whose packets reach this node's device; the two are
// spliced with the FIN carried across until both directions are done.
asio::awaitable<base::Result<void>> serve_stack_tcp(const FlowContext& ctx, quic::RecvStream& recv,
                                                    quic::SendStream& send, const TcpEnds& ends) {
  auto conn = co_await ctx.stack->connect_tcp(ends.source, ends.destination);
  if (!conn) co_return base::fail(std::move(conn.error()));
  utils::StackTcpStream inner(*conn);
  utils::QuicStreamIo outer(recv, send);
  auto copied = co_await utils::copy_bidirectional(inner, outer, ctx.copy_chunk);
  SPDLOG_LOGGER_DEBUG(server_log(), "accept close TCP stream {}->{}", ends.source,
                      ends.destination);
  if (!copied) {
    conn->abort();
    send.reset(kStreamFailed);
    co_return base::fail(std::move(copied.error()));
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> serve_tcp(const FlowContext& ctx,
                                              const qel::client::TcpProxyHandshake& tcp,
                                              quic::RecvStream& recv, quic::SendStream& send) {
  const auto mappings = mappings_of(ctx);
  auto ends = tcp_stream_ends(tcp, mappings ? std::span<const context::SubnetMapping>(*mappings)
                                            : std::span<const context::SubnetMapping>());
  if (!ends) co_return base::fail(std::move(ends.error()));
  SPDLOG_LOGGER_DEBUG(server_log(), "accept TCP stream {}->{}", ends->source, ends->destination);
  const base::Ipv4 dst_ip(ends->destination.address().to_v4().to_uint());
  ServingScope scope{ctx.nat != nullptr, ctx.nat && ctx.nat->allows(dst_ip),
                     ctx.nat && ctx.nat->no_device(), ctx.stack != nullptr};
  switch (tcp_stream_path(scope)) {
    case TcpPath::Nat:
      co_return co_await serve_nat_tcp(*ctx.nat, recv, send, ends->destination);
    case TcpPath::Stack:
      co_return co_await serve_stack_tcp(ctx, recv, send, *ends);
    case TcpPath::Close:
      break;
  }
  co_return base::Result<void>{};
}

}  // namespace

asio::awaitable<base::Result<void>> proxy_bi_stream(const FlowContext& ctx, quic::SendStream send,
                                                    quic::RecvStream recv) {
  auto hs = co_await protocol::recv_proxy_handshake(recv, ctx.handshake);
  if (!hs) co_return base::fail(std::move(hs.error()));
  using Kind = qel::client::QuicProxyHandshake::HandshakeCase;
  switch (hs->handshake_case()) {
    case Kind::kTcp:
      co_return co_await serve_tcp(ctx, hs->tcp(), recv, send);
    case Kind::kTcpPort:
      if (!ctx.ports) break;
      co_return co_await ctx.ports->serve_tcp(recv, send, hs->tcp_port().dst_host(),
                                              uint16_t(hs->tcp_port().dst_port()));
    case Kind::kUdpPort:
      if (!ctx.ports) break;
      co_return co_await ctx.ports->serve_udp(recv, send, hs->udp_port().dst_host(),
                                              uint16_t(hs->udp_port().dst_port()));
    default:
      break;
  }
  co_return base::Result<void>{};
}

asio::awaitable<void> FlowService::serve_bi(quic::SendStream send, quic::RecvStream recv,
                                            base::SocketAddr /*remote*/) {
  auto done = co_await proxy_bi_stream(ctx_, std::move(send), std::move(recv));
  if (!done) SPDLOG_LOGGER_ERROR(server_log(), "quic_stream_bi_handle: {}", done.error());
}

asio::awaitable<void> FlowService::serve_uni(quic::RecvStream recv, base::SocketAddr /*remote*/) {
  auto done = co_await receive_ip_flow(ctx_, std::move(recv));
  if (!done) SPDLOG_LOGGER_ERROR(server_log(), "quic_stream_uni_handle: {}", done.error());
}

}  // namespace qel_core::enhanced_tunnel::quic_over
