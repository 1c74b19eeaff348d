/*
 * Routes incoming datagrams to connections by destination connection ID, starts connections (with
 * `connect` for a client, or on an acceptable Initial for a server) and hands out what they want
 * to send. Connections call back through the ConnectionHost hooks: each new ID goes into cids_ and
 * into the connection's Entry, a wish to send puts the connection once into the round-robin
 * pending_ queue, and a finished server handshake moves it to accept_queue_. connections_ holds
 * each Connection handle. remove_finished runs after receive, timeouts and an empty poll; it drops
 * connections the adapter has marked finished, together with their IDs and per-source counts.
 * Handshakes are counted in total and per client address so that over_limits can refuse new
 * Initials.
 */
#include "quic/endpoint.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/log.h"

namespace quic {
namespace {

const auto& endpoint_log() {
  static const auto logger = base::log::get("quic::endpoint");
  return logger;
}

// Only an Initial of at least this size earns a Version Negotiation answer,
// so the answer never amplifies what a spoofed source sent.
constexpr size_t kMinInitialSize = 1200;

}  // namespace

// Multiply-xor hash over the first `len` bytes only. Bytes past `len` are not part of the key,
// which matches CidKey::operator==.
size_t Endpoint::CidHash::operator()(const CidKey& k) const {
  // Our own IDs are random; the peer's chosen ones are hashed all the same.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < k.len; ++i) h = (h ^ k.bytes[i]) * 1099511628211ull;
  return static_cast<size_t>(h);
}

// Connection IDs longer than 20 bytes cannot be keys, and callers drop or ignore them. Bytes past
// `len` stay zero, so two keys with the same ID also have the same array contents.
std::optional<Endpoint::CidKey> Endpoint::key_of(std::span<const uint8_t> cid) {
  if (cid.size() > 20) return std::nullopt;
  CidKey k;
  k.len = static_cast<uint8_t>(cid.size());
  std::copy(cid.begin(), cid.end(), k.bytes.begin());
  return k;
}

// A TLS context is built only for the roles that are configured. If either one fails, the endpoint
// is dropped and the error carries the role as context.
base::Result<std::unique_ptr<Endpoint>> Endpoint::create(EndpointConfig config) {
  std::unique_ptr<Endpoint> ep(new Endpoint(std::move(config)));
  if (ep->config_.client) {
    auto tls = detail::make_client_tls(*ep->config_.client);
    if (!tls) return base::with_context(std::move(tls), "QUIC client configuration");
    ep->client_tls_ = std::move(*tls);
  }
  if (ep->config_.server) {
    auto tls = detail::make_server_tls(*ep->config_.server);
    if (!tls) return base::with_context(std::move(tls), "QUIC server configuration");
    ep->server_tls_ = std::move(*tls);
  }
  return ep;
}

Endpoint::Endpoint(EndpointConfig config) : config_(std::move(config)) {}

// Detaching clears each connection's host pointer. A Connection handle that outlives the endpoint
// then no longer calls into it, and it reports Closed.
Endpoint::~Endpoint() {
  for (auto& [impl, entry] : connections_) detail::detach(*impl);
}

base::Result<std::shared_ptr<Connection>> Endpoint::connect(const base::SocketAddr& remote,
                                                            std::string_view server_name,
                                                            Instant now) {
  if (!client_tls_)
    return base::fail(base::ErrorKind::InvalidInput, "endpoint has no client configuration");
  if (remote.port() == 0 || remote.address().is_unspecified()) {
    return base::failf(base::ErrorKind::InvalidInput, "invalid remote address {}", remote);
  }
  auto conn = detail::new_client_connection(*this, client_tls_, config_.client->transport,
                                            config_.local, remote, server_name, now);
  // new_client_connection may call add_connection_id before it fails. That call creates an Entry
  // through operator[], but track never ran, so conn stays empty. Entries without a handle are
  // exactly these orphans, so they and their IDs are removed.
  if (!conn) {
    // IDs registered before the failure belong to a connection that never was.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (!it->second.conn) {
        for (auto& k : it->second.cids) cids_.erase(k);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    return conn;
  }
  // track sets the handle and calls wants_to_send itself. The connection's own want_send during
  // creation came before `conn` was set, so wants_to_send ignored it.
  track((*conn)->impl(), *conn);
  // Only server connections ever call handshake_done. Clearing the flag keeps remove_finished from
  // taking back a handshake slot that a client connection never took.
  connections_[&(*conn)->impl()].handshaking = false;  // client handshakes are not limited
  return conn;
}

std::shared_ptr<Connection> Endpoint::accept() {
  if (accept_queue_.empty()) return nullptr;
  auto c = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  ++stats_.accepted;
  return c;
}

std::optional<FailedHandshake> Endpoint::take_failed_handshake() {
  if (failed_handshakes_.empty()) return std::nullopt;
  auto f = std::move(failed_handshakes_.front());
  failed_handshakes_.pop_front();
  return f;
}

void Endpoint::track(Connection::Impl& impl, std::shared_ptr<Connection> handle) {
  auto& entry = connections_[&impl];
  entry.conn = std::move(handle);
  wants_to_send(impl);
}

void Endpoint::receive(const base::SocketAddr& from, std::span<const uint8_t> datagram,
                       Instant now) {
  ++stats_.datagrams_in;
  detail::PacketHeader header;
  const auto status = detail::decode_header(datagram, header);
  if (status == detail::HeaderStatus::Invalid) {
    ++stats_.dropped_invalid;
    return;
  }
  if (status == detail::HeaderStatus::UnsupportedVersion) {
    ++stats_.dropped_version;
    // Answers are sent only by a server, only for datagrams of at least kMinInitialSize, and only
    // while fewer than 64 stateless answers are queued. A flood of such datagrams therefore cannot
    // grow the queue past 64.
    if (config_.server && datagram.size() >= kMinInitialSize && stateless_.size() < 64) {
      std::vector<uint8_t> answer(256);
      // write_version_negotiation returns 0 on failure. The answer then shrinks to empty and is
      // not queued.
      answer.resize(detail::write_version_negotiation(answer, header));
      if (!answer.empty()) stateless_.emplace_back(from, std::move(answer));
    }
    return;
  }
  auto key = key_of(header.dcid);
  if (!key) {
    ++stats_.dropped_invalid;
    return;
  }
  // A known ID wins over everything else, including long-form packets. A retransmitted Initial for
  // a connection that already exists reaches that connection and does not start a new one.
  if (auto it = cids_.find(*key); it != cids_.end()) {
    detail::receive(*it->second, from, datagram, now);
    remove_finished();
    return;
  }
  // Only a long-form packet with an unknown ID can start a server connection. Short-form packets
  // and client endpoints count it as an unknown ID.
  if (config_.server && header.long_form) {
    accept_initial(from, datagram, header, now);
    return;
  }
  ++stats_.dropped_unknown_cid;
}

// Handshake and connection counts are checked for the whole endpoint and then per source address.
// Example: with max_connections_per_source 8, a source with 3 handshakes and 5 connections is
// refused. An address not in sources_ has nothing in flight and passes.
bool Endpoint::over_limits(const base::SocketAddr& from) const {
  const auto& l = config_.limits;
  if (handshakes_ >= l.max_handshakes || connections_.size() >= l.max_connections) return true;
  auto it = sources_.find(from.address());
  if (it == sources_.end()) return false;
  return it->second.handshakes >= l.max_handshakes_per_source ||
         it->second.handshakes + it->second.connections >= l.max_connections_per_source;
}

void Endpoint::accept_initial(const base::SocketAddr& from, std::span<const uint8_t> datagram,
                              const detail::PacketHeader& /*header*/, Instant now) {
  if (!detail::is_acceptable_initial(datagram)) {
    ++stats_.dropped_invalid;
    return;
  }
  // The Initial is validated before the limits are checked. An invalid Initial is counted as
  // invalid even when the endpoint is full.
  if (over_limits(from)) {
    ++stats_.dropped_over_limit;
    return;
  }
  auto conn = detail::new_server_connection(*this, server_tls_, config_.server->transport,
                                            config_.local, from, datagram, now);
  if (!conn) {
    SPDLOG_LOGGER_DEBUG(endpoint_log(), "QUIC connection from {} not started: {}", from,
                        conn.error());
    ++stats_.dropped_invalid;
    // This is the same cleanup of untracked entries as in connect.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (!it->second.conn) {
        for (auto& k : it->second.cids) cids_.erase(k);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    return;
  }
  auto& impl = (*conn)->impl();
  // The connection must be tracked before its first datagram is fed in, so that the send wish
  // raised by that receive is kept. The counts raised here are taken back in handshake_done or
  // remove_finished.
  track(impl, *conn);
  connections_[&impl].source = from.address();
  ++handshakes_;
  ++sources_[from.address()].handshakes;
  detail::receive(impl, from, datagram, now);
  remove_finished();
}

void Endpoint::add_connection_id(std::span<const uint8_t> cid, Connection::Impl& conn) {
  auto key = key_of(cid);
  if (!key) return;
  // If another connection already has this ID, the map now points it at `conn`. The older
  // connection's Entry still lists the key.
  cids_[*key] = &conn;
  connections_[&conn].cids.push_back(*key);
}

void Endpoint::remove_connection_id(std::span<const uint8_t> cid) {
  auto key = key_of(cid);
  if (!key) return;
  auto it = cids_.find(*key);
  if (it == cids_.end()) return;
  // This removes the key from the list of the connection the map names, so that finishing the
  // connection does not erase it twice.
  auto& cids = connections_[it->second].cids;
  std::erase(cids, *key);
  cids_.erase(it);
}

void Endpoint::wants_to_send(Connection::Impl& conn) {
  auto it = connections_.find(&conn);
  // Untracked connections are ignored, and the `pending` flag keeps each connection in pending_ at
  // most once.
  if (it == connections_.end() || !it->second.conn || it->second.pending) return;
  it->second.pending = true;
  pending_.push_back(&conn);
}

// Server only, and only once per connection. The source's slot moves from handshakes to
// connections, and the connection becomes available to `accept`.
void Endpoint::handshake_done(Connection::Impl& conn) {
  auto it = connections_.find(&conn);
  if (it == connections_.end() || !it->second.handshaking) return;
  it->second.handshaking = false;
  --handshakes_;
  auto& count = sources_[it->second.source];
  --count.handshakes;
  ++count.connections;
  accept_queue_.push_back(it->second.conn);
}

std::optional<Transmit> Endpoint::poll_transmit(std::span<uint8_t> out, Instant now) {
  // Queued stateless answers go out before any connection data. An answer longer than `out` is cut
  // to out.size().
  if (!stateless_.empty()) {
    auto [to, bytes] = std::move(stateless_.front());
    stateless_.pop_front();
    const size_t n = std::min(bytes.size(), out.size());
    std::memcpy(out.data(), bytes.data(), n);
    ++stats_.datagrams_out;
    return Transmit{to, n};
  }
  while (!pending_.empty()) {
    auto* impl = pending_.front();
    pending_.pop_front();
    auto it = connections_.find(impl);
    if (it == connections_.end()) continue;
    auto written = detail::write_datagram(*impl, out, now);
    // A connection with nothing to send leaves the queue until its next wants_to_send. Its flag is
    // cleared so that call can queue it again.
    if (!written) {
      it->second.pending = false;
      continue;
    }
    // Round robin: the connection goes to the back, so busy connections
    // take turns.
    pending_.push_back(impl);
    ++stats_.datagrams_out;
    return Transmit{detail::remote_of(*impl), *written};
  }
  // The poll found nothing, so closing connections are cleaned up here as well.
  remove_finished();
  return std::nullopt;
}

void Endpoint::close_all(uint64_t code, std::string_view reason) {
  for (auto& [impl, entry] : connections_) {
    if (entry.conn) entry.conn->close(code, reason);
  }
}

Instant Endpoint::next_deadline() const {
  Instant earliest = kNever;
  // A connection that is finished reports kNever. The result is kNever only when no connection has
  // a deadline.
  for (auto& [impl, entry] : connections_) earliest = std::min(earliest, detail::expiry(*impl));
  return earliest;
}

void Endpoint::handle_timeout(Instant now) {
  // Connections whose deadline has not come are skipped. Expired ones may close, so
  // remove_finished follows.
  for (auto& [impl, entry] : connections_) {
    if (detail::expiry(*impl) <= now) detail::handle_expiry(*impl, now);
  }
  remove_finished();
}

void Endpoint::remove_finished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto* impl = it->first;
    auto& entry = it->second;
    const bool closed = entry.conn && entry.conn->is_closed();
    // A connection that closes before its handshake completes counts as a failed handshake. For a
    // server, it is logged in the bounded failed_handshakes_ list, where the oldest entry is
    // dropped at kFailedHandshakes. Its source slot moves to `connections`, and that count is
    // taken back below once the connection is finished.
    if (closed && entry.handshaking) {
      // A handshake that failed frees its slot at once.
      entry.handshaking = false;
      if (entry.conn->is_server()) {
        if (failed_handshakes_.size() == kFailedHandshakes) failed_handshakes_.pop_front();
        const auto& e = entry.conn->error();
        failed_handshakes_.push_back(
            {entry.conn->remote(),
             e ? *e : base::Error(base::ErrorKind::Other, "handshake failed")});
      }
      --handshakes_;
      --sources_[entry.source].handshakes;
      ++sources_[entry.source].connections;
    }
    // A closed connection stays tracked until the adapter marks it finished after its drain
    // period. Its IDs keep routing late packets to it until then.
    if (!entry.conn || !detail::is_finished(*impl)) {
      ++it;
      continue;
    }
    for (auto& k : entry.cids) cids_.erase(k);
    if (entry.pending) std::erase(pending_, impl);
    if (entry.conn->is_server()) {
      auto src = sources_.find(entry.source);
      // The source record is erased only when both of its counts reach zero. The `connections > 0`
      // test keeps the count from wrapping below zero.
      if (src != sources_.end() && src->second.connections > 0 && --src->second.connections == 0 &&
          src->second.handshakes == 0) {
        sources_.erase(src);
      }
    }
    detail::detach(*impl);
    it = connections_.erase(it);
  }
}

}  // namespace quic
