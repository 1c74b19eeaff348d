#include "qel_core/tunnel_core/server/transport/server_transport.h"

#include "base/async/deadline.h"

namespace qel_core::tunnel_core::server::transport {

namespace asio = boost::asio;

namespace {

base::Error not_connected() { return base::Error(base::ErrorKind::Closed, "Not connected"); }
base::Error timeout() { return base::Error(base::ErrorKind::TimedOut, "timeout"); }

template <class Transport>
asio::awaitable<base::Result<Transport>> connect_new(const ConnectConfig& config) {
  Transport transport;
  auto r = co_await transport.connect(config);
  if (!r) co_return base::fail(std::move(r.error()));
  co_return std::move(transport);
}

}  // namespace

ServerTransport::Kind ServerTransport::kind() const {
  if (std::holds_alternative<TcpTransport>(state_)) return Kind::TlsTcp;
  if (std::holds_alternative<WssTransport>(state_)) return Kind::Wss;
  return Kind::NotConnected;
}

asio::awaitable<base::Result<void>> ServerTransport::connect(const ConnectConfig& config) {
  if (auto* tcp = std::get_if<TcpTransport>(&state_)) co_return co_await tcp->connect(config);
  if (auto* wss = std::get_if<WssTransport>(&state_)) co_return co_await wss->connect(config);
  switch (config.protocol_type) {
    case ProtocolType::TlsTcp: {
      auto t = co_await connect_new<TcpTransport>(config);
      if (!t) co_return base::fail(std::move(t.error()));
      state_ = std::move(*t);
      co_return base::Result<void>{};
    }
    case ProtocolType::Wss: {
      auto t = co_await connect_new<WssTransport>(config);
      if (!t) co_return base::fail(std::move(t.error()));
      state_ = std::move(*t);
      co_return base::Result<void>{};
    }
    case ProtocolType::Quic:
      co_return base::fail(base::ErrorKind::Other, "QUIC transport is not available in this build");
    case ProtocolType::Dynamic:
      break;
  }
  co_return base::fail(base::ErrorKind::InvalidInput, "unreachable connect");
}

asio::awaitable<base::Result<void>> ServerTransport::send(OutgoingMessage message) {
  auto conn = connection();
  if (!conn) co_return base::fail(not_connected());
  co_return co_await conn->send(std::move(message));
}

std::shared_ptr<MessageConnection> ServerTransport::connection() const {
  if (auto* tcp = std::get_if<TcpTransport>(&state_)) return tcp->connection();
  if (auto* wss = std::get_if<WssTransport>(&state_)) return wss->connection();
  return nullptr;
}

asio::awaitable<base::Result<IncomingMessage>> ServerTransport::recv() {
  auto conn = connection();
  if (!conn) co_return base::fail(not_connected());
  co_return co_await conn->recv();
}

void ServerTransport::close() { state_ = std::monostate{}; }

asio::awaitable<base::Result<void>> connect_with_timeout(std::chrono::milliseconds limit,
                                                         ServerTransport& slot,
                                                         const ConnectConfig& config) {
  const bool was_connected = slot.is_connected();
  auto r = co_await base::async::with_deadline(limit, slot.connect(config));
  if (!r) {
    // A connect that finished just as the time ran out is discarded too.
    if (!was_connected && slot.is_connected()) slot.close();
    co_return base::fail(timeout());
  }
  co_return std::move(*r);
}

asio::awaitable<base::Result<IncomingMessage>> recv_with_timeout(std::chrono::milliseconds limit,
                                                                 ServerTransport& slot) {
  auto conn = slot.connection();
  if (!conn) co_return base::fail(not_connected());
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
