/*
 * Holds at most one live `MessageConnection` together with its transport kind. `connect` picks a
 * connector for the protocol and fills the slot only on success. `send`, `send_batch` and `recv`
 * forward to the held connection, and `close` empties the slot before closing it. The free
 * functions add time limits to connect and receive, and wrap a single packet as a message.
 */
#include "qel_core/tunnel_core/server/transport/server_transport.h"

#include "base/async/deadline.h"
#include "qel_core/tunnel_core/server/transport/connect_table.h"

namespace qel_core::tunnel_core::server::transport {

namespace asio = boost::asio;

namespace {

base::Error not_connected() { return base::Error(base::ErrorKind::Closed, "Not connected"); }
base::Error timeout() { return base::Error(base::ErrorKind::TimedOut, "timeout"); }

// Quic and Wss map to their own kinds; every other protocol type maps to TlsTcp. `Dynamic` never
// gets here because `connect` rejects it first.
ServerTransport::Kind kind_of(context::ProtocolType type) {
  switch (type) {
    case context::ProtocolType::Quic:
      return ServerTransport::Kind::Quic;
    case context::ProtocolType::Wss:
      return ServerTransport::Kind::Wss;
    default:
      return ServerTransport::Kind::TlsTcp;
  }
}

}  // namespace

// `kind_` counts only while a connection is held, so an empty slot always reports NotConnected.
ServerTransport::Kind ServerTransport::kind() const { return conn_ ? kind_ : Kind::NotConnected; }

asio::awaitable<base::Result<void>> ServerTransport::connect(const ConnectConfig& config) {
  if (conn_) co_return base::fail(base::ErrorKind::InvalidInput, "Already connected");
  if (config.protocol_type == context::ProtocolType::Dynamic) {
    co_return base::fail(base::ErrorKind::InvalidInput, "unreachable connect");
  }
  // The connector is chosen by protocol type; its result replaces the slot only when it succeeds,
  // and its errors pass through unchanged.
  Connector connect = connector_for(config.protocol_type);
  auto conn = co_await connect(config);
  if (!conn) co_return base::fail(std::move(conn.error()));
  conn_ = std::move(*conn);
  // The kind is recorded after the connection is stored, so both change together.
  kind_ = kind_of(config.protocol_type);
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> ServerTransport::send(OutgoingMessage message) {
  // The local copy keeps the connection alive across the await even if the slot is closed or moved
  // meanwhile.
  auto conn = conn_;
  if (!conn) co_return base::fail(not_connected());
  co_return co_await conn->send(std::move(message));
}

asio::awaitable<base::Result<void>> ServerTransport::send_batch(
    std::vector<OutgoingMessage> messages) {
  auto conn = conn_;
  if (!conn) co_return base::fail(not_connected());
  co_return co_await conn->send_batch(std::move(messages));
}

std::shared_ptr<MessageConnection> ServerTransport::connection() const { return conn_; }

asio::awaitable<base::Result<IncomingMessage>> ServerTransport::recv() {
  auto conn = conn_;
  if (!conn) co_return base::fail(not_connected());
  co_return co_await conn->recv();
}

void ServerTransport::close() {
  // Moving the pointer out first leaves the slot empty before the connection's `close` runs.
  if (auto conn = std::move(conn_)) conn->close();
  kind_ = Kind::NotConnected;
}

ServerTransport::~ServerTransport() { close(); }

ServerTransport& ServerTransport::operator=(ServerTransport&& other) noexcept {
  // A self-move does nothing; otherwise the current connection is closed before the other slot's
  // is taken, and the other slot is left empty.
  if (this != &other) {
    close();
    conn_ = std::move(other.conn_);
    kind_ = other.kind_;
    other.kind_ = Kind::NotConnected;
  }
  return *this;
}

ServerTransport::ServerTransport(ServerTransport&& other) noexcept
    : kind_(other.kind_), conn_(std::move(other.conn_)) {
  other.kind_ = Kind::NotConnected;
}

asio::awaitable<base::Result<void>> connect_with_timeout(std::chrono::milliseconds limit,
                                                         ServerTransport& slot,
                                                         const ConnectConfig& config) {
  // Recorded before the attempt so that a timeout closes only a connection this attempt made,
  // never one the slot already held.
  const bool was_connected = slot.is_connected();
  auto r = co_await base::async::with_deadline(limit, slot.connect(config));
  if (!r) {
    // A connect that finished just as the time ran out is discarded too.
    if (!was_connected && slot.is_connected()) slot.close();
    // Any failure of the deadline wrapper is reported as "timeout".
    co_return base::fail(timeout());
  }
  // When the deadline holds, connect's own result is returned as it is, whether success or error.
  co_return std::move(*r);
}

asio::awaitable<base::Result<IncomingMessage>> recv_with_timeout(std::chrono::milliseconds limit,
                                                                 ServerTransport& slot) {
  auto conn = slot.connection();
  if (!conn) co_return base::fail(not_connected());
  // The limit goes to the connection's bounded receive rather than a deadline wrapper, so the
  // connection stays in the slot when the time runs out.
  co_return co_await conn->recv_for(limit);
}

asio::awaitable<base::Result<void>> send_packet_to_server(ServerTransport& slot,
                                                          base::TransmissionBuffer packet) {
  // A named message: g++ 12 can destroy a braced temporary inside a co_await
  // twice.
  OutgoingMessage message{std::move(packet)};
  co_return co_await slot.send(std::move(message));
}

}  // namespace qel_core::tunnel_core::server::transport
