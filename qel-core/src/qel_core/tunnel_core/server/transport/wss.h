#pragma once
// WebSocket over TLS to a server: every message is one binary WebSocket
// message. All of Beast stays inside wss.cpp.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/tunnel_core/server/transport/config.h"
#include "qel_core/tunnel_core/server/transport/message.h"

namespace qel_core::tunnel_core::server::transport {

// Incoming messages up to 64 MiB are accepted.
inline constexpr size_t kMaxWebSocketMessage = 64 * 1024 * 1024;

// The Host header value of "wss://{host}:{port}" (the opening request's
// target is "/"): the server domain, in brackets when it holds a colon, a
// colon and the port of the server address.
std::string websocket_host(const ConnectConfig& config);

class WssTransport : public ConnectionHolder {
 public:
  // "Already connected"; the errors of the TLS configuration; "Failed to
  // establish underlying TCP connection"; "Invalid server name for TLS";
  // "Failed to perform TLS handshake"; "Failed to perform WebSocket
  // handshake". The opening request holds exactly Host, Connection,
  // Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key, in that order.
  // close() releases the connection without a close frame.
  boost::asio::awaitable<base::Result<void>> connect(const ConnectConfig& config);
};

}  // namespace qel_core::tunnel_core::server::transport
