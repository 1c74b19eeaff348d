#pragma once
// A QUIC endpoint without I/O: one local UDP address, any number of
// connections told apart by connection ID. The owner feeds it the datagrams
// that arrive and the time, takes out the datagrams to send, and calls
// `handle_timeout` at `next_deadline`. A server endpoint accepts connections
// whose handshake (certificate checks included) is done; a client endpoint
// starts them with `connect`.
//
// Hostile input: a datagram that does not parse, names an unknown
// connection or another QUIC version is dropped and counted (an Initial of
// another version gets a Version Negotiation answer); Initials beyond the
// listener limits are dropped and counted. Live connections are not touched.
//
// Not thread-safe: one endpoint and its connections live on one strand.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/socket_addr.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/ngtcp2_adapter.h"

namespace quic {

struct EndpointConfig {
  base::SocketAddr local;
  // Set: the endpoint accepts connections.
  std::optional<ServerConfig> server;
  // Set: the endpoint can connect.
  std::optional<ClientConfig> client;
  ListenerLimits limits;
};

struct EndpointStats {
  uint64_t datagrams_in = 0;
  uint64_t datagrams_out = 0;
  uint64_t dropped_invalid = 0;      // does not parse as QUIC
  uint64_t dropped_unknown_cid = 0;  // no connection with that ID
  uint64_t dropped_version = 0;      // another QUIC version
  uint64_t dropped_over_limit = 0;   // Initials past the listener limits
  uint64_t accepted = 0;             // connections handed out by `accept`
};

// An incoming connection whose handshake failed before it was accepted.
struct FailedHandshake {
  base::SocketAddr remote;
  base::Error error;
};

// A datagram written by `poll_transmit`.
struct Transmit {
  base::SocketAddr to;
  size_t len = 0;
};

class Endpoint final : private detail::ConnectionHost {
 public:
  static base::Result<std::unique_ptr<Endpoint>> create(EndpointConfig config);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const base::SocketAddr& local() const { return config_.local; }
  bool accepts() const { return config_.server.has_value(); }

  // Starts a connection; its first datagram is ready at once.
  base::Result<std::shared_ptr<Connection>> connect(const base::SocketAddr& remote,
                                                    std::string_view server_name, Instant now);
  // The next server connection whose handshake is done.
  std::shared_ptr<Connection> accept();
  // The next incoming handshake that failed (the latest kFailedHandshakes
  // are kept).
  std::optional<FailedHandshake> take_failed_handshake();
  static constexpr size_t kFailedHandshakes = 64;

  void receive(const base::SocketAddr& from, std::span<const uint8_t> datagram, Instant now);
  // Writes the next datagram into `out` (at least the configured maximum UDP
  // payload); nothing when no connection has anything to send now.
  std::optional<Transmit> poll_transmit(std::span<uint8_t> out, Instant now);
  // The earliest time `handle_timeout` has work; kNever when none.
  Instant next_deadline() const;
  void handle_timeout(Instant now);

  // Closes every connection (CONNECTION_CLOSE with `code`).
  void close_all(uint64_t code, std::string_view reason);

  const EndpointStats& stats() const { return stats_; }
  size_t connection_count() const { return connections_.size(); }
  // Connections still in their handshake.
  size_t handshake_count() const { return handshakes_; }

 private:
  explicit Endpoint(EndpointConfig config);

  struct CidKey {
    std::array<uint8_t, 20> bytes{};
    uint8_t len = 0;
    bool operator==(const CidKey& o) const {
      return len == o.len && std::equal(bytes.begin(), bytes.begin() + len, o.bytes.begin());
    }
  };
  struct CidHash {
    size_t operator()(const CidKey& k) const;
  };
  static std::optional<CidKey> key_of(std::span<const uint8_t> cid);

  struct Entry {
    std::shared_ptr<Connection> conn;
    bool handshaking = true;
    bool pending = false;  // in pending_
    std::vector<CidKey> cids;
    boost::asio::ip::address source;  // a server connection's client address
  };
  struct SourceCount {
    size_t handshakes = 0;
    size_t connections = 0;
  };

  // ConnectionHost
  void add_connection_id(std::span<const uint8_t> cid, Connection::Impl& conn) override;
  void remove_connection_id(std::span<const uint8_t> cid) override;
  void wants_to_send(Connection::Impl& conn) override;
  void handshake_done(Connection::Impl& conn) override;

  void accept_initial(const base::SocketAddr& from, std::span<const uint8_t> datagram,
                      const detail::PacketHeader& header, Instant now);
  bool over_limits(const base::SocketAddr& from) const;
  void track(Connection::Impl& conn, std::shared_ptr<Connection> handle);
  void remove_finished();

  EndpointConfig config_;
  std::shared_ptr<detail::TlsContext> client_tls_;
  std::shared_ptr<detail::TlsContext> server_tls_;
  std::unordered_map<Connection::Impl*, Entry> connections_;
  std::unordered_map<CidKey, Connection::Impl*, CidHash> cids_;
  std::deque<Connection::Impl*> pending_;
  std::deque<std::shared_ptr<Connection>> accept_queue_;
  std::deque<FailedHandshake> failed_handshakes_;
  std::map<boost::asio::ip::address, SourceCount> sources_;
  std::deque<std::pair<base::SocketAddr, std::vector<uint8_t>>> stateless_;
  size_t handshakes_ = 0;
  EndpointStats stats_;
};

}  // namespace quic
