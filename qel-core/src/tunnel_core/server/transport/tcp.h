#pragma once
// TLS over TCP to a server: a TCP connection, TLS on top, and
// length-prefixed frames inside the TLS stream.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "tunnel_core/server/transport/config.h"
#include "tunnel_core/server/transport/message.h"

namespace qel_core::tunnel_core::server::transport {

class TcpTransport {
 public:
  TcpTransport() = default;
  ~TcpTransport();
  TcpTransport(TcpTransport&&) noexcept = default;
  TcpTransport& operator=(TcpTransport&&) noexcept;

  // "Already connected" when a connection is held; otherwise the errors of
  // the TLS configuration, "Failed to establish underlying TCP connection",
  // "Invalid server name for TLS", "Failed to perform TLS handshake". A
  // failed or abandoned attempt leaves no socket behind.
  boost::asio::awaitable<base::Result<void>> connect(const ConnectConfig& config);

  // The live connection, or null.
  const std::shared_ptr<MessageConnection>& connection() const { return conn_; }

  // Releases the connection (nothing is sent first).
  void close();

 private:
  std::shared_ptr<MessageConnection> conn_;
};

}  // namespace qel_core::tunnel_core::server::transport
