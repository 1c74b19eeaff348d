#pragma once
// Internal to the TLS-based transports: the connect steps they share, from
// the TLS configuration to the finished TLS handshake. Pulls in the Asio SSL
// headers; include only from .cpp files.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/log.h"
#include "qel_core/tls/tls_stream.h"
#include "qel_core/tunnel_core/server/transport/config.h"

namespace qel_core::tunnel_core::server::transport {

// The default-size strand executor every connection of a transport runs its
// reader and its writes on.
using Executor = boost::asio::any_io_executor;

// Builds the TLS configuration from the certificate mode (errors unchanged,
// no socket opened), opens TCP ("Failed to establish underlying TCP
// connection"), sets TCP_NODELAY (a failure is logged on `log`), makes the
// server name ("Invalid server name for TLS") and runs the TLS handshake
// ("Failed to perform TLS handshake"). In the skip mode it warns that the
// certificate goes unchecked.
boost::asio::awaitable<base::Result<std::unique_ptr<tls::TlsConnection>>> dial_tls(
    const ConnectConfig& config, const base::log::Logger& log);

boost::asio::ip::tcp::endpoint to_endpoint(const base::SocketAddr& addr);

}  // namespace qel_core::tunnel_core::server::transport
