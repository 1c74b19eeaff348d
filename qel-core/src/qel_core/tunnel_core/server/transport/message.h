#pragma once
// Messages on a server connection and the interface of one live connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace qel_core::tunnel_core::server::transport {

// An outgoing message: bytes that stay valid while `owner` lives (or, with
// no owner, until the send that takes it has completed). It shares the
// memory of the buffer it came from; nothing is copied to make one.
struct OutgoingMessage {
  std::shared_ptr<const void> owner;
  std::span<const uint8_t> bytes;

  // Takes the vector over.
  static OutgoingMessage from_vector(std::vector<uint8_t> data) {
    auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(data));
    std::span<const uint8_t> view(owned->data(), owned->size());
    return OutgoingMessage{std::move(owned), view};
  }
};

// Exactly the payload of one frame or one binary WebSocket message.
using IncomingMessage = std::vector<uint8_t>;

// One live connection of a transport. A reader task delivers whole messages
// into a bounded queue, so an abandoned receive never cuts a frame or a TLS
// record; sends and the reader share one strand.
class MessageConnection {
 public:
  virtual ~MessageConnection() = default;

  // Writes one message and flushes. Errors: "send to server failed" over
  // the cause.
  virtual boost::asio::awaitable<base::Result<void>> send(OutgoingMessage message) = 0;

  // The next message. Errors: "EOF" (a clean end, and every receive after
  // the connection ended), "Disconnected" (a WebSocket close message),
  // "receive from server failed" over the cause.
  virtual boost::asio::awaitable<base::Result<IncomingMessage>> recv() = 0;

  // As recv, or "timeout" when nothing arrived within `limit`. A message
  // that arrives as the time runs out is never lost, and a frame being read
  // is never cut.
  virtual boost::asio::awaitable<base::Result<IncomingMessage>> recv_for(
      std::chrono::nanoseconds limit) = 0;

  // Releases the connection without sending anything (no close frame, no
  // TLS close notification). Never fails; repeated calls change nothing.
  virtual void close() = 0;
};

// What every transport kind holds: at most one live connection, released
// on close, on destruction and when another holder is moved in. The kinds
// add only their own `connect`.
class ConnectionHolder {
 public:
  ConnectionHolder() = default;
  ~ConnectionHolder() { close(); }
  ConnectionHolder(ConnectionHolder&&) noexcept = default;
  ConnectionHolder& operator=(ConnectionHolder&& other) noexcept {
    if (this != &other) {
      close();
      conn_ = std::move(other.conn_);
    }
    return *this;
  }

  // The live connection, or null.
  const std::shared_ptr<MessageConnection>& connection() const { return conn_; }

  // Releases the connection (nothing is sent first).
  void close() {
    if (conn_) {
      conn_->close();
      conn_.reset();
    }
  }

 protected:
  std::shared_ptr<MessageConnection> conn_;
};

}  // namespace qel_core::tunnel_core::server::transport
