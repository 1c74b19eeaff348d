#pragma once
// TLS over TCP to a server: a TCP connection, TLS on top, and
// length-prefixed frames inside the TLS stream.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/tunnel_core/server/transport/config.h"
#include "qel_core/tunnel_core/server/transport/message.h"

namespace qel_core::tunnel_core::server::transport {

class TcpTransport : public ConnectionHolder {
 public:
  // "Already connected" when a connection is held; otherwise the errors of
  // the TLS configuration, "Failed to establish underlying TCP connection",
  // "Invalid server name for TLS", "Failed to perform TLS handshake". A
  // failed or abandoned attempt leaves no socket behind.
  boost::asio::awaitable<base::Result<void>> connect(const ConnectConfig& config);
};

}  // namespace qel_core::tunnel_core::server::transport
