#pragma once
// QUIC to a server: a QUIC connection (version 1, TLS 1.3 inside) from a UDP
// socket of its own, carrying one bidirectional stream of length-prefixed
// frames, as TLS over TCP carries them.

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/tunnel_core/server/transport/config.h"
#include "qel_core/tunnel_core/server/transport/message.h"

namespace qel_core::tunnel_core::server::transport {

class QuicTransport : public ConnectionHolder {
 public:
  // "Already connected" when a connection is held; otherwise the errors of
  // the TLS configuration, "Failed to create QUIC client config", the socket
  // error, "Failed to create QUIC endpoint", "Invalid server name for TLS"
  // (before any packet is sent), "Failed to establish QUIC connection",
  // "Failed to open bidirectional stream". A failed attempt leaves no socket
  // or connection behind; releasing the connection sends CONNECTION_CLOSE.
  boost::asio::awaitable<base::Result<void>> connect(const ConnectConfig& config);
};

}  // namespace qel_core::tunnel_core::server::transport
