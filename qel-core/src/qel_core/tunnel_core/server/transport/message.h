#pragma once
// Messages on a server connection and the interface of one live connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/transmission_buffer.h"

namespace qel_core::tunnel_core::server::transport {

// Room kept in front of the bytes of every message: a frame header is put
// there when a message is sent, and a received packet can be opened in
// place and handed on without moving its payload.
inline constexpr size_t kMessageHeadRoom = base::kOutboundHeadRoom;

// The text of a receive that failed because the server's message is over
// the connection's limit (kMaxFramePayload on TLS over TCP and QUIC,
// kMaxWebSocketMessage on WebSocket); the message is not read, and the
// connection cannot go on.
inline constexpr std::string_view kMessageTooLarge = "frame size too big";

// True when a receive failed so, whatever context was added on the way up.
inline bool is_message_too_large(const base::Error& e) { return e.text() == kMessageTooLarge; }

// An outgoing message: the packet buffer that holds it, owned by the send
// until it has been written (a send that is abandoned still writes the whole
// message, so a frame is never cut). Nothing is copied to make one from a
// packet buffer.
struct OutgoingMessage {
  base::TransmissionBuffer packet;

  // A copy of `data`, with head room for the frame header.
  static OutgoingMessage from_vector(std::span<const uint8_t> data) {
    base::TransmissionBuffer b(kMessageHeadRoom + data.size(), kMessageHeadRoom, kMessageHeadRoom);
    (void)b.append(data);
    return OutgoingMessage{std::move(b)};
  }
};

// Exactly the payload of one frame or one binary WebSocket message, behind
// `kMessageHeadRoom` bytes of head room.
using IncomingMessage = base::TransmissionBuffer;

// One live connection of a transport. A reader task delivers whole messages
// into a bounded queue, so an abandoned receive never cuts a frame or a TLS
// record. Sends go into a queue the connection owns and one writer task
// writes them in turn, so sends made at the same time, from any task on any
// thread, never interleave their bytes; the writer and the reader share one
// strand.
class MessageConnection {
 public:
  virtual ~MessageConnection() = default;

  // Writes one message and flushes, after the messages sent before it.
  // Errors: "send to server failed" over the cause.
  virtual boost::asio::awaitable<base::Result<void>> send(OutgoingMessage message) = 0;

  // Writes the messages in order, as one hand-over to the writer; completes
  // when all are written. The first error is returned (the messages after
  // a failed one are not written).
  virtual boost::asio::awaitable<base::Result<void>> send_batch(
      std::vector<OutgoingMessage> messages) = 0;

  // The next message. Errors: "EOF" (a clean end, and every receive after
  // the connection ended), "Disconnected" (a WebSocket close message),
  // "receive from server failed" over the cause.
  virtual boost::asio::awaitable<base::Result<IncomingMessage>> recv() = 0;

  // As recv, or "timeout" when nothing arrived within `limit`. A message
  // that arrives as the time runs out is never lost, and a frame being read
  // is never cut.
  virtual boost::asio::awaitable<base::Result<IncomingMessage>> recv_for(
      std::chrono::nanoseconds limit) = 0;

  // Never waits: the next message if one has arrived, else nullopt; errors
  // as recv.
  virtual std::optional<base::Result<IncomingMessage>> try_recv() = 0;
  // `wake` is called whenever a message (or the error that ends the stream)
  // arrives from then on, on the connection's strand: a task that takes
  // messages with try_recv among other work sleeps until one of them calls.
  virtual void on_arrival(std::function<void()> wake) = 0;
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

  // Hands the live connection over without closing it; the holder is empty
  // after.
  std::shared_ptr<MessageConnection> release() { return std::move(conn_); }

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
