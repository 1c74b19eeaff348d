/*
 * Opens the TLS stream to a configured server. It builds the client TLS configuration, then makes
 * a TCP connection pinned to the outbound interface within ten seconds and turns on TCP_NODELAY.
 * It checks the server name and hands the socket to tls::tls_connect. Each failed step ends the
 * dial with its error, and a TCP failure gets context added. A failed TCP_NODELAY is only logged.
 */
#include "tunnel_core/server/transport/tls_dial.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/socket_options.h"
#include "tls/server_name.h"
#include "tunnel_core/server/transport/deadline.h"

namespace qel_core::tunnel_core::server::transport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool is_loopback(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

base::Error io_error(const boost::system::error_code& ec) {
  return base::Error(base::ErrorKind::Other, tls::error_text(ec));
}

asio::awaitable<boost::system::error_code> connect_socket(tcp::socket& socket,
                                                          const tcp::endpoint& dest) {
  // as_tuple hands back the error code as a value instead of throwing, so a refused connect
  // reaches the caller as a Result.
  auto [ec] = co_await socket.async_connect(dest, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// TCP connect bound to the outbound interface (loopback never bound), with
// the 10 s limit of every outbound TCP connect.
asio::awaitable<base::Result<tcp::socket>> connect_tcp(const context::SocketAddr& addr,
                                                       std::optional<uint32_t> ifindex) {
  const tcp::endpoint dest = to_endpoint(addr);
  constexpr auto kLimit = std::chrono::seconds(10);
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(dest.protocol(), ec);
  if (ec) co_return base::fail(io_error(ec));
  // Loopback destinations are left unpinned, so a connection to 127.x or ::1 follows the routing
  // table.
  if (ifindex && !is_loopback(dest)) {
    auto bound = platform::bind_to_interface(socket.native_handle(), *ifindex);
    if (!bound) co_return base::fail(std::move(bound.error()));
  }
  // with_deadline yields none when the ten seconds pass first. Otherwise it yields the connect's
  // error code, which is empty on success.
  auto connected = co_await with_deadline(kLimit, connect_socket(socket, dest));
  if (!connected) {
    co_return base::failf(base::ErrorKind::TimedOut, "connect to {} timed out after {}s",
                          addr.to_string(), kLimit.count());
  }
  if (*connected) co_return base::fail(io_error(*connected));
  co_return std::move(socket);
}

}  // namespace

// The address is copied byte by byte into an IPv6 endpoint, and its scope id is kept so a
// link-local address stays tied to its interface.
tcp::endpoint to_endpoint(const context::SocketAddr& addr) {
  if (addr.is_ipv4()) {
    return tcp::endpoint(asio::ip::address_v4(addr.ipv4().value()), addr.port);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy(addr.addr.begin(), addr.addr.end(), bytes.begin());
  return tcp::endpoint(asio::ip::address_v6(bytes, addr.scope_id), addr.port);
}

asio::awaitable<base::Result<std::unique_ptr<tls::TlsConnection>>> dial_tls(
    const ConnectConfig& config, const base::log::Logger& log) {
  auto tls_config = tls::build_tls_client_config(config.cert_mode);
  if (!tls_config) co_return base::fail(std::move(tls_config.error()));
  // Skipping verification still dials; the only trace is this warning, naming both the domain and
  // the address.
  if (config.cert_mode.kind == context::CertMode::Kind::InsecureSkipVerification) {
    SPDLOG_LOGGER_WARN(log, "the certificate of server {} ({}) is not verified (cert_mode skip)",
                       config.server_domain, config.server_addr.to_string());
  }
  std::optional<uint32_t> ifindex;
  // No default interface leaves the index empty, so the socket is not pinned.
  if (config.default_interface) ifindex = config.default_interface->index;
  auto socket = co_await connect_tcp(config.server_addr, ifindex);
  if (!socket) {
    co_return base::fail(
        std::move(socket.error()).context("Failed to establish underlying TCP connection"));
  }
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  // A failed TCP_NODELAY does not stop the dial.
  if (ec) SPDLOG_LOGGER_ERROR(log, "Failed to set TCP_NODELAY: {}", ec.message());
  auto name = tls::tls_server_name(config.server_domain);
  if (!name) co_return base::fail(std::move(name.error()));
  // The socket is moved into the TLS connection, which owns it from here on, including through a
  // failed handshake.
  co_return co_await tls::tls_connect(*tls_config, *name, std::move(*socket));
}

}  // namespace qel_core::tunnel_core::server::transport
