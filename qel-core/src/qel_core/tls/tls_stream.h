#pragma once
// Internal to the TLS transports (and their tests): the OpenSSL stream type
// and the client handshake. Include only from .cpp files; it pulls in the
// Asio SSL headers.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/error.h"
#include "qel_core/tls/client_config.h"
#include "qel_core/tls/server_name.h"
#include "qel_core/tls/verifier.h"

namespace qel_core::tls {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;

struct TlsClientConfig::Impl {
  explicit Impl(bool checks_name) : checks_name(checks_name) {}
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
  // Referenced by the certificate callback for the context's whole life.
  std::optional<FingerprintVerifier> verifier;
  bool checks_name;
};

// A TLS client stream together with the configuration its callbacks use.
struct TlsConnection {
  TlsConnection(TlsClientConfig cfg, TcpSocket socket)
      : config(std::move(cfg)), stream(std::move(socket), config.impl().ctx) {}
  TlsClientConfig config;
  TlsStream stream;
};

// Runs the client handshake over a connected TCP socket. Fails with
// "Failed to perform TLS handshake" over the cause ("tls handshake eof" when
// the peer ends the stream during the handshake).
boost::asio::awaitable<base::Result<std::unique_ptr<TlsConnection>>> tls_connect(
    const TlsClientConfig& config, const TlsServerName& name, TcpSocket socket);

// Readable text of an error code from Asio or OpenSSL.
std::string error_text(const boost::system::error_code& ec);

}  // namespace qel_core::tls
