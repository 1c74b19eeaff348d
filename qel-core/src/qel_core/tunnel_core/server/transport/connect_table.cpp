/*
 * Maps each transport kind to a coroutine that opens one connection of that kind. Each connector
 * builds its transport locally, awaits its connect, and releases the live connection out of the
 * holder before the transport is destroyed. Look-up is a linear scan of a three-entry table; any
 * kind not in it, such as Dynamic, gives null.
 */
#include "qel_core/tunnel_core/server/transport/connect_table.h"

#include <array>
#include <utility>

#include "qel_core/tunnel_core/server/transport/quic.h"
#include "qel_core/tunnel_core/server/transport/tcp.h"
#include "qel_core/tunnel_core/server/transport/wss.h"

namespace qel_core::tunnel_core::server::transport {

namespace asio = boost::asio;

namespace {

template <class Transport>
asio::awaitable<base::Result<std::shared_ptr<MessageConnection>>> connect_kind(
    const ConnectConfig& config) {
  Transport transport;
  // `config` is held by reference in the coroutine frame, so the caller must keep it alive until
  // the awaitable completes.
  auto r = co_await transport.connect(config);
  if (!r) co_return base::fail(std::move(r.error()));
  // Released first: the holder's destructor would otherwise close the connection. On failure the
  // destructor closes whatever was held.
  co_return transport.release();
}

struct Entry {
  context::ProtocolType kind;
  Connector connect;
};

constexpr std::array kTable{
    Entry{context::ProtocolType::TlsTcp, &connect_kind<TcpTransport>},
    Entry{context::ProtocolType::Wss, &connect_kind<WssTransport>},
    Entry{context::ProtocolType::Quic, &connect_kind<QuicTransport>},
};

}  // namespace

Connector connector_for(context::ProtocolType kind) {
  for (const auto& e : kTable) {
    if (e.kind == kind) return e.connect;
  }
  return nullptr;
}

}  // namespace qel_core::tunnel_core::server::transport
