// The QUIC engine end to end in memory: two endpoints over seeded lossy
// links and a manual clock.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <map>
#include <random>
#include <set>
#include <string>

#include "lossy_net.h"
#include "pattern.h"
#include "support/sanitized.h"
#include "support/test_certs.h"

// Cases name only the options they change; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using quic::Connection;
using quic::StreamKind;
using quic_test::LossyNet;

// Fixed addresses for the in-memory net. The hostile-datagram test also sends from kClientAddr,
// the live connection's source, and gives it to its flood endpoint as that endpoint's local
// address.
const base::SocketAddr kClientAddr(boost::asio::ip::make_address("127.0.0.1"), 40000);
const base::SocketAddr kServerAddr(boost::asio::ip::make_address("127.0.0.2"), 443);

// Incremental SHA-256 over OpenSSL's digest API: call update any number of times, then done once
// for the 32-byte result. Copying is deleted because two copies would free the same context.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> b) { EVP_DigestUpdate(ctx, b.data(), b.size()); }
  std::array<uint8_t, 32> done() {
    std::array<uint8_t, 32> out{};
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    return out;
  }
};

// Accepts a peer only if the SHA-256 of the first chain entry equals cert.fingerprint; the name
// argument is ignored. The refusal text is what the refusal test searches for in both sides'
// errors.
quic::CertificateCheck pin(const test_support::TestCert& cert) {
  return [fp = cert.fingerprint](std::span<const std::vector<uint8_t>> chain,
                                 std::string_view) -> base::Result<void> {
    std::array<uint8_t, 32> got{};
    unsigned len = 0;
    EVP_Digest(chain[0].data(), chain[0].size(), got.data(), &len, EVP_sha256(), nullptr);
    if (got != fp)
      return base::fail(base::ErrorKind::InvalidData, "fingerprint mismatch (test pin)");
    return {};
  };
}

// Fields not named at a call site keep these defaults. loss and seed go straight to LossyNet; a
// zero loss makes lossless links.
struct Options {
  quic::TransportConfig client_transport;
  quic::TransportConfig server_transport;
  bool server_checks_client = false;
  bool client_has_identity = true;
  // A null pin means each side pins the other's own certificate, so the handshake succeeds;
  // pointing one at a different certificate makes that side refuse.
  const test_support::TestCert* client_pins = nullptr;  // default: the server's certificate
  const test_support::TestCert* server_pins = nullptr;  // default: the client's certificate
  double loss = 0;
  uint64_t seed = 1;
};

// Two endpoints joined by a LossyNet. conn and peer stay null until connect(), and peer stays null
// if the server never accepts.
class Pair {
 public:
  explicit Pair(const Options& o = {}) {
    // Function-local statics, so both certificates are made once per process and shared by every
    // Pair.
    static const auto server_cert = test_support::make_self_signed();
    static const auto client_cert = test_support::make_self_signed({.common_name = "client"});
    quic::EndpointConfig sc{.local = kServerAddr};
    sc.server = quic::ServerConfig{.transport = o.server_transport,
                                   .identity = {server_cert.cert_pem, server_cert.key_pem}};
    // The server checks a client certificate only when server_checks_client is set; otherwise no
    // check_client is installed.
    if (o.server_checks_client)
      sc.server->check_client = pin(o.server_pins ? *o.server_pins : client_cert);
    quic::EndpointConfig cc{.local = kClientAddr};
    cc.client = quic::ClientConfig{.transport = o.client_transport};
    if (o.client_has_identity)
      cc.client->identity = quic::TlsIdentity{client_cert.cert_pem, client_cert.key_pem};
    cc.client->check_server = pin(o.client_pins ? *o.client_pins : server_cert);
    server = std::move(*quic::Endpoint::create(std::move(sc)));
    client = std::move(*quic::Endpoint::create(std::move(cc)));
    // net is declared after both endpoints, so it is destroyed before them.
    net = std::make_unique<LossyNet>(*client, *server, o.loss, o.seed);
  }

  // Connects and runs until both sides are established or one has failed.
  void connect() {
    conn = *client->connect(kServerAddr, "localhost", net->now());
    // Polls accept() on every step until the server hands over the connection. The loop also stops
    // when the client closes, so a refused handshake ends with peer still null.
    net->run_until([&] {
      if (!peer) peer = server->accept();
      return (conn->is_established() && peer) || conn->is_closed();
    });
  }

  std::unique_ptr<quic::Endpoint> server;
  std::unique_ptr<quic::Endpoint> client;
  std::unique_ptr<LossyNet> net;
  std::shared_ptr<Connection> conn;  // client side
  std::shared_ptr<Connection> peer;  // server side
};

using quic_test::pattern;

// Reads what is there; returns whether the stream finished.
bool drain(Connection& c, quic::StreamId id, std::vector<uint8_t>& into) {
  // Keeps reading until the stream reports its end or a read returns no bytes. false means more
  // may come later. A read error is recorded as a failure and treated like an end, so a caller's
  // run_until loop stops instead of spinning.
  std::array<uint8_t, 16384> buf{};
  for (;;) {
    auto r = c.read(id, buf);
    if (!r) ADD_FAILURE() << r.error().full();
    if (!r) return true;
    into.insert(into.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->bytes));
    if (r->finished) return true;
    if (r->bytes == 0) return false;
  }
}

TEST(QuicEngine, HandshakeAndEchoOnOneStream) {
  Pair p;
  p.connect();
  ASSERT_TRUE(p.conn->is_established()) << (p.conn->error() ? p.conn->error()->full() : "");
  ASSERT_TRUE(p.peer);
  auto id = *p.conn->open_stream(StreamKind::Bidi);
  const auto hello = pattern(100'000, 3);
  size_t sent = 0;
  std::vector<uint8_t> got, back;
  std::optional<quic::StreamId> sid;
  bool answered = false;
  ASSERT_TRUE(p.net->run_until([&] {
    // write may take only part of the span, so sent advances by what was accepted and the rest is
    // retried on a later step.
    if (sent < hello.size()) sent += *p.conn->write(id, std::span(hello).subspan(sent));
    // Called on every step once everything is written; later results are discarded.
    if (sent == hello.size()) (void)p.conn->finish(id);
    if (!sid) sid = p.peer->accept_stream();
    // The server answers only after it has drained the whole request. Releasing its send half then
    // ends the reply, which is what lets the client's drain report the end.
    if (sid && !answered && drain(*p.peer, *sid, got)) {
      const std::string pong = "pong";
      EXPECT_EQ(*p.peer->write(*sid, std::span(reinterpret_cast<const uint8_t*>(pong.data()), 4)),
                4u);
      p.peer->release_send(*sid);
      answered = true;
    }
    return answered && drain(*p.conn, id, back);
  }));
  EXPECT_EQ(got, hello);
  EXPECT_EQ(std::string(back.begin(), back.end()), "pong");
  EXPECT_EQ(p.conn->peer_certificate().empty(), false);
}

// A refused certificate ends the handshake on both sides, and both report
// the checking side's text.
TEST(QuicEngine, RefusedCertificateFailsBothWaysWithTheVerifiersText) {
  // A certificate neither side holds, so pinning to it must fail the check.
  const auto stranger = test_support::make_self_signed({.common_name = "stranger"});
  struct Case {
    const char* name;
    Options options;
  };
  const Case cases[] = {
      {"client refuses the server", {.client_pins = &stranger}},
      {"server refuses the client", {.server_checks_client = true, .server_pins = &stranger}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.options);
    p.connect();
    // Waits until the client has closed and the server holds no connection, showing the refusal
    // ended the handshake at both ends.
    ASSERT_TRUE(
        p.net->run_until([&] { return p.conn->is_closed() && p.server->connection_count() == 0; }));
    ASSERT_TRUE(p.conn->error());
    EXPECT_NE(p.conn->error()->full().find("fingerprint mismatch (test pin)"), std::string::npos)
        << p.conn->error()->full();
    EXPECT_FALSE(p.peer) << "a refused handshake is never accepted";
  }
}

TEST(QuicEngine, ClientWithoutCertificateIsRefusedWhenOneIsRequired) {
  // With no identity the client sends no certificate while the server requires one; the test looks
  // for the TLS alert number in the client's error text.
  Pair p({.server_checks_client = true, .client_has_identity = false});
  p.connect();
  ASSERT_TRUE(p.net->run_until([&] { return p.conn->is_closed(); }));
  EXPECT_FALSE(p.peer);
  EXPECT_NE(p.conn->error()->full().find("TLS alert 116"), std::string::npos)
      << p.conn->error()->full();
}

// 4 MiB a stream (512 KiB under a sanitizer).
TEST(QuicEngine, FiftyStreamsOfMegabytesSurviveFivePercentLoss) {
  Pair p({.loss = 0.05, .seed = 42});
  p.connect();
  ASSERT_TRUE(p.conn->is_established());
  constexpr size_t kStreams = 50;
  // test_volume scales the size down under a sanitizer, as the comment above says.
  constexpr size_t kSize = support::test_volume(4 << 20);
  struct Out {
    quic::StreamId id;
    std::vector<uint8_t> data;
    size_t sent = 0;
    std::array<uint8_t, 32> digest{};
  };
  std::vector<Out> outs;
  for (size_t i = 0; i < kStreams; ++i) {
    // Seed 1000 + i gives each stream different content, so a mix-up between streams would fail
    // its digest.
    Out o{*p.conn->open_stream(StreamKind::Bidi), pattern(kSize, 1000 + i)};
    // The digest is taken up front, so the receiver keeps only a running hash and a byte count per
    // stream, not a copy of 50 buffers.
    Sha256 h;
    h.update(o.data);
    o.digest = h.done();
    outs.push_back(std::move(o));
  }
  std::map<quic::StreamId, std::pair<std::unique_ptr<Sha256>, size_t>> ins;
  std::map<quic::StreamId, std::array<uint8_t, 32>> finished;
  std::array<uint8_t, 65536> buf{};
  ASSERT_TRUE(p.net->run_until([&] {
    for (auto& o : outs) {
      if (o.sent < o.data.size()) o.sent += *p.conn->write(o.id, std::span(o.data).subspan(o.sent));
      // Called on every step once a stream is fully written; the receiver relies on this release
      // to see the stream's end.
      if (o.sent == o.data.size()) p.conn->release_send(o.id);
    }
    while (auto id = p.peer->accept_stream()) ins[*id] = {std::make_unique<Sha256>(), 0};
    for (auto& [id, in] : ins) {
      if (finished.contains(id)) continue;
      for (;;) {
        auto r = p.peer->read(id, buf);
        // A read error returns true at once and stops the run; the checks after the loop then
        // report the streams that did not finish.
        if (!r) return true;
        in.first->update(std::span(buf).first(r->bytes));
        in.second += r->bytes;
        if (r->finished) {
          finished[id] = in.first->done();
          // Once a stream has ended, the server releases both of its halves.
          p.peer->release_receive(id);
          p.peer->release_send(id);
          break;
        }
        // No bytes and no end yet: move on to the next stream and come back on a later step.
        if (r->bytes == 0) break;
      }
    }
    return finished.size() == kStreams;
  }));
  for (auto& o : outs) {
    ASSERT_TRUE(finished.contains(o.id)) << o.id;
    EXPECT_EQ(finished[o.id], o.digest) << "stream " << o.id;
    EXPECT_EQ(ins[o.id].second, kSize);
  }
  // a_to_b counts the client-to-server direction; the check confirms datagrams were actually lost.
  EXPECT_GT(p.net->a_to_b().lost, 100u) << "the links did lose datagrams";
}

TEST(QuicEngine, UnidirectionalStreamsCarryOneWay) {
  Pair p;
  p.connect();
  std::vector<quic::StreamId> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = *p.conn->open_stream(StreamKind::Uni);
    const auto data = pattern(10'000 + i, i);
    ASSERT_EQ(*p.conn->write(id, data), data.size());
    p.conn->release_send(id);
    // A unidirectional stream opened here has only a send half, so reading it fails.
    EXPECT_FALSE(p.conn->read(id, std::span<uint8_t>()).has_value()) << "no receive half";
    ids.push_back(id);
  }
  std::map<quic::StreamId, std::vector<uint8_t>> got;
  std::set<quic::StreamId> done;
  ASSERT_TRUE(p.net->run_until([&] {
    while (auto id = p.peer->accept_stream()) got[*id];
    for (auto& [id, bytes] : got) {
      if (!done.contains(id) && drain(*p.peer, id, bytes)) done.insert(id);
    }
    return done.size() == 3;
  }));
  // got is a map keyed by stream ID, so it iterates in ascending ID order. The check relies on IDs
  // ascending in the order the streams were opened, so that i matches each stream's pattern.
  int i = 0;
  for (auto& [id, bytes] : got) {
    EXPECT_EQ(bytes, pattern(10'000 + i, i));
    // At the receiving end the same stream has no send half, so writing fails.
    EXPECT_FALSE(p.peer->write(id, bytes).has_value()) << "no send half";
    ++i;
  }
}

TEST(QuicEngine, FinishStopAndReset) {
  Pair p;
  p.connect();
  // Runs the net until the server accepts a stream and returns its ID.
  auto accept_one = [&] {
    std::optional<quic::StreamId> sid;
    EXPECT_TRUE(p.net->run_until([&] { return (sid = p.peer->accept_stream()).has_value(); }));
    return *sid;
  };
  const std::vector<uint8_t> some(1000, 7);

  // Reset: the reader learns the code.
  auto a = *p.conn->open_stream(StreamKind::Bidi);
  ASSERT_EQ(*p.conn->write(a, some), some.size());
  auto pa = accept_one();
  // Reset with code 7; the server's next read fails with a message that carries the code.
  p.conn->reset(a, 7);
  ASSERT_TRUE(
      p.net->run_until([&] { return !p.peer->read(pa, std::span<uint8_t>()).has_value(); }));
  EXPECT_EQ(p.peer->read(pa, std::span<uint8_t>()).error().full(),
            "peer reset the stream (code 7)");

  // Stop: a reader that lets go before the end stops the writer, whose
  // finish still succeeds.
  auto b = *p.conn->open_stream(StreamKind::Bidi);
  ASSERT_EQ(*p.conn->write(b, some), some.size());
  auto pb = accept_one();
  // The server lets go of its receive half before the data ends. Once that reaches the client, its
  // writes fail.
  p.peer->release_receive(pb);
  ASSERT_TRUE(p.net->run_until([&] { return !p.conn->write(b, some).has_value(); }));
  EXPECT_EQ(p.conn->write(b, some).error().full(), "peer stopped the stream");
  // After the peer stopped the stream, finish still succeeds.
  EXPECT_TRUE(p.conn->finish(b).has_value());

  // Finish after the connection closed is an error.
  auto c = *p.conn->open_stream(StreamKind::Bidi);
  // After close, finishing a stream fails. The server sees the close as application code 0.
  p.conn->close();
  EXPECT_FALSE(p.conn->finish(c).has_value());
  ASSERT_TRUE(p.net->run_until([&] { return p.peer->is_closed(); }));
  EXPECT_NE(p.peer->error()->full().find("application code 0"), std::string::npos)
      << p.peer->error()->full();
}

// A reader that does not read holds its writer to the credit it granted plus
// the writer's own send buffer; reading lets the writer go on.
TEST(QuicEngine, StalledReaderStopsItsWriter) {
  quic::TransportConfig t;
  t.stream_window = 64 * 1024;
  // Window 64 KiB plus send buffer 32 KiB: the writer can have at most 98,304 of the 1,048,576
  // bytes accepted while nobody reads.
  t.stream_send_buffer = 32 * 1024;
  Pair p({.client_transport = t, .server_transport = t});
  p.connect();
  auto id = *p.conn->open_stream(StreamKind::Bidi);
  const auto data = pattern(1 << 20, 9);
  size_t sent = 0;
  auto write_more = [&] { sent += *p.conn->write(id, std::span(data).subspan(sent)); };
  // The predicate never returns true, so this runs the full 30 s of manual time. During that time
  // the server neither accepts nor reads.
  p.net->run_until(
      [&] {
        write_more();
        return false;
      },
      30s);
  EXPECT_LE(sent, t.stream_window + t.stream_send_buffer);
  EXPECT_GE(sent, t.stream_window);
  EXPECT_FALSE(p.conn->writable(id));
  // The stream already reached the server during the stalled run, so accept succeeds without
  // running the net again.
  auto sid = *p.peer->accept_stream();
  std::vector<uint8_t> got;
  ASSERT_TRUE(p.net->run_until([&] {
    write_more();
    if (sent == data.size()) (void)p.conn->finish(id);
    return drain(*p.peer, sid, got);
  }));
  EXPECT_EQ(got, data);
}

TEST(QuicEngine, IdleConnectionsExpireUnlessKeptAlive) {
  quic::TransportConfig idle;
  idle.idle_timeout = 2s;
  quic::TransportConfig kept = idle;
  // Only the client sends keep-alives, every 500 ms. That is enough to keep the server's 2 s idle
  // timer from firing through 20 s.
  kept.keep_alive = 500ms;
  {
    Pair p({.client_transport = idle, .server_transport = idle});
    p.connect();
    ASSERT_TRUE(p.conn->is_established());
    ASSERT_TRUE(p.net->run_until([&] { return p.conn->is_closed() && p.peer->is_closed(); }));
    EXPECT_EQ(p.conn->error()->full(), "idle timeout");
    EXPECT_EQ(p.peer->error()->full(), "idle timeout");
    // The idle close is reported with the TimedOut kind as well as the text.
    EXPECT_EQ(p.conn->error()->kind(), base::ErrorKind::TimedOut);
  }
  {
    Pair p({.client_transport = kept, .server_transport = idle});
    p.connect();
    p.net->run_for(20s);
    EXPECT_TRUE(p.conn->is_established());
    EXPECT_TRUE(p.peer->is_established());
  }
}

// Opening waits for credit: past the peer's limit opens fail, and the limit
// grows again as the peer's streams close.
TEST(QuicEngine, StreamLimitGrowsAsStreamsClose) {
  quic::TransportConfig t;
  t.max_streams_bidi = 4;
  Pair p({.client_transport = t, .server_transport = t});
  p.connect();
  std::vector<quic::StreamId> ids;
  // Four opens use all the credit the server granted, so a fifth fails at once.
  for (int i = 0; i < 4; ++i) ids.push_back(*p.conn->open_stream(StreamKind::Bidi));
  EXPECT_FALSE(p.conn->can_open(StreamKind::Bidi));
  EXPECT_EQ(p.conn->open_stream(StreamKind::Bidi).error().full(), "stream limit reached");
  // Releasing the send halves lets the server see each stream end.
  for (auto id : ids) {
    p.conn->release_send(id);
  }
  int closed = 0;
  ASSERT_TRUE(p.net->run_until([&] {
    while (auto sid = p.peer->accept_stream()) {
      p.peer->release_receive(*sid);
      p.peer->release_send(*sid);
      ++closed;
    }
    // The client releases its receive halves on every step. The predicate waits until the server
    // grants credit again, which happens once both ends of the old streams are released.
    for (auto id : ids) p.conn->release_receive(id);
    return p.conn->can_open(StreamKind::Bidi);
  }));
  EXPECT_EQ(closed, 4);
  EXPECT_TRUE(p.conn->open_stream(StreamKind::Bidi).has_value());
}

}  // namespace

namespace {

// Random, truncated and bit-flipped datagrams, unknown connection IDs,
// another version and a flood of Initials: dropped and counted, while a live
// connection goes on.
TEST(QuicEngine, HostileDatagramsLeaveLiveConnectionsUnharmed) {
  Pair p;
  p.connect();
  ASSERT_TRUE(p.conn->is_established());
  auto& server = *p.server;
  const auto now = p.net->now();
  // A fixed seed makes the damaged and random datagrams the same on every run.
  std::mt19937_64 rng(5);
  std::array<uint8_t, 2048> buf{};

  // A real short-header datagram of the live connection, then damaged copies.
  auto id = *p.conn->open_stream(StreamKind::Bidi);
  ASSERT_EQ(*p.conn->write(id, pattern(500, 1)), 500u);
  // Taken straight from the client endpoint, this one datagram bypasses the net and never reaches
  // the server intact.
  auto t = p.client->poll_transmit(buf, now);
  ASSERT_TRUE(t);
  const std::vector<uint8_t> live(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(t->len));
  for (size_t i = 0; i < 2000; ++i) {
    auto bad = live;
    // The index runs from 1 to size - 1, so byte 0 is never changed. Each copy has exactly one bit
    // flipped.
    bad[1 + rng() % (bad.size() - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
    server.receive(kClientAddr, bad, now);
    // The length rng() % size runs from 0 to size - 1, so each prefix is shorter than the whole
    // datagram.
    server.receive(kClientAddr, std::span(live).first(rng() % live.size()), now);
  }
  // Random bytes, and short headers naming nobody.
  for (size_t i = 0; i < 2000; ++i) {
    std::vector<uint8_t> junk(1 + rng() % 1500);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // On even rounds the top two bits of the first byte are forced to 01, which makes the datagram
    // look like the short headers named above.
    if (i % 2 == 0) junk[0] = static_cast<uint8_t>((junk[0] & 0x3f) | 0x40);
    server.receive(kClientAddr, junk, now);
  }
  // Initials: one of another version, then 10,000 from a crowd.
  quic::EndpointConfig flood_config{.local = kClientAddr};
  flood_config.client = quic::ClientConfig{};
  auto flood = std::move(*quic::Endpoint::create(std::move(flood_config)));
  std::vector<std::shared_ptr<Connection>> keep;
  // Each call opens a new client connection, kept alive in keep. It returns that connection's
  // first datagram and drains the rest of the flood endpoint's output, so the queue does not grow
  // over 10,000 calls.
  auto next_initial = [&] {
    keep.push_back(*flood->connect(kServerAddr, "localhost", now));
    auto ti = flood->poll_transmit(buf, now);
    std::vector<uint8_t> initial(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(ti->len));
    while (flood->poll_transmit(buf, now)) {
    }
    return initial;
  };
  auto other_version = next_initial();
  // Overwrites bytes 1 to 4, the version field of this long-header datagram, with a different
  // version.
  other_version[1] = other_version[2] = other_version[3] = other_version[4] = 0x0a;
  const auto versions_before = server.stats().dropped_version;
  server.receive(kClientAddr, other_version, now);
  EXPECT_EQ(server.stats().dropped_version, versions_before + 1);
  auto vn = server.poll_transmit(buf, now);
  ASSERT_TRUE(vn) << "an Initial of another version is answered with the versions we speak";
  EXPECT_EQ(vn->to, kClientAddr);
  // The reply's version field, bytes 1 to 4, is zero, the value RFC 9000 gives a Version
  // Negotiation packet.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 1, buf.begin() + 5), std::vector<uint8_t>(4, 0));

  for (uint32_t i = 0; i < 10'000; ++i) {
    // Even rounds each use a new address; odd rounds all share one address. That gives 5,000
    // Initials from distinct sources and 5,000 from a single one. The ports 1024 + i % 60000 stay
    // below 61,024, so they fit in 16 bits.
    const auto ip = i % 2 == 0 ? boost::asio::ip::address_v4(0x7f010000 + i / 2)  // many sources
                               : boost::asio::ip::address_v4(0x7f020001);         // one source
    server.receive(base::SocketAddr(ip, static_cast<uint16_t>(1024 + i % 60000)), next_initial(),
                   now);
  }
  // A default-constructed ListenerLimits, read to get the server's default handshake cap.
  const quic::ListenerLimits limits;
  EXPECT_LE(server.handshake_count(), limits.max_handshakes);
  EXPECT_GT(server.stats().dropped_over_limit, 9'000u);
  // Bit-flipped copies reach the live connection and fail its decryption
  // there; random bytes are dropped by the endpoint.
  EXPECT_GE(server.stats().dropped_invalid + server.stats().dropped_unknown_cid +
                server.stats().dropped_version,
            1900u);
  // Drains and discards whatever the server queued in answer to the flood.
  while (server.poll_transmit(buf, now)) {
  }

  // The live connection still carries a stream both ways.
  ASSERT_TRUE(p.conn->is_established());
  std::optional<quic::StreamId> sid;
  std::vector<uint8_t> got;
  ASSERT_TRUE(p.net->run_until([&] {
    (void)p.conn->finish(id);
    if (!sid) sid = p.peer->accept_stream();
    return sid && drain(*p.peer, *sid, got);
  }));
  // The 500 bytes written before the barrage still arrive intact.
  EXPECT_EQ(got, pattern(500, 1));
}

}  // namespace
