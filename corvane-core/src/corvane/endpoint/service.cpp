/*
 * Brings up the listening side of a network instance. start binds the main UDP sockets and hands
 * them, with the incoming-tunnel sender, to a new EndpointPool. It then opens the TCP listeners
 * and spawns one accept loop for each. Ports are paired where possible: the IPv4 UDP socket tries
 * the ephemeral IPv6 port, a zero TCP port first tries the UDP port, and IPv4 and IPv6 listeners
 * are rebound until they share a number. Each loop holds a descriptor lease from the pool and
 * exits on the pool's shutdown token.
 */
#include "corvane/endpoint/service.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/deadline.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/log.h"
#include "corvane/socket/socket.h"
#include "platform/socket_options.h"

namespace corvane::endpoint {

namespace asio = boost::asio;
using base::SocketAddr;

namespace {

const base::log::Logger& service_log() {
  static const auto log = base::log::get("corvane_core::endpoint::service");
  return log;
}

// Rounds of rebinding allowed when pairing IPv4 with IPv6 on one port. Once they run out, the code
// accepts unpaired ports or IPv4 only.
constexpr int kPairingAttempts = 20;

// The accept loop holding a descriptor lease of the pool until it has closed
// its listener (the loop closes it itself when the pool stops).
asio::awaitable<void> leased_accept_loop(std::shared_ptr<void> lease,
                                         asio::ip::tcp::acceptor listener,
                                         std::optional<uint32_t> interface_index,
                                         base::async::StopToken shutdown,
                                         std::shared_ptr<EndpointPool> pool,
                                         ServiceTimings timings) {
  co_await tcp_accept_loop(std::move(listener), interface_index, std::move(shutdown),
                           std::move(pool), timings);
  // Released only after the loop has closed its listener, so the lease covers the descriptor's
  // whole life.
  lease.reset();
}

// Reads the port the kernel actually chose for a port-0 bind. The pairing code binds the other
// family on that number.
template <class Socket>
base::Result<uint16_t> local_port(const Socket& s) {
  boost::system::error_code ec;
  auto l = s.local_endpoint(ec);
  if (ec) return base::fail(base::Error::from_code(ec));
  return l.port();
}

std::optional<SocketAddr> listener_addr(const asio::ip::tcp::acceptor& a) {
  boost::system::error_code ec;
  auto l = a.local_endpoint(ec);
  if (ec) return std::nullopt;
  return base::to_socket_addr(l);
}

}  // namespace

base::Result<asio::ip::udp::socket> EndpointService::bind_extra_udp(
    const asio::any_io_executor& ex, const SocketAddr& bind,
    std::optional<uint32_t> interface_index) {
  if (interface_index) return socket::create_main_udp_socket(ex, bind, interface_index);
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(bind.protocol(), ec);
  if (!ec) s.bind(bind, ec);
  if (ec) return base::fail(base::Error::from_code(ec));
  return s;
}

// Closing the pool fires the shutdown token that every spawned accept loop waits on.
EndpointService::~EndpointService() {
  if (pool) pool->close();
}

asio::awaitable<base::Result<std::unique_ptr<EndpointService>>> EndpointService::start(
    socket::Config config, ServiceTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  auto [incoming_tx, incoming_rx] = base::async::channel<Tunnel>(kTunnelIncomingCapacity);
  auto codec = config.codec_factory ? config.codec_factory : codec::default_factory();

  const uint16_t P = config.udp_port.value_or(0);
  const auto A4 = config.bind_ipv4.value_or(asio::ip::address_v4::any());
  const auto A6 = config.bind_ipv6.value_or(asio::ip::address_v6::any());
  const auto ifx = config.interface_index;
  std::optional<asio::ip::udp::socket> v4, v6;

  // There are three cases. With IPv6 off, only IPv4 is bound, on P. With a fixed P, both families
  // bind on it. With P = 0, an ephemeral IPv6 port comes first and IPv4 tries to match it.
  if (!config.enable_ipv6) {
    auto s = bind_extra_udp(ex, SocketAddr(A4, P), ifx);
    if (!s) co_return base::fail(s.error());
    v4.emplace(std::move(*s));
  } else if (P != 0) {
    auto s4 = bind_extra_udp(ex, SocketAddr(A4, P), ifx);
    if (!s4) co_return base::fail(s4.error());
    v4.emplace(std::move(*s4));
    auto s6 = socket::create_main_udp_socket(ex, SocketAddr(A6, P), ifx);
    if (s6) {
      v6.emplace(std::move(*s6));
    } else if (config.bind_ipv6) {
      co_return base::fail(s6.error());
    } else {
      SPDLOG_LOGGER_WARN(service_log(),
                         "IPv6 main socket unavailable, falling back to IPv4 only: {}", s6.error());
    }
  } else {
    auto s6 = socket::create_main_udp_socket(ex, SocketAddr(A6, 0), ifx);
    if (!s6) {
      if (config.bind_ipv6) co_return base::fail(s6.error());
      SPDLOG_LOGGER_WARN(service_log(), "IPv6 main socket unavailable, using IPv4 only: {}",
                         s6.error());
      auto s4 = bind_extra_udp(ex, SocketAddr(A4, 0), ifx);
      if (!s4) co_return base::fail(s4.error());
      v4.emplace(std::move(*s4));
    } else {
      v6.emplace(std::move(*s6));
      // The IPv6 socket is v6-only, so its port number is normally free for IPv4 too.
      for (int attempt = 0; attempt < kPairingAttempts && !v4; ++attempt) {
        auto q = local_port(*v6);
        if (!q) co_return base::fail(q.error());
        if (auto s4 = bind_extra_udp(ex, SocketAddr(A4, *q), ifx)) {
          v4.emplace(std::move(*s4));
          break;
        }
        v6.reset();
        auto again = socket::create_main_udp_socket(ex, SocketAddr(A6, 0), ifx);
        if (!again) co_return base::fail(again.error());
        v6.emplace(std::move(*again));
      }
      if (!v4) {
        auto s4 = bind_extra_udp(ex, SocketAddr(A4, 0), ifx);
        if (!s4) co_return base::fail(s4.error());
        v4.emplace(std::move(*s4));
      }
    }
  }

  boost::system::error_code lec;
  const auto v4_local = v4->local_endpoint(lec);
  if (lec) co_return base::fail(base::Error::from_code(lec));
  // U becomes the first TCP port to try when tcp_port is 0.
  const uint16_t U = v4_local.port();
  // The constructor is private, hence new rather than make_unique.
  std::unique_ptr<EndpointService> svc(new EndpointService(std::move(incoming_rx)));
  svc->udp_v4_local_addr = v4_local;
  if (v6) {
    boost::system::error_code ec;
    auto l = v6->local_endpoint(ec);
    if (!ec) svc->ipv6_udp_local_addr = l;
  }

  EndpointPool::Parts parts{std::move(*v4),
                            std::move(v6),
                            std::move(incoming_tx),
                            codec,
                            config.udp_recv_buffer_size,
                            config.udp_socket_buffer_bytes,
                            config.receive_drops};
  auto pool = EndpointPool::create(ex, std::move(parts));
  // From here on a failure must close the pool so that its tasks end.
  svc->pool = pool;
  // Every early return from here on destroys svc, and its destructor performs that close.
  if (auto r = pool->register_udp_sockets(); !r) co_return base::fail(std::move(r.error()));

  std::optional<asio::ip::tcp::acceptor> l4, l6;
  if (config.tcp_port) {
    const uint16_t T = *config.tcp_port;
    // T = 0 follows the UDP port: UDP 40001 gives TCP 40001 first, with an ephemeral port used
    // only on a port conflict. A nonzero T is used as given.
    auto a4 = socket::create_tcp_listener_v4(ex, A4, ifx, T != 0 ? T : U);
    if (!a4) {
      if (T == 0 && socket::is_port_conflict(a4.error())) {
        a4 = socket::create_tcp_listener_v4(ex, A4, ifx, 0);
      }
      if (!a4) co_return base::fail(a4.error());
    }
    l4.emplace(std::move(*a4));
    if (config.enable_ipv6) {
      auto port4 = local_port(*l4);
      if (!port4) co_return base::fail(port4.error());
      auto a6 = socket::create_tcp_listener_v6(ex, A6, ifx, *port4);
      if (a6) {
        l6.emplace(std::move(*a6));
      } else if (T != 0 || !socket::is_port_conflict(a6.error())) {
        if (config.bind_ipv6) co_return base::fail(a6.error());
        SPDLOG_LOGGER_WARN(service_log(), "IPv6 TCP listener unavailable, using IPv4 only: {}",
                           a6.error());
      } else {
        base::Error last = a6.error();
        SPDLOG_LOGGER_DEBUG(service_log(), "TCP IPv4/IPv6 port pairing retry: {}", last);
        l4.reset();
        bool settled = false;
        for (int retry = 0; retry < kPairingAttempts && !settled; ++retry) {
          auto n4 = socket::create_tcp_listener_v4(ex, A4, ifx, 0);
          if (!n4) co_return base::fail(n4.error());
          l4.emplace(std::move(*n4));
          auto p4 = local_port(*l4);
          if (!p4) co_return base::fail(p4.error());
          auto n6 = socket::create_tcp_listener_v6(ex, A6, ifx, *p4);
          if (n6) {
            l6.emplace(std::move(*n6));
            settled = true;
          } else if (!socket::is_port_conflict(n6.error())) {
            if (config.bind_ipv6) co_return base::fail(n6.error());
            SPDLOG_LOGGER_WARN(service_log(), "IPv6 TCP listener unavailable, using IPv4 only: {}",
                               n6.error());
            settled = true;
          } else {
            last = n6.error();
            SPDLOG_LOGGER_DEBUG(service_log(), "TCP IPv4/IPv6 port pairing retry: {}", last);
            // The final round keeps its IPv4 listener, so the IPv4-only fallback below still has
            // one.
            if (retry + 1 < kPairingAttempts) l4.reset();
          }
        }
        if (!settled) {
          if (config.bind_ipv6) co_return base::fail(last);
          SPDLOG_LOGGER_WARN(service_log(),
                             "IPv6 TCP listener could not share a port, using IPv4 only: {}", last);
        }
      }
    }
  }
  // Addresses are read before the loop below moves the acceptors out.
  if (l4) svc->tcp_v4_local_addr = listener_addr(*l4);
  if (l6) svc->tcp_v6_local_addr = listener_addr(*l6);
  // Empty slots are skipped; these come from no TCP or from an unavailable IPv6.
  for (auto* l : {&l4, &l6}) {
    if (!*l) continue;
    base::async::spawn_logged(ex,
                              leased_accept_loop(pool->descriptor_lease(), std::move(**l), ifx,
                                                 pool->shutdown_token(), pool, timings),
                              service_log(), "TCP accept loop");
  }
  svc->config = std::move(config);
  co_return std::move(svc);
}

asio::awaitable<void> tcp_accept_loop(asio::ip::tcp::acceptor listener,
                                      std::optional<uint32_t> interface_index,
                                      base::async::StopToken shutdown,
                                      std::shared_ptr<EndpointPool> pool, ServiceTimings timings) {
  for (;;) {
    // An empty result means shutdown, and that is the only way out; the loop then closes the
    // listener itself.
    auto r = co_await base::async::until_stopped(
        shutdown, listener.async_accept(asio::as_tuple(asio::use_awaitable)));
    if (!r) {
      SPDLOG_LOGGER_DEBUG(service_log(), "TCP accept loop shutting down");
      boost::system::error_code ignored;
      listener.close(ignored);
      co_return;
    }
    auto [ec, stream] = std::move(*r);
    // Pauses for accept_error_pause so a persistent error does not spin; the pause also ends early
    // on shutdown.
    if (ec) {
      SPDLOG_LOGGER_WARN(service_log(), "TCP accept error: {}", base::Error::from_code(ec));
      (void)co_await base::async::until_stopped(
          shutdown, [](std::chrono::milliseconds d) -> asio::awaitable<bool> {
            co_await base::async::sleep(d);
            co_return true;
          }(timings.accept_error_pause));
      continue;
    }
    boost::system::error_code rec;
    const auto remote = stream.remote_endpoint(rec);
    // If remote_endpoint fails, the peer is logged as a default address and the error is carried
    // into sec, so the stream is dropped.
    const SocketAddr peer = rec ? SocketAddr() : base::to_socket_addr(remote);
    SPDLOG_LOGGER_DEBUG(service_log(), "TCP connection from {}", peer);
    boost::system::error_code sec = rec;
    if (!sec) stream.set_option(asio::ip::tcp::no_delay(true), sec);
    // The local_endpoint call only probes that the socket is still valid; an error from it drops
    // the stream too.
    if (!sec && interface_index) {
      (void)stream.local_endpoint(sec);
      if (!sec) {
        auto b = platform::bind_to_interface(stream.native_handle(), interface_index);
        if (!b) {
          SPDLOG_LOGGER_WARN(service_log(), "TCP stream setup error for {}: {}", peer, b.error());
          continue;
        }
      }
    }
    if (sec) {
      SPDLOG_LOGGER_WARN(service_log(), "TCP stream setup error for {}: {}", peer,
                         base::Error::from_code(sec));
      continue;
    }
    auto handed = co_await pool->connect_tcp_tunnel(std::move(stream), peer, std::nullopt);
    if (!handed) SPDLOG_LOGGER_WARN(service_log(), "TCP setup error: {}", handed.error());
  }
}

}  // namespace corvane::endpoint
