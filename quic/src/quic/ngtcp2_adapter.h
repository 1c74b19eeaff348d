#pragma once
// The engine's side of the QUIC library, without its headers: the endpoint
// creates, feeds and drains connections through these functions, and the
// connections tell the endpoint about their connection IDs and progress
// through `ConnectionHost`. Only ngtcp2_adapter.cpp includes the library.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/socket_addr.h"
#include "quic/config.h"
#include "quic/connection.h"

namespace quic::detail {

// What a connection needs from its endpoint.
class ConnectionHost {
 public:
  virtual void add_connection_id(std::span<const uint8_t> cid, Connection::Impl& conn) = 0;
  virtual void remove_connection_id(std::span<const uint8_t> cid) = 0;
  // The connection has something to send.
  virtual void wants_to_send(Connection::Impl& conn) = 0;
  // A server connection finished its handshake (certificates checked).
  virtual void handshake_done(Connection::Impl& conn) = 0;

 protected:
  ~ConnectionHost() = default;
};

// TLS credentials and the check of one side, shared by its connections.
struct TlsContext;
base::Result<std::shared_ptr<TlsContext>> make_client_tls(const ClientConfig& config);
base::Result<std::shared_ptr<TlsContext>> make_server_tls(const ServerConfig& config);

// The connection-ID length this engine uses for its own IDs.
inline constexpr size_t kCidLength = 16;

struct PacketHeader {
  bool long_form = false;
  uint32_t version = 0;
  std::span<const uint8_t> dcid;
  std::span<const uint8_t> scid;
};
enum class HeaderStatus { Ok, UnsupportedVersion, Invalid };
HeaderStatus decode_header(std::span<const uint8_t> datagram, PacketHeader& out);
// True for a datagram that may start a server connection (a valid Initial).
bool is_acceptable_initial(std::span<const uint8_t> datagram);
// A Version Negotiation answer to `header` (0 when it does not fit).
size_t write_version_negotiation(std::span<uint8_t> out, const PacketHeader& header);
void random_bytes(std::span<uint8_t> out);

base::Result<std::shared_ptr<Connection>> new_client_connection(
    ConnectionHost& host, std::shared_ptr<TlsContext> tls, const TransportConfig& transport,
    const base::SocketAddr& local, const base::SocketAddr& remote, std::string_view server_name,
    Instant now);
base::Result<std::shared_ptr<Connection>> new_server_connection(
    ConnectionHost& host, std::shared_ptr<TlsContext> tls, const TransportConfig& transport,
    const base::SocketAddr& local, const base::SocketAddr& remote, std::span<const uint8_t> initial,
    Instant now);

void receive(Connection::Impl& conn, const base::SocketAddr& remote,
             std::span<const uint8_t> datagram, Instant now);
// Writes the connection's next datagram into `out`; nothing when it has none now.
std::optional<size_t> write_datagram(Connection::Impl& conn, std::span<uint8_t> out, Instant now);
Instant expiry(const Connection::Impl& conn);
void handle_expiry(Connection::Impl& conn, Instant now);
// Closed and past its closing period: the endpoint may forget it.
bool is_finished(const Connection::Impl& conn);
const base::SocketAddr& remote_of(const Connection::Impl& conn);
// The endpoint goes: the connection can no longer reach it.
void detach(Connection::Impl& conn);

}  // namespace quic::detail
