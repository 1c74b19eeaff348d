// The only file that speaks to ngtcp2 0.12 and its GnuTLS helper. ngtcp2 owns
// the GnuTLS session's pointer slot (it holds our ngtcp2_crypto_conn_ref); our
// state is reached through the ref's user_data.

#include "quic/ngtcp2_adapter.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "quic/byte_queue.h"

namespace quic {
namespace detail {

// Credentials and checks shared by every connection of one role, held through shared_ptr by the
// endpoint and by each connection. The destructor frees the credentials once the last holder is
// gone.
struct TlsContext {
  gnutls_certificate_credentials_t credentials = nullptr;
  std::vector<std::string> alpn;
  CertificateCheck check;
  bool server = false;
  bool require_client_certificate = false;

  TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext() {
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }
};

}  // namespace detail

namespace {

// TLS 1.3 only (QUIC needs it); no middlebox compatibility records.
constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
// A close reason is cut to this many bytes on the wire.
constexpr size_t kMaxReason = 256;

uint64_t to_ns(Instant t) { return static_cast<uint64_t>(t.count()); }
// Library times at or above kNever's count, including the largest uint64 the library can return,
// map to kNever instead of overflowing int64.
Instant from_ns(uint64_t ns) {
  return ns >= static_cast<uint64_t>(kNever.count()) ? kNever : Instant(static_cast<int64_t>(ns));
}
template <class D>
uint64_t duration_ns(D d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::string lib_error_text(int rv) { return ngtcp2_strerror(rv); }

// Per-stream state for both halves. A stream is erased only when the transport has closed it and
// both halves are done (released, or absent for a unidirectional stream).
struct Stream {
  StreamId id = 0;
  bool local = false;
  bool has_send = true;
  bool has_receive = true;
  // Send half.
  ByteQueue send;     // [acknowledged, written)
  uint64_t sent = 0;  // offset handed to the transport
  bool fin_wanted = false;
  bool fin_sent = false;
  bool in_ready = false;
  // The peer sent STOP_SENDING. The library answers it with RESET_STREAM
  // on its own and tells us only by refusing further data.
  bool stopped_by_peer = false;
  bool reset_sent = false;
  bool send_released = false;
  // Receive half.
  ByteQueue receive;      // [read, received)
  // Connection credit is returned for bytes read or discarded. `credited` stops the same bytes
  // from being returned twice.
  uint64_t credited = 0;  // connection credit given back up to here
  bool fin_received = false;
  std::optional<uint64_t> reset_by_peer;
  bool stop_sent = false;
  bool receive_released = false;
  // The transport closed the stream.
  bool closed = false;

  bool send_done() const { return !has_send || send_released; }
  bool receive_done() const { return !has_receive || receive_released; }
  // Reports whether there is still stream data or a FIN to give the transport. Once the peer
  // stopped the stream or we reset it, there is nothing left to send.
  bool has_unsent() const {
    return !stopped_by_peer && !reset_sent && (sent < send.end() || (fin_wanted && !fin_sent));
  }
};

}  // namespace

// Owned by its Connection, with `self` pointing back. Every library callback finds this object
// through user_data, or through `ref` for the TLS side. `host` is null once the endpoint has
// detached.
struct Connection::Impl {
  detail::ConnectionHost* host = nullptr;
  Connection* self = nullptr;
  std::shared_ptr<detail::TlsContext> tls;
  TransportConfig transport;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // The GnuTLS session's pointer slot holds the address of this member, so the Impl must not move
  // once setup_session has run.
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  sockaddr_storage remote_sa{};
  socklen_t remote_len = 0;
  base::SocketAddr remote;
  std::string server_name;
  std::vector<uint8_t> peer_certificate;
  // Set by verify_peer_cb when our certificate check refuses the peer. It becomes the close reason
  // when the library reports a crypto error.
  std::optional<base::Error> refusal;  // our certificate check's verdict

  State state = State::Handshaking;
  std::optional<base::Error> error;
  // The CONNECTION_CLOSE datagram, written once by close_with and copied out again on each resend.
  std::vector<uint8_t> close_packet;
  // Number of close resends still owed. Each one is spent by write_datagram and added back by
  // datagrams that arrive while Closing, up to 4.
  int close_resends = 0;
  // When a closing or closed connection may be forgotten. handle_expiry sets `finished` once this
  // time has passed.
  Instant drop_at = kNever;
  bool finished = false;
  // The latest time passed in by the owner. Calls without a time parameter, such as close_with,
  // use it.
  Instant now{0};

  std::unordered_map<StreamId, Stream> streams;
  // IDs of streams that may have data or a FIN to send. The in_ready flag keeps each stream in it
  // at most once.
  std::deque<StreamId> ready;
  // IDs of streams the peer opened that accept_stream has not yet handed out.
  std::deque<StreamId> incoming;
  // Called on each state change that a waiting reader, writer or acceptor may care about. It may
  // be empty.
  std::function<void()> waker;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The library connection is deleted before the TLS session it uses.
  ~Impl() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (session != nullptr) gnutls_deinit(session);
  }

  void wake() {
    if (waker) waker();
  }
  void want_send() {
    if (host != nullptr) host->wants_to_send(*this);
  }
  // Points into local_sa and remote_sa, so the result stays valid only while this Impl lives and
  // the addresses are not changed.
  ngtcp2_path path() {
    return ngtcp2_path{
        {reinterpret_cast<sockaddr*>(&local_sa), local_len},
        {reinterpret_cast<sockaddr*>(&remote_sa), remote_len},
        nullptr,
    };
  }
  Stream* find(StreamId id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }
  const Stream* find(StreamId id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }
  // Queues the stream and asks the host to poll only when there is something to send, so a stream
  // with an empty buffer never enters `ready`.
  void queue_ready(Stream& s) {
    if (!s.in_ready && s.has_unsent()) {
      s.in_ready = true;
      ready.push_back(s.id);
      want_send();
    }
  }
  // Gives the peer back connection credit for bytes that will never be read
  // or that were read, up to `offset` of the stream.
  void credit_to(Stream& s, uint64_t offset) {
    // Returns only the growth. Example: with credited 1000 and offset 4000, the connection window
    // grows by 3000 and credited becomes 4000; a later call with offset 3000 does nothing. Once
    // the connection is closing, only the counter moves.
    if (offset > s.credited) {
      if (conn != nullptr && !is_closed_state())
        ngtcp2_conn_extend_max_offset(conn, offset - s.credited);
      s.credited = offset;
    }
  }
  bool is_closed_state() const { return state == State::Closing || state == State::Closed; }
  // Erasing here invalidates every Stream pointer that callers hold, so callers must look the
  // stream up again afterwards.
  void forget_if_done(StreamId id) {
    auto* s = find(id);
    if (s != nullptr && s->closed && s->send_done() && s->receive_done()) streams.erase(id);
  }

  // Keeps the first reason the connection ended; later reasons are dropped. Waiters are still
  // woken.
  void end(base::Error why) {
    if (!error) error = std::move(why);
    wake();
  }
  // Ends the connection with a CONNECTION_CLOSE carrying `cc`.
  void close_with(const ngtcp2_connection_close_error& cc, base::Error why);
  void close_with_liberr(int rv, base::Error why) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    close_with(cc, std::move(why));
  }
  // Ends the connection with no CONNECTION_CLOSE sent. drop_at is now, so the next timeout pass
  // finishes it.
  void closed_silently(base::Error why) {
    state = State::Closed;
    drop_at = now;
    end(std::move(why));
  }
  void peer_closed();
};

namespace {

Connection::Impl& impl_of(ngtcp2_conn* /*conn*/, void* user_data) {
  return *static_cast<Connection::Impl*>(user_data);
}

// Turns the peer's CONNECTION_CLOSE into an error. Application codes and TLS alerts are labelled
// as such, a transport code of zero with no reason is a plain close, and anything else is shown as
// a transport error in hex.
base::Error peer_close_error(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return base::Error(base::ErrorKind::Closed,
                       reason.empty()
                           ? fmt::format("application code {}", cc.error_code)
                           : fmt::format("{} (application code {})", reason, cc.error_code))
        .context("connection closed by peer");
  }
  // Transport codes from NGTCP2_CRYPTO_ERROR to 0xff above it carry a TLS alert as their offset.
  // Example: base + 40 gives alert 40.
  if (cc.error_code >= NGTCP2_CRYPTO_ERROR && cc.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    const auto alert = static_cast<unsigned>(cc.error_code - NGTCP2_CRYPTO_ERROR);
    return base::Error(base::ErrorKind::InvalidData,
                       reason.empty() ? fmt::format("TLS alert {}", alert)
                                      : fmt::format("{} (TLS alert {})", reason, alert))
        .context("peer refused the handshake");
  }
  if (cc.error_code == NGTCP2_NO_ERROR && reason.empty()) {
    return base::Error(base::ErrorKind::Closed, "connection closed by peer");
  }
  return base::Error(base::ErrorKind::Other,
                     reason.empty()
                         ? fmt::format("transport error {:#x}", cc.error_code)
                         : fmt::format("{} (transport error {:#x})", reason, cc.error_code))
      .context("connection closed by peer");
}

}  // namespace

// Does nothing on a second call, so the first reason and close packet are kept.
void Connection::Impl::close_with(const ngtcp2_connection_close_error& cc, base::Error why) {
  if (is_closed_state()) return;
  // The buffer is the configured payload size, but never less than 1200 bytes.
  close_packet.resize(std::max<size_t>(transport.max_udp_payload, 1200));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_packet.data(),
                                                    close_packet.size(), &cc, to_ns(now));
  // If the library cannot write a close packet, the connection closes silently instead.
  if (n <= 0) {
    close_packet.clear();
    closed_silently(std::move(why));
    return;
  }
  close_packet.resize(static_cast<size_t>(n));
  // One send is owed at once. The packet is kept for answering later datagrams, and the connection
  // is forgotten after three probe timeouts.
  close_resends = 1;
  state = State::Closing;
  drop_at = now + 3 * Instant(static_cast<int64_t>(ngtcp2_conn_get_pto(conn)));
  want_send();
  end(std::move(why));
}

// The peer sent CONNECTION_CLOSE and the library is draining, so nothing more is sent. The state
// goes straight to Closed, and the connection is kept for three probe timeouts to absorb late
// packets.
void Connection::Impl::peer_closed() {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  state = State::Closed;
  drop_at = now + 3 * Instant(static_cast<int64_t>(ngtcp2_conn_get_pto(conn)));
  end(peer_close_error(cc));
}

namespace {

// --- callbacks -------------------------------------------------------------

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* /*ctx*/) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Each new connection ID and its reset token are random. The ID is registered with the host so
// that datagrams addressed to it reach this connection.
int get_new_connection_id_cb(ngtcp2_conn* conn, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                             void* user_data) {
  auto& c = impl_of(conn, user_data);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = cidlen;
  if (c.host != nullptr) c.host->add_connection_id({cid->data, cidlen}, c);
  return 0;
}

int remove_connection_id_cb(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* user_data) {
  auto& c = impl_of(conn, user_data);
  if (c.host != nullptr) c.host->remove_connection_id({cid->data, cid->datalen});
  return 0;
}

// On a server this marks the connection accepted, and it happens after verify_peer_cb has passed
// the client's certificate. A client waits for handshake_confirmed_cb instead.
int handshake_completed_cb(ngtcp2_conn* conn, void* user_data) {
  auto& c = impl_of(conn, user_data);
  if (c.server) {
    // The client's Finished arrived, its certificate (if required) checked.
    c.state = Connection::State::Established;
    if (c.host != nullptr) c.host->handshake_done(c);
    c.wake();
  }
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn* conn, void* user_data) {
  auto& c = impl_of(conn, user_data);
  // A client learns only now that the server accepted its certificate.
  if (!c.server && c.state == Connection::State::Handshaking) {
    c.state = Connection::State::Established;
    c.wake();
  }
  return 0;
}

// Only streams the peer opens are recorded here; open_stream records local ones. A peer's
// unidirectional stream has no send half.
int stream_open_cb(ngtcp2_conn* conn, int64_t id, void* user_data) {
  auto& c = impl_of(conn, user_data);
  if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
  auto& s = c.streams[id];
  s.id = id;
  s.local = false;
  s.has_send = ngtcp2_is_bidi_stream(id) != 0;
  c.incoming.push_back(id);
  c.wake();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t /*offset*/,
                        const uint8_t* data, size_t len, void* user_data, void* /*stream_data*/) {
  auto& c = impl_of(conn, user_data);
  auto* s = c.find(id);
  // Data for a stream that is unknown, released or reset is dropped. Its connection credit is
  // returned at once so the peer's window does not shrink for good.
  if (s == nullptr || s->receive_released || s->reset_by_peer) {
    // Nobody will read these bytes: hand their credit straight back.
    ngtcp2_conn_extend_max_offset(conn, len);
    if (s != nullptr) s->credited += len;
    return 0;
  }
  s->receive.append({data, len});
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->fin_received = true;
  c.wake();
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn* conn, int64_t id, uint64_t offset, uint64_t len,
                                void* user_data, void* /*stream_data*/) {
  auto& c = impl_of(conn, user_data);
  if (auto* s = c.find(id)) {
    // Acknowledged bytes leave the send buffer, which makes room for writers. Waking lets waiting
    // writes and `flushed` check again.
    s->send.consume_to(offset + len);
    c.wake();
  }
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, uint32_t /*flags*/, int64_t id, uint64_t /*code*/,
                    void* user_data, void* /*stream_data*/) {
  auto& c = impl_of(conn, user_data);
  // Each peer stream that closes raises the peer's stream limit by one, so the number it may have
  // open stays at the configured maximum.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    // One more stream the peer may open.
    if (ngtcp2_is_bidi_stream(id) != 0) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  if (auto* s = c.find(id)) {
    s->closed = true;
    // Unacknowledged bytes can no longer be sent. The stream is forgotten here if both halves were
    // already released.
    s->send.clear();
    c.wake();
    c.forget_if_done(id);
  }
  return 0;
}

int stream_reset_cb(ngtcp2_conn* conn, int64_t id, uint64_t final_size, uint64_t code,
                    void* user_data, void* /*stream_data*/) {
  auto& c = impl_of(conn, user_data);
  if (auto* s = c.find(id)) {
    if (!s->reset_by_peer) s->reset_by_peer = code;
    s->receive.clear();
    // Bytes up to the final size count against the connection window even if they never arrived.
    // Example: with credited 1000 and final_size 5000, the peer gets 4000 back.
    c.credit_to(*s, final_size);
    c.wake();
  }
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn* conn, int64_t id, uint64_t /*max_data*/, void* user_data,
                              void* /*stream_data*/) {
  auto& c = impl_of(conn, user_data);
  // New flow-control credit from the peer puts a blocked stream back into `ready`.
  if (auto* s = c.find(id)) c.queue_ready(*s);
  return 0;
}

int extend_max_local_streams_cb(ngtcp2_conn* conn, uint64_t /*max_streams*/, void* user_data) {
  // The peer allowed more streams, so waiting openers are woken to try again.
  impl_of(conn, user_data).wake();
  return 0;
}

// GnuTLS calls this once the peer's certificate has arrived.
int verify_peer_cb(gnutls_session_t session) {
  // The session pointer is the ngtcp2_crypto_conn_ref set in setup_session, and its user_data is
  // the Impl.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& c = *static_cast<Connection::Impl*>(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  std::vector<std::vector<uint8_t>> chain;
  chain.reserve(count);
  for (unsigned i = 0; i < count; ++i)
    chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  // The leaf certificate is kept for peer_certificate() even when no check is configured.
  if (!chain.empty()) c.peer_certificate = chain.front();
  // With no check configured, any certificate, or none, is accepted. With a check configured, a
  // missing chain is refused.
  if (!c.tls->check) return 0;
  if (chain.empty()) {
    c.refusal = base::Error(base::ErrorKind::InvalidData, "no certificate presented");
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto verdict = c.tls->check(chain, c.server_name);
  if (!verdict) {
    c.refusal = std::move(verdict.error());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection::Impl*>(ref->user_data)->conn;
}

// Crypto and handshake work goes to the ngtcp2 GnuTLS helpers. Only a server handles the client's
// first Initial, and only a client sends it and handles Retry. Both roles share the stream, ID and
// handshake hooks above.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_cb;
  cb.extend_max_local_streams_uni = extend_max_local_streams_cb;
  return cb;
}

// Every parameter the system relies on is set here, none left to the
// library's defaults.
void fill_settings(ngtcp2_settings& st, const TransportConfig& t, Instant now) {
  // Start from the library's defaults so that fields not set here have defined values.
  ngtcp2_settings_default(&st);
  st.initial_ts = to_ns(now);
  st.initial_rtt = duration_ns(t.initial_rtt);
  st.max_tx_udp_payload_size = t.max_udp_payload;
  st.handshake_timeout = duration_ns(t.handshake_timeout);
  st.cc_algo = t.congestion == Congestion::Bbr ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
  st.no_pmtud = t.path_mtu_discovery ? 0 : 1;
  // No window auto-tuning beyond what is configured.
  st.max_window = t.connection_window;
  st.max_stream_window = t.stream_window;
}

void fill_params(ngtcp2_transport_params& p, const TransportConfig& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_window;
  p.initial_max_stream_data_bidi_remote = t.stream_window;
  p.initial_max_stream_data_uni = t.stream_window;
  p.initial_max_data = t.connection_window;
  p.initial_max_streams_bidi = t.max_streams_bidi;
  p.initial_max_streams_uni = t.max_streams_uni;
  p.max_idle_timeout = duration_ns(t.idle_timeout);
  p.active_connection_id_limit = 4;
}

// Copies the raw socket address and zeroes the rest of the storage.
void store_addr(const base::SocketAddr& a, sockaddr_storage& sa, socklen_t& len) {
  std::memset(&sa, 0, sizeof sa);
  len = static_cast<socklen_t>(a.size());
  std::memcpy(&sa, a.data(), a.size());
}

// Reports whether the name parses as an IPv4 or IPv6 address.
bool is_ip_literal(std::string_view name) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(name), ec);
  return !ec;
}

// Must run after the library connection exists, since the final step attaches the session to
// c.conn. On failure, the partly set-up session is freed by ~Impl.
base::Result<void> setup_session(Connection::Impl& c) {
  auto fail_tls = [](int rv, std::string_view what) {
    return base::failf(base::ErrorKind::Other, "{}: {}", what, gnutls_strerror(rv));
  };
  int rv = gnutls_init(&c.session, c.server ? GNUTLS_SERVER : GNUTLS_CLIENT);
  if (rv != 0) return fail_tls(rv, "TLS session");
  if ((rv = gnutls_priority_set_direct(c.session, kPriority, nullptr)) != 0) {
    return fail_tls(rv, "TLS priorities");
  }
  rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.session)
                : ngtcp2_crypto_gnutls_configure_client_session(c.session);
  if (rv != 0) return base::fail(base::ErrorKind::Other, "QUIC TLS hooks");
  // ngtcp2's GnuTLS helper finds the connection through this ref, which is stored in the session's
  // pointer slot; verify_peer_cb reads the same slot.
  c.ref.get_conn = get_conn_cb;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.session, &c.ref);
  if ((rv = gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, c.tls->credentials)) != 0) {
    return fail_tls(rv, "TLS credentials");
  }
  if (!c.tls->alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (auto& p : c.tls->alpn) {
      protos.push_back(
          {reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    }
    // A server requires ALPN: the handshake fails unless the client offers one of the listed
    // protocols. A client only offers them.
    rv = gnutls_alpn_set_protocols(c.session, protos.data(), static_cast<unsigned>(protos.size()),
                                   c.server ? GNUTLS_ALPN_MANDATORY : 0);
    if (rv != 0) return fail_tls(rv, "ALPN");
  }
  gnutls_session_set_verify_function(c.session, verify_peer_cb);
  // A client certificate is requested only when the server has a check for it.
  if (c.server && c.tls->require_client_certificate) {
    gnutls_certificate_server_set_request(c.session, GNUTLS_CERT_REQUIRE);
  }
  // SNI carries only DNS names. An IP literal is never sent as a server name, though the check
  // still receives it as server_name.
  if (!c.server && !c.server_name.empty() && !is_ip_literal(c.server_name)) {
    rv = gnutls_server_name_set(c.session, GNUTLS_NAME_DNS, c.server_name.data(),
                                c.server_name.size());
    if (rv != 0) return fail_tls(rv, "server name");
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
  return {};
}

// Credentials are allocated even without an identity, so a client without a certificate still has
// a credential set to attach.
base::Result<std::shared_ptr<detail::TlsContext>> make_tls(const std::optional<TlsIdentity>& id,
                                                           bool server) {
  auto ctx = std::make_shared<detail::TlsContext>();
  ctx->server = server;
  int rv = gnutls_certificate_allocate_credentials(&ctx->credentials);
  if (rv != 0)
    return base::failf(base::ErrorKind::Other, "TLS credentials: {}", gnutls_strerror(rv));
  if (id) {
    const gnutls_datum_t cert{
        reinterpret_cast<unsigned char*>(const_cast<char*>(id->cert_pem.data())),
        static_cast<unsigned>(id->cert_pem.size())};
    const gnutls_datum_t key{
        reinterpret_cast<unsigned char*>(const_cast<char*>(id->key_pem.data())),
        static_cast<unsigned>(id->key_pem.size())};
    rv = gnutls_certificate_set_x509_key_mem(ctx->credentials, &cert, &key, GNUTLS_X509_FMT_PEM);
    // A negative return from GnuTLS means the PEM certificate or key could not be loaded.
    if (rv < 0) {
      return base::failf(base::ErrorKind::InvalidInput, "certificate or key not usable: {}",
                         gnutls_strerror(rv));
    }
  }
  return ctx;
}

}  // namespace

// --- detail interface ------------------------------------------------------

namespace detail {

base::Result<std::shared_ptr<TlsContext>> make_client_tls(const ClientConfig& config) {
  auto ctx = make_tls(config.identity, false);
  if (!ctx) return ctx;
  (*ctx)->alpn = config.alpn;
  (*ctx)->check = config.check_server;
  return ctx;
}

base::Result<std::shared_ptr<TlsContext>> make_server_tls(const ServerConfig& config) {
  auto ctx = make_tls(config.identity, true);
  if (!ctx) return ctx;
  (*ctx)->alpn = config.alpn;
  (*ctx)->check = config.check_client;
  (*ctx)->require_client_certificate = static_cast<bool>(config.check_client);
  return ctx;
}

HeaderStatus decode_header(std::span<const uint8_t> datagram, PacketHeader& out) {
  // The library asserts on an empty datagram.
  if (datagram.empty()) return HeaderStatus::Invalid;
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength);
  // A version the library does not know still yields IDs for a Version Negotiation answer. Any
  // other decode error makes the datagram invalid.
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return HeaderStatus::Invalid;
  out.long_form = !datagram.empty() && (datagram[0] & 0x80) != 0;
  out.version = vc.version;
  out.dcid = {vc.dcid, vc.dcidlen};
  out.scid = vc.scid != nullptr ? std::span<const uint8_t>{vc.scid, vc.scidlen}
                                : std::span<const uint8_t>{};
  return rv == 0 ? HeaderStatus::Ok : HeaderStatus::UnsupportedVersion;
}

bool is_acceptable_initial(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return false;
  ngtcp2_pkt_hd hd{};
  return ngtcp2_accept(&hd, datagram.data(), datagram.size()) == 0;
}

// The random byte fills the free bits of the first byte. The answer lists only QUIC version 1. It
// returns 0 when the packet does not fit in `out`.
size_t write_version_negotiation(std::span<uint8_t> out, const PacketHeader& header) {
  uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // The answer swaps the IDs: its destination is the client's source ID.
  const auto n = ngtcp2_pkt_write_version_negotiation(
      out.data(), out.size(), unused, header.scid.data(), header.scid.size(), header.dcid.data(),
      header.dcid.size(), versions, 1);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void random_bytes(std::span<uint8_t> out) { gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()); }

namespace {

// Builds the Impl and the shared Connection around it. The library connection and TLS session are
// left to the callers.
std::shared_ptr<Connection> make_connection(ConnectionHost& host, std::shared_ptr<TlsContext> tls,
                                            const TransportConfig& transport,
                                            const base::SocketAddr& local,
                                            const base::SocketAddr& remote, Instant now) {
  auto impl = std::make_unique<Connection::Impl>();
  impl->host = &host;
  impl->tls = std::move(tls);
  impl->transport = transport;
  impl->server = impl->tls->server;
  impl->remote = remote;
  impl->now = now;
  store_addr(local, impl->local_sa, impl->local_len);
  store_addr(remote, impl->remote_sa, impl->remote_len);
  auto* raw = impl.get();
  auto conn = std::make_shared<Connection>(std::move(impl));
  // The back pointer lets the Impl reach its own handle.
  raw->self = conn.get();
  return conn;
}

}  // namespace

base::Result<std::shared_ptr<Connection>> new_client_connection(
    ConnectionHost& host, std::shared_ptr<TlsContext> tls, const TransportConfig& transport,
    const base::SocketAddr& local, const base::SocketAddr& remote, std::string_view server_name,
    Instant now) {
  auto conn = make_connection(host, std::move(tls), transport, local, remote, now);
  auto& c = conn->impl();
  c.server_name = server_name;
  ngtcp2_cid dcid{}, scid{};
  // This first destination ID is random and is never registered with the host; only our own source
  // ID is.
  dcid.datalen = 18;
  random_bytes({dcid.data, dcid.datalen});
  scid.datalen = kCidLength;
  random_bytes({scid.data, scid.datalen});
  ngtcp2_settings st;
  fill_settings(st, transport, now);
  ngtcp2_transport_params params;
  fill_params(params, transport);
  const auto callbacks = make_callbacks(false);
  const auto path = c.path();
  const int rv = ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1,
                                        &callbacks, &st, &params, nullptr, &c);
  if (rv != 0)
    return base::failf(base::ErrorKind::Other, "QUIC connection: {}", lib_error_text(rv));
  // A keep-alive is set only for a positive duration.
  if (transport.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c.conn, duration_ns(transport.keep_alive));
  }
  if (auto r = setup_session(c); !r) return base::fail(std::move(r.error()));
  host.add_connection_id({scid.data, scid.datalen}, c);
  // Asks the host to poll. The first Initial is written by the next write_datagram.
  c.want_send();
  return conn;
}

// Parses the client's Initial a second time to get its version and IDs. The client's source ID
// becomes our destination.
base::Result<std::shared_ptr<Connection>> new_server_connection(
    ConnectionHost& host, std::shared_ptr<TlsContext> tls, const TransportConfig& transport,
    const base::SocketAddr& local, const base::SocketAddr& remote, std::span<const uint8_t> initial,
    Instant now) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, initial.data(), initial.size()) != 0) {
    return base::fail(base::ErrorKind::InvalidData, "not an acceptable Initial");
  }
  auto conn = make_connection(host, std::move(tls), transport, local, remote, now);
  auto& c = conn->impl();
  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  random_bytes({scid.data, scid.datalen});
  ngtcp2_settings st;
  fill_settings(st, transport, now);
  ngtcp2_transport_params params;
  fill_params(params, transport);
  // Records the ID the client first chose, as the protocol requires the server to echo it back.
  params.original_dcid = hd.dcid;
  const auto callbacks = make_callbacks(true);
  const auto path = c.path();
  const int rv = ngtcp2_conn_server_new(&c.conn, &hd.scid, &scid, &path, hd.version, &callbacks,
                                        &st, &params, nullptr, &c);
  if (rv != 0)
    return base::failf(base::ErrorKind::Other, "QUIC connection: {}", lib_error_text(rv));
  if (transport.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(c.conn, duration_ns(transport.keep_alive));
  }
  if (auto r = setup_session(c); !r) return base::fail(std::move(r.error()));
  host.add_connection_id({scid.data, scid.datalen}, c);
  // The client keeps sending to the ID it chose until it hears from us.
  host.add_connection_id({hd.dcid.data, hd.dcid.datalen}, c);
  return conn;
}

// Feeds one datagram to the connection and turns library errors into a closing state. A successful
// read asks the host to poll, since acknowledgements or data may now be due.
void receive(Connection::Impl& c, const base::SocketAddr& remote, std::span<const uint8_t> datagram,
             Instant now) {
  c.now = now;
  if (c.state == Connection::State::Closing) {
    // Answer what still arrives with our close again, a few times at most.
    if (c.close_resends < 4) {
      ++c.close_resends;
      c.want_send();
    }
    return;
  }
  if (c.state == Connection::State::Closed) return;
  // The path follows the address the latest datagram came from.
  if (remote != c.remote) {
    c.remote = remote;
    store_addr(remote, c.remote_sa, c.remote_len);
  }
  const auto path = c.path();
  ngtcp2_pkt_info pi{};
  const int rv =
      ngtcp2_conn_read_pkt(c.conn, &path, &pi, datagram.data(), datagram.size(), to_ns(now));
  if (rv == 0) {
    c.want_send();
    return;
  }
  // Draining means the peer closed. Drop ends the connection silently. A discarded packet changes
  // nothing. Any other error closes with a transport error.
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      c.peer_closed();
      return;
    case NGTCP2_ERR_DROP_CONN:
      c.closed_silently(base::Error(base::ErrorKind::InvalidData, "connection dropped"));
      return;
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    // A refusal by our certificate check becomes the close reason. Otherwise the TLS alert number
    // is used.
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      const auto alert = ngtcp2_conn_get_tls_alert(c.conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      base::Error why =
          c.refusal ? *c.refusal
                    : base::Error(base::ErrorKind::InvalidData, fmt::format("TLS alert {}", alert));
      // The reason is cut to kMaxReason bytes. cc points into `reason`, which lives until
      // close_with has written the packet.
      std::string reason = why.full().substr(0, kMaxReason);
      cc.reason = reinterpret_cast<uint8_t*>(reason.data());
      cc.reasonlen = reason.size();
      c.close_with(cc, std::move(why).context("handshake failed"));
      return;
    }
    default:
      c.close_with_liberr(rv, base::Error(base::ErrorKind::InvalidData, lib_error_text(rv)));
  }
}

namespace {

// Collects the stream's unsent bytes as up to `max` vectors.
size_t unsent_vectors(const Stream& s, std::array<ngtcp2_vec, 8>& vecs, size_t budget) {
  // `budget` caps the total bytes at the datagram size. Example: with 2000 and 1000 bytes unsent
  // in two chunks and a budget of 1200, one vector of 1200 bytes is produced.
  size_t n = 0;
  uint64_t offset = s.sent;
  while (n < vecs.size() && offset < s.send.end() && budget > 0) {
    auto chunk = s.send.contiguous_at(offset);
    const size_t take = std::min(chunk.size(), budget);
    vecs[n++] = ngtcp2_vec{const_cast<uint8_t*>(chunk.data()), take};
    offset += take;
    budget -= take;
  }
  return n;
}

void drop_ready_front(Connection::Impl& c) {
  if (auto* s = c.find(c.ready.front())) s->in_ready = false;
  c.ready.pop_front();
}

}  // namespace

// Fills one datagram. While closing, it copies out the saved close packet. Otherwise it gives the
// library stream data from the front of `ready` with MORE set, so several streams can share one
// packet. It returns nullopt when nothing is due.
std::optional<size_t> write_datagram(Connection::Impl& c, std::span<uint8_t> out, Instant now) {
  c.now = now;
  if (c.state == Connection::State::Closing) {
    // A close packet is sent only while a resend is owed and only if it fits in `out`.
    if (c.close_resends == 0 || c.close_packet.size() > out.size()) return std::nullopt;
    --c.close_resends;
    std::memcpy(out.data(), c.close_packet.data(), c.close_packet.size());
    return c.close_packet.size();
  }
  if (c.state == Connection::State::Closed) return std::nullopt;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::array<ngtcp2_vec, 8> vecs{};
  for (;;) {
    Stream* s = nullptr;
    // Entries that no longer have anything to send are dropped until a stream with work is found.
    // With no such stream, only control frames are written (id -1).
    while (!c.ready.empty()) {
      s = c.find(c.ready.front());
      if (s != nullptr && s->has_unsent()) break;
      drop_ready_front(c);
      s = nullptr;
    }
    const int64_t id = s != nullptr ? s->id : -1;
    size_t count = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (s != nullptr) {
      count = unsent_vectors(*s, vecs, out.size());
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      size_t total = 0;
      for (size_t i = 0; i < count; ++i) total += vecs[i].len;
      // FIN goes only with the vectors that reach the last byte written. Example: with sent 100,
      // end 300 and 200 bytes offered, FIN is set.
      if (s->fin_wanted && s->sent + total == s->send.end()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    const auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, out.data(), out.size(),
                                             &accepted, flags, id, vecs.data(), count, to_ns(now));
    // A callback inside the call may have closed and forgotten the stream.
    s = id >= 0 ? c.find(id) : nullptr;
    if (s != nullptr && accepted >= 0) {
      s->sent += static_cast<uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->sent == s->send.end())
        s->fin_sent = true;
      if (!s->has_unsent() && !c.ready.empty() && c.ready.front() == id) drop_ready_front(c);
    }
    // The packet still has room, so the loop tries the next ready stream.
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    // When the write side is shut and we did not reset it, the peer must have sent STOP_SENDING.
    // Buffered bytes are dropped, and waiters are woken so writes see the stopped stream.
    if (n == NGTCP2_ERR_STREAM_SHUT_WR && s != nullptr && !s->reset_sent) {
      s->stopped_by_peer = true;
      s->send.clear();
      c.wake();
    }
    // A blocked or gone stream leaves `ready`, and the loop keeps filling the packet with other
    // streams or control frames.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
        n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // Waits for credit (extend_max_stream_data puts it back) or is gone.
      if (id >= 0 && !c.ready.empty() && c.ready.front() == id) drop_ready_front(c);
      continue;
    }
    // Any other library error closes the connection. The recursive call then finds the Closing
    // state and returns the close packet, or nullopt if the close was silent.
    if (n < 0) {
      c.close_with_liberr(static_cast<int>(n),
                          base::Error(base::ErrorKind::Other, lib_error_text(static_cast<int>(n))));
      return write_datagram(c, out, now);
    }
    ngtcp2_conn_update_pkt_tx_time(c.conn, to_ns(now));
    // Zero means the library had nothing to send now.
    if (n == 0) return std::nullopt;
    return static_cast<size_t>(n);
  }
}

// A closing connection reports drop_at until it is finished, then kNever, so next_deadline stops
// waking for it.
Instant expiry(const Connection::Impl& c) {
  if (c.is_closed_state()) return c.finished ? kNever : c.drop_at;
  return from_ns(ngtcp2_conn_get_expiry(c.conn));
}

// For a closing or closed connection, reaching drop_at only marks it finished; the endpoint then
// removes it. The check against the library's expiry ignores calls that come too early.
void handle_expiry(Connection::Impl& c, Instant now) {
  c.now = now;
  if (c.is_closed_state()) {
    if (now >= c.drop_at) {
      c.state = Connection::State::Closed;
      c.finished = true;
    }
    return;
  }
  if (now < from_ns(ngtcp2_conn_get_expiry(c.conn))) return;
  const int rv = ngtcp2_conn_handle_expiry(c.conn, to_ns(now));
  if (rv == 0) {
    c.want_send();
    return;
  }
  // Idle and handshake timeouts close silently, so no close packet is sent.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    c.closed_silently(base::Error(base::ErrorKind::TimedOut, "idle timeout"));
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    c.closed_silently(base::Error(base::ErrorKind::TimedOut, "handshake timed out"));
  } else {
    c.close_with_liberr(rv, base::Error(base::ErrorKind::Other, lib_error_text(rv)));
  }
}

bool is_finished(const Connection::Impl& c) { return c.finished; }
const base::SocketAddr& remote_of(const Connection::Impl& c) { return c.remote; }
// Called when the endpoint stops tracking the connection. A live connection is ended with
// "endpoint closed", and either way it is marked finished.
void detach(Connection::Impl& c) {
  c.host = nullptr;
  if (!c.is_closed_state()) {
    c.state = Connection::State::Closed;
    c.end(base::Error(base::ErrorKind::Closed, "endpoint closed"));
  }
  c.finished = true;
}

}  // namespace detail

// --- Connection: the application's side ------------------------------------

namespace {

// The stored reason is wrapped when there is one; otherwise a plain "connection closed" error is
// returned.
base::Error closed_error(const Connection::Impl& c) {
  if (c.error) return base::Error(*c.error).context("connection closed");
  return base::Error(base::ErrorKind::Closed, "connection closed");
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Connection::State Connection::state() const { return impl_->state; }
const std::optional<base::Error>& Connection::error() const { return impl_->error; }
bool Connection::is_server() const { return impl_->server; }
const base::SocketAddr& Connection::remote() const { return impl_->remote; }
const std::string& Connection::server_name() const { return impl_->server_name; }
const std::vector<uint8_t>& Connection::peer_certificate() const { return impl_->peer_certificate; }
void Connection::set_waker(std::function<void()> waker) { impl_->waker = std::move(waker); }

// Only an established connection with stream credit left from the peer can open a stream, so
// waiting openers can test this before calling open_stream.
bool Connection::can_open(StreamKind kind) const {
  auto& c = *impl_;
  if (c.state != State::Established) return false;
  return (kind == StreamKind::Bidi ? ngtcp2_conn_get_streams_bidi_left(c.conn)
                                   : ngtcp2_conn_get_streams_uni_left(c.conn)) > 0;
}

base::Result<StreamId> Connection::open_stream(StreamKind kind) {
  auto& c = *impl_;
  if (c.is_closed_state()) return base::fail(closed_error(c));
  if (c.state != State::Established)
    return base::fail(base::ErrorKind::Other, "handshake not done");
  StreamId id = 0;
  const int rv = kind == StreamKind::Bidi ? ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr)
                                          : ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED)
    return base::fail(base::ErrorKind::Other, "stream limit reached");
  if (rv != 0) return base::fail(base::ErrorKind::Other, lib_error_text(rv));
  // Local streams are recorded here. A unidirectional stream has no receive half.
  auto& s = c.streams[id];
  s.id = id;
  s.local = true;
  s.has_receive = kind == StreamKind::Bidi;
  return id;
}

std::optional<StreamId> Connection::accept_stream() {
  auto& c = *impl_;
  if (c.incoming.empty()) return std::nullopt;
  const auto id = c.incoming.front();
  c.incoming.pop_front();
  return id;
}

// Queues as many bytes as fit under stream_send_buffer and returns that count, which may be 0 when
// the buffer is full. Example: with a limit of 65536 and 60000 unacknowledged bytes, writing 10000
// accepts 5536.
base::Result<size_t> Connection::write(StreamId id, std::span<const uint8_t> bytes) {
  auto& c = *impl_;
  auto* s = c.find(id);
  if (s == nullptr || !s->has_send || s->send_released) {
    return base::fail(base::ErrorKind::InvalidInput, "no such stream to write");
  }
  if (s->stopped_by_peer) {
    return base::fail(base::ErrorKind::Closed, "peer stopped the stream");
  }
  if (s->reset_sent) return base::fail(base::ErrorKind::Closed, "stream was reset");
  if (c.is_closed_state() || s->closed) return base::fail(closed_error(c));
  if (s->fin_wanted) return base::fail(base::ErrorKind::InvalidInput, "stream already finished");
  const size_t room = c.transport.stream_send_buffer > s->send.size()
                          ? c.transport.stream_send_buffer - s->send.size()
                          : 0;
  const size_t n = std::min(room, bytes.size());
  if (n == 0) return size_t{0};
  s->send.append(bytes.first(n));
  c.queue_ready(*s);
  return n;
}

// Repeated calls succeed and queue the FIN only once. A stream the peer stopped needs no FIN, so
// finishing it still succeeds.
base::Result<void> Connection::finish(StreamId id) {
  auto& c = *impl_;
  auto* s = c.find(id);
  if (s == nullptr || !s->has_send)
    return base::fail(base::ErrorKind::InvalidInput, "no such stream to finish");
  // The peer no longer wants the bytes: there is nothing left to end.
  if (s->stopped_by_peer) return {};
  if (s->reset_sent) return base::fail(base::ErrorKind::Closed, "stream was reset");
  if (c.is_closed_state()) return base::fail(closed_error(c));
  if (!s->fin_wanted) {
    s->fin_wanted = true;
    c.queue_ready(*s);
  }
  return {};
}

base::Result<ReadResult> Connection::read(StreamId id, std::span<uint8_t> out) {
  auto& c = *impl_;
  auto* s = c.find(id);
  if (s == nullptr || !s->has_receive || s->receive_released) {
    return base::fail(base::ErrorKind::InvalidInput, "no such stream to read");
  }
  if (s->reset_by_peer) {
    return base::failf(base::ErrorKind::Closed, "peer reset the stream (code {})",
                       *s->reset_by_peer);
  }
  ReadResult r;
  r.bytes = s->receive.read(out);
  // Bytes read give the peer new stream credit, and connection credit up to the new read offset.
  // Example: reading 500 bytes from offset 0 credits 500 to both.
  if (r.bytes > 0 && !c.is_closed_state()) {
    ngtcp2_conn_extend_max_stream_offset(c.conn, id, r.bytes);
    c.credit_to(*s, s->receive.begin());
    c.want_send();
  }
  // The end is reported only after the FIN has arrived and every byte before it has been read.
  r.finished = s->fin_received && s->receive.empty();
  // An error is returned only when nothing was read, the end has not been reached and the
  // connection is closing.
  if (r.bytes == 0 && !r.finished && c.is_closed_state()) return base::fail(closed_error(c));
  return r;
}

// True for any terminal condition, and for a stream that is gone, so that a waiting reader wakes
// and `read` reports the outcome.
bool Connection::readable(StreamId id) const {
  auto& c = *impl_;
  auto* s = c.find(id);
  return s == nullptr || !s->receive.empty() || s->fin_received || s->reset_by_peer ||
         c.is_closed_state();
}

// True when the buffer has room, and also for any terminal condition so that `write` returns the
// error instead of waiting.
bool Connection::writable(StreamId id) const {
  auto& c = *impl_;
  auto* s = c.find(id);
  return s == nullptr || s->stopped_by_peer || s->reset_sent || s->closed || c.is_closed_state() ||
         s->send.size() < c.transport.stream_send_buffer;
}

// Bytes written but not yet acknowledged; 0 for a stream that is gone.
size_t Connection::unacknowledged(StreamId id) const {
  auto* s = impl_->find(id);
  return s == nullptr ? 0 : s->send.size();
}

// Buffered bytes are dropped and the library sends RESET_STREAM. Calls after the first do nothing.
void Connection::reset(StreamId id, uint64_t code) {
  auto& c = *impl_;
  auto* s = c.find(id);
  if (s == nullptr || !s->has_send || s->reset_sent || c.is_closed_state()) return;
  s->reset_sent = true;
  s->send.clear();
  ngtcp2_conn_shutdown_stream_write(c.conn, id, code);
  c.want_send();
}

void Connection::stop_sending(StreamId id, uint64_t code) {
  auto& c = *impl_;
  auto* s = c.find(id);
  if (s == nullptr || !s->has_receive || s->stop_sent || c.is_closed_state()) return;
  s->stop_sent = true;
  ngtcp2_conn_shutdown_stream_read(c.conn, id, code);
  c.want_send();
}

// Releasing a send half that is still open finishes it in order. The stream is then forgotten if
// it is otherwise done.
void Connection::release_send(StreamId id) {
  auto& c = *impl_;
  auto* s = c.find(id);
  if (s == nullptr || s->send_released) return;
  if (s->has_send && !s->fin_wanted && !s->reset_sent && !s->stopped_by_peer &&
      !c.is_closed_state()) {
    s->fin_wanted = true;
    c.queue_ready(*s);
  }
  s->send_released = true;
  c.forget_if_done(id);
}

// If the stream was not read to its end and was not reset, the peer is asked with code 0 to stop.
// Buffered bytes are dropped, and their connection credit is returned up to everything received.
void Connection::release_receive(StreamId id) {
  auto& c = *impl_;
  auto* s = c.find(id);
  if (s == nullptr || s->receive_released) return;
  if (s->has_receive && !(s->fin_received && s->receive.empty()) && !s->reset_by_peer) {
    stop_sending(id, 0);
  }
  s->receive_released = true;
  s->receive.clear();
  c.credit_to(*s, s->receive.end());
  c.want_send();
  c.forget_if_done(id);
}

// Closes with an application error code. The reason is cut to kMaxReason bytes, and a second call
// does nothing.
void Connection::close(uint64_t code, std::string_view reason) {
  auto& c = *impl_;
  if (c.is_closed_state()) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  const auto cut = reason.substr(0, kMaxReason);
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const uint8_t*>(cut.data()), cut.size());
  c.close_with(cc, base::Error(base::ErrorKind::Closed, "closed locally"));
}

}  // namespace quic
