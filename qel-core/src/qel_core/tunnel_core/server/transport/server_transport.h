#pragma once
// The transport slot of one server connection: empty, or holding one live
// connection of one transport kind. Used by one task at a time.

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/transmission_buffer.h"
#include "qel_core/tunnel_core/server/transport/config.h"
#include "qel_core/tunnel_core/server/transport/message.h"

namespace qel_core::tunnel_core::server::transport {

// The limits that registration and the other control connections put on
// the time-limited forms below.
struct Timings {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds response_timeout{10000};  // the first response
};

class ServerTransport {
 public:
  enum class Kind { Quic, TlsTcp, Wss, NotConnected };

  ServerTransport() = default;
  ~ServerTransport();  // releases the connection
  ServerTransport(ServerTransport&&) noexcept;
  ServerTransport& operator=(ServerTransport&&) noexcept;

  Kind kind() const;
  bool is_connected() const { return kind() != Kind::NotConnected; }

  // A filled slot hands the request to its own transport, which refuses
  // with "Already connected". An empty one connects a new transport of the
  // config's kind and keeps it only on success; `Dynamic` fails at once
  // with "unreachable connect". Transport errors pass through unchanged.
  boost::asio::awaitable<base::Result<void>> connect(const ConnectConfig& config);

  // Several messages, written in order as one hand-over to the writer.
  boost::asio::awaitable<base::Result<void>> send_batch(std::vector<OutgoingMessage> messages);

  // One message, written and flushed. "Not connected" on an empty slot;
  // "send to server failed" over the cause. The message is released on
  // every path.
  boost::asio::awaitable<base::Result<void>> send(OutgoingMessage message);

  // The next message, however long it takes. "Not connected", "EOF",
  // "Disconnected" or "receive from server failed" over the cause. A failed
  // send or receive leaves the connection in the slot.
  boost::asio::awaitable<base::Result<IncomingMessage>> recv();

  // Releases the connection, sending nothing first; the slot is empty after.
  void close();

  // The live connection, or null.
  std::shared_ptr<MessageConnection> connection() const;

 private:
  Kind kind_ = Kind::NotConnected;
  std::shared_ptr<MessageConnection> conn_;
};

// Connect under a time limit: "timeout" when the limit passes first; the
// attempt is then abandoned and the slot keeps the state it had.
boost::asio::awaitable<base::Result<void>> connect_with_timeout(std::chrono::milliseconds limit,
                                                                ServerTransport& slot,
                                                                const ConnectConfig& config);

// Receive under a time limit: "timeout" when the limit passes first. Nothing
// of a partly read frame is lost, nor a message that arrives as the time
// runs out; the slot stays filled.
boost::asio::awaitable<base::Result<IncomingMessage>> recv_with_timeout(
    std::chrono::milliseconds limit, ServerTransport& slot);

// Sends one packet (header and payload) as one message. The packet's memory
// is sent as it is, without a copy (TLS over TCP puts the frame header into
// its head room when it has 4 bytes of it); the buffer is released once
// written.
boost::asio::awaitable<base::Result<void>> send_packet_to_server(ServerTransport& slot,
                                                                 base::TransmissionBuffer packet);

}  // namespace qel_core::tunnel_core::server::transport
