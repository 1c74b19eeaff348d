/*
 * Serves port-mapping streams: serve_tcp and serve_udp ask choose_port_target for a target, then
 * either end the stream with success (mapping off, or another virtual-network address without a
 * device) or hand it on. TCP targets go to connect_nat_destination. UDP targets are resolved to
 * their first address, given a connected socket by open_udp_nat_socket and relayed by two legs
 * that run_relay_legs runs together, the first to end ending both. Both legs check relay_cancelled
 * on each turn instead of taking cancellation as an exception.
 */
#include "qel_core/nat/port_proxy.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "qel_core/context/text.h"
#include "qel_core/nat/udp_relay.h"
#include "qel_core/protocol/stream_handshake.h"
#include "quic/driver.h"

namespace qel_core::nat {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::nat::internal_nat");
  return log;
}

// Added only to invalid-host errors in serve_tcp; serve_udp passes every error on unchanged.
constexpr const char* kConnectContext = "error connecting to NAT destination";
// One datagram of the target, the largest a UDP socket can deliver.
constexpr size_t kDatagramBuffer = 65536;

// A name the resolver would read differently from the text (it stops at a
// NUL) or that no resolver takes.
bool unusable_host(std::string_view host) {
  // Compared as unsigned, so bytes from 0x80 up pass while a NUL, tab or DEL byte makes the host
  // unusable.
  for (const char c : host) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool inside(const protocol::VirtualNetInfo& net, base::Ipv4 addr) {
  const uint32_t mask = base::prefix_mask(net.prefix_len);
  return (addr.value() & mask) == (net.ip.value() & mask);
}

asio::awaitable<base::Result<udp::endpoint>> resolve_udp_target(const NatDestination& target) {
  auto addresses = co_await resolve_nat_destination(target);
  if (!addresses) co_return base::fail(std::move(addresses.error()));
  std::optional<udp::endpoint> first;
  // Only the front address is kept; an empty list leaves first unset and
  // resolve_udp_nat_destination decides the result.
  if (!addresses->empty()) first.emplace(addresses->front().address(), addresses->front().port());
  co_return resolve_udp_nat_destination(first);
}

// Frames from the peer, each one datagram to the target. The end of the
// peer's side ends the relay: nothing more can come that way.
asio::awaitable<RelayLeg> frames_to_target(quic::RecvStream& recv, udp::socket& socket) {
  // With exceptions off, cancellation shows up only through relay_cancelled at the top of each
  // turn.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<uint8_t> frame;
  for (;;) {
    if (co_await relay_cancelled()) co_return base::fail(base::ErrorKind::Closed, "relay stopped");
    auto got = co_await protocol::read_packet_frame(recv, frame);
    if (!got) co_return base::fail(std::move(got.error()));
    // A false result means the peer finished its side, which ends the relay successfully.
    if (!*got) co_return true;
    auto [ec, n] = co_await socket.async_send(asio::buffer(frame.data(), frame.size()),
                                              asio::as_tuple(asio::use_awaitable));
    // A transient error loses just that datagram and the loop goes on; the sent count is not
    // checked.
    if (ec && !transient_udp_error(ec)) co_return base::fail(base::Error::from_code(ec));
  }
}

// Datagrams of the target, each one frame to the peer; ends only on an error.
asio::awaitable<RelayLeg> target_to_frames(udp::socket& socket, quic::SendStream& send) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Allocated once for the whole relay; at 65536 bytes no datagram is truncated.
  std::vector<uint8_t> buf(kDatagramBuffer);
  for (;;) {
    if (co_await relay_cancelled()) co_return base::fail(base::ErrorKind::Closed, "relay stopped");
    auto [ec, n] =
        co_await socket.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (transient_udp_error(ec)) continue;
      co_return base::fail(base::Error::from_code(ec));
    }
    // Only the n received bytes are framed, so a zero-length datagram becomes an empty frame.
    auto written =
        co_await protocol::write_packet_frame(send, std::span<const uint8_t>(buf.data(), n));
    if (!written) co_return base::fail(std::move(written.error()));
  }
}

}  // namespace

base::Result<PortTarget> choose_port_target(bool allow_mapping, bool no_device,
                                            const std::optional<protocol::VirtualNetInfo>& net,
                                            std::string_view dst_host, uint16_t dst_port) {
  // Checked first, so with mapping off even an unusable host gives NotEnabled, not an error.
  if (!allow_mapping) return PortTarget{PortTarget::Kind::NotEnabled, {}};
  if (unusable_host(dst_host)) {
    return base::failf(base::ErrorKind::InvalidInput, "invalid destination host {}",
                       context::quoted(dst_host));
  }
  if (no_device) {
    // Only IPv4 literal text is examined; names fall through to the resolver text below.
    if (const auto addr = base::Ipv4::parse(dst_host)) {
      if (!net) return base::fail(base::ErrorKind::Other, "no network");
      if (*addr == net->ip) {
        return PortTarget{PortTarget::Kind::Connect,
                          base::SocketAddr(asio::ip::address_v4::loopback(), dst_port)};
      }
      if (inside(*net, *addr)) return PortTarget{PortTarget::Kind::InsideNetwork, {}};
    }
  }
  // Example: "db.local" and 5432 give "db.local:5432"; in device mode IPv4 literals end up here
  // too.
  return PortTarget{PortTarget::Kind::Connect, fmt::format("{}:{}", dst_host, dst_port)};
}

asio::awaitable<base::Result<void>> relay_udp_stream(quic::RecvStream& recv, quic::SendStream& send,
                                                     NatDestination target,
                                                     std::optional<uint32_t> index) {
  auto resolved = co_await resolve_udp_target(target);
  if (!resolved) co_return base::fail(std::move(resolved.error()));
  const auto ex = co_await asio::this_coro::executor;
  auto socket = open_udp_nat_socket(ex, *resolved, index);
  if (!socket) co_return base::fail(std::move(socket.error()));
  // Both directions on the task's strand (they share the socket); the first
  // to end ends both.
  co_return co_await run_relay_legs(frames_to_target(recv, *socket),
                                    target_to_frames(*socket, send), "udp relay failed");
}

asio::awaitable<base::Result<void>> PortProxyContext::serve_tcp(quic::RecvStream& recv,
                                                                quic::SendStream& send,
                                                                std::string dst_host,
                                                                uint16_t dst_port) const {
  // An empty function counts as mapping off.
  const bool allowed = mapping_allowed && mapping_allowed();
  auto target = choose_port_target(
      allowed, no_device, no_device && net_info ? net_info() : std::nullopt, dst_host, dst_port);
  if (!target) {
    // Only an unusable host gets the connect context; "no network" passes unchanged.
    if (target.error().kind() == base::ErrorKind::InvalidInput) {
      co_return base::fail(std::move(target.error()).context(kConnectContext));
    }
    co_return base::fail(std::move(target.error()));
  }
  if (target->kind == PortTarget::Kind::NotEnabled) {
    SPDLOG_LOGGER_DEBUG(logger(), "port mapping not enabled");
    co_return base::Result<void>{};
  }
  if (target->kind == PortTarget::Kind::InsideNetwork) co_return base::Result<void>{};
  // The copy's own value is dropped; only its error reaches the stream result.
  auto copied = co_await connect_nat_destination(recv, send, std::move(target->destination),
                                                 outbound_if_index);
  if (!copied) co_return base::fail(std::move(copied.error()));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> PortProxyContext::serve_udp(quic::RecvStream& recv,
                                                                quic::SendStream& send,
                                                                std::string dst_host,
                                                                uint16_t dst_port) const {
  const bool allowed = mapping_allowed && mapping_allowed();
  auto target = choose_port_target(
      allowed, no_device, no_device && net_info ? net_info() : std::nullopt, dst_host, dst_port);
  if (!target) co_return base::fail(std::move(target.error()));
  if (target->kind == PortTarget::Kind::NotEnabled) {
    SPDLOG_LOGGER_DEBUG(logger(), "port mapping not enabled");
    co_return base::Result<void>{};
  }
  if (target->kind == PortTarget::Kind::InsideNetwork) co_return base::Result<void>{};
  co_return co_await relay_udp_stream(recv, send, std::move(target->destination),
                                      outbound_if_index);
}

}  // namespace qel_core::nat
