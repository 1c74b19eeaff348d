/*
 * Runs the connect steps shared by the TLS-based transports, in a fixed order: TLS configuration,
 * TCP connect (optionally bound to an interface index), TCP_NODELAY, server name, then the TLS
 * handshake. Each failing step returns at once. A socket already opened is destroyed when the
 * coroutine returns, or is handed whole to the handshake.
 */
#include "qel_core/tunnel_core/server/transport/tls_dial.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_core/tls/server_name.h"
#include "qel_core/utils/socket_helpers.h"

namespace qel_core::tunnel_core::server::transport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The connect's time limit runs on a strand of its own (base/async/deadline.h),
// so no stray cancellation reaches the TLS handshake that follows.
asio::awaitable<base::Result<tcp::socket>> connect_tcp(const base::SocketAddr& addr,
                                                       std::optional<uint32_t> ifindex) {
  return utils::connect_tcp(to_endpoint(addr), ifindex);
}

}  // namespace

tcp::endpoint to_endpoint(const base::SocketAddr& addr) { return base::to_tcp(addr); }

asio::awaitable<base::Result<std::unique_ptr<tls::TlsConnection>>> dial_tls(
    const ConnectConfig& config, const base::log::Logger& log) {
  auto building = tls::build_tls_client_config(config.cert_mode);
  // The configuration is built and checked before any socket exists, so a bad certificate mode
  // costs no connection.
  auto tls_config = co_await std::move(building);
  if (!tls_config) co_return base::fail(std::move(tls_config.error()));
  if (config.cert_mode.kind == context::CertMode::Kind::InsecureSkipVerification) {
    SPDLOG_LOGGER_WARN(log, "the certificate of server {} ({}) is not verified (cert_mode skip)",
                       config.server_domain, config.server_addr);
  }
  // An interface index is passed only when a default interface is configured; otherwise
  // connect_tcp gets an empty optional.
  std::optional<uint32_t> ifindex;
  if (config.default_interface) ifindex = config.default_interface->index;
  auto socket = co_await connect_tcp(config.server_addr, ifindex);
  if (!socket) {
    co_return base::fail(
        std::move(socket.error()).context("Failed to establish underlying TCP connection"));
  }
  // The error_code overload keeps set_option from throwing; a failure here is logged and the
  // connection goes on without the option.
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) SPDLOG_LOGGER_ERROR(log, "Failed to set TCP_NODELAY: {}", ec.message());
  auto name = tls::tls_server_name(config.server_domain);
  // An invalid name ends the dial after TCP is up; the open socket is closed as `socket` is
  // destroyed on return.
  if (!name) co_return base::fail(std::move(name.error()));
  // The socket is moved into tls_connect, which owns it from here on, whether or not the handshake
  // succeeds.
  co_return co_await tls::tls_connect(*tls_config, *name, std::move(*socket));
}

}  // namespace qel_core::tunnel_core::server::transport
