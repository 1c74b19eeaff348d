// The flows of the enhanced tunnel over a real QUIC connection on loopback:
// TCP connections (opening side and serving side), IP flows and their
// receiver, and the tunnel stack's output to the device.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "flow_fixture.h"
#include "netstack/stack.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_boot.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_decisions.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_service.h"
#include "qel_core/enhanced_tunnel/quic_over/ip_flow.h"
#include "qel_core/enhanced_tunnel/quic_over/stack_output.h"
#include "qel_core/enhanced_tunnel/quic_over/stack_view.h"
#include "qel_core/enhanced_tunnel/quic_over/tcp_flow.h"
#include "qel_core/nat/internal_nat.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace {

namespace asio = boost::asio;
namespace qo = qel_core::enhanced_tunnel::quic_over;
using asio::use_awaitable;
using base::Ipv4;
using flow_test::sa;
using qel_core::context::SubnetMapping;

// Makes deterministic pseudo-random bytes: each byte is the low 8 bits of one draw from a 64-bit
// Mersenne Twister seeded with `seed`. The same seed always gives the same bytes, so a test can
// compare an answer byte for byte against its request.
std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(seed);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Every stack in these tests has an MTU of 1380, so the 4000-byte payload in the device-delivery
// test is larger than one packet and has to be fragmented by the stack.
std::shared_ptr<netstack::Stack> new_stack(asio::io_context& io) {
  return *netstack::Stack::create(io.get_executor(), netstack::StackConfig::with_mtu(1380));
}

// Only `subnet_mapping` is set and every other runtime setting keeps its default. The list is
// frozen as a shared const vector inside the handle the service reads.
std::shared_ptr<const qel_core::core::RuntimeSettingsHandle> with_mappings(
    std::vector<SubnetMapping> list) {
  qel_core::core::RuntimeSettings s;
  s.subnet_mapping = std::make_shared<const std::vector<SubnetMapping>>(std::move(list));
  return std::make_shared<qel_core::core::RuntimeSettingsHandle>(std::move(s));
}

SubnetMapping mapping(const char* text) { return *SubnetMapping::parse(text); }

// The ports are 32-bit here, so a test can pass values above 65535. The "ports keep their low 16
// bits" row uses this: 0x10000 + 5 must come out as port 5 and 0x20050 as port 0x50, which is 80.
qel::client::QuicProxyHandshake tcp_handshake(Ipv4 src, uint32_t sport, Ipv4 dst, uint32_t dport) {
  qel::client::QuicProxyHandshake hs;
  auto* t = hs.mutable_tcp();
  t->set_src_ip(src.value());
  t->set_src_port(sport);
  t->set_dst_ip(dst.value());
  t->set_dst_port(dport);
  return hs;
}

// The protocol number is 32-bit as well. The device-delivery test passes 253 + 256 and expects the
// delivered packet to carry protocol 253.
qel::client::QuicProxyHandshake ip_handshake(uint32_t proto, Ipv4 src, Ipv4 dst) {
  qel::client::QuicProxyHandshake hs;
  auto* ip = hs.mutable_ip();
  ip->set_ip_next_header_protocol(proto);
  ip->set_src_ip(src.value());
  ip->set_dst_ip(dst.value());
  return hs;
}

// Builds one flow frame: a four-byte length followed by the payload. For a 3-byte payload {1, 2,
// 3} the result is 00 00 00 03 01 02 03, and an empty payload gives four zero bytes.
std::vector<uint8_t> frame(std::span<const uint8_t> payload) {
  const auto n = uint32_t(payload.size());
  std::vector<uint8_t> out(4 + payload.size());
  base::Ipv4(n).write_bytes(out.data());  // the same four big-endian bytes
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

// Everything a receive half yields up to its end (or its error).
asio::awaitable<std::vector<uint8_t>> read_all(quic::RecvStream& recv) {
  // The bytes of each read are appended before the error is checked, so data that arrives together
  // with the end of the stream is kept. Any error ends the loop, including a normal end and a
  // reset, and the caller cannot tell them apart.
  std::vector<uint8_t> out, buf(16384);
  for (;;) {
    auto [ec, n] = co_await recv.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(n));
    if (ec) co_return out;
  }
}

// Everything a stack connection yields up to its end.
asio::awaitable<base::Result<std::vector<uint8_t>>> read_all(const netstack::TcpStream& s) {
  // A read of zero bytes means the peer closed its write side, and the bytes collected so far are
  // returned. A failed read returns only the error, and everything read before it is dropped.
  std::vector<uint8_t> out, buf(16384);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
}

// ---- decisions ----

TEST(BiStreamTables, PathAndDelivery) {
  // One case of the decision table: a serving scope and the TCP path and flow delivery it must
  // produce. `what` labels the case in failure messages.
  struct Row {
    const char* what;
    qo::ServingScope scope;
    qo::TcpPath path;
    qo::FlowDelivery delivery;
  };
  using P = qo::TcpPath;
  using D = qo::FlowDelivery;
  // The rows pair the decisions consistently: every Nat path goes with Nat delivery, every Stack
  // path with Device delivery, and every Close path with Close delivery.
  const Row rows[] = {
      {"NAT serves it", {true, true, false, true}, P::Nat, D::Nat},
      {"NAT serves it, no device", {true, true, true, false}, P::Nat, D::Nat},
      {"refused without device", {true, false, true, false}, P::Close, D::Close},
      {"refused with device and stack", {true, false, false, true}, P::Stack, D::Device},
      {"refused with device, no stack", {true, false, false, false}, P::Close, D::Close},
      {"no NAT, stack", {false, false, false, true}, P::Stack, D::Device},
      {"no NAT, no stack", {false, false, false, false}, P::Close, D::Close},
  };
  // Both decision functions are checked against the same scope, so the two tables cannot drift
  // apart without a row failing.
  for (const auto& r : rows) {
    EXPECT_EQ(qo::tcp_stream_path(r.scope), r.path) << r.what;
    EXPECT_EQ(qo::flow_delivery(r.scope), r.delivery) << r.what;
  }
}

TEST(BiStreamTables, EndsOfATcpHandshake) {
  const std::vector<SubnetMapping> maps{mapping("10.100.0.0/24,192.168.1.0/24"),
                                        mapping("10.100.0.0/16,172.16.0.0/16")};
  struct Row {
    const char* what;
    qel::client::QuicProxyHandshake hs;
    std::string source, destination, error;
  };
  const Row rows[] = {
      {"plain", tcp_handshake(Ipv4(10, 26, 0, 2), 50000, Ipv4(10, 26, 0, 3), 80), "10.26.0.2:50000",
       "10.26.0.3:80", ""},
      {"first mapping wins", tcp_handshake(Ipv4(10, 26, 0, 2), 1, Ipv4(10, 100, 0, 7), 2),
       "10.26.0.2:1", "192.168.1.7:2", ""},
      {"ports keep their low 16 bits",
       tcp_handshake(Ipv4(10, 26, 0, 2), 0x10000 + 5, Ipv4(10, 26, 0, 3), 0x20050), "10.26.0.2:5",
       "10.26.0.3:80", ""},
      {"same ends", tcp_handshake(Ipv4(10, 26, 0, 2), 80, Ipv4(10, 26, 0, 2), 80), "", "",
       "tcp handshake failed, ip: 10.26.0.2:80"},
      {"same after mapping", tcp_handshake(Ipv4(192, 168, 1, 7), 80, Ipv4(10, 100, 0, 7), 80), "",
       "", "tcp handshake failed, ip: 192.168.1.7:80"},
      {"zero addresses", tcp_handshake(Ipv4(), 0, Ipv4(), 0), "", "",
       "tcp handshake failed, ip: 0.0.0.0:0"},
  };
  // Rows with an empty `error` must resolve to the given formatted ends. The other rows must fail
  // with exactly that full error text.
  for (const auto& r : rows) {
    auto ends = qo::tcp_stream_ends(r.hs.tcp(), maps);
    if (r.error.empty()) {
      ASSERT_TRUE(ends) << r.what << ": " << ends.error().full();
      EXPECT_EQ(base::to_string(ends->source), r.source) << r.what;
      EXPECT_EQ(base::to_string(ends->destination), r.destination) << r.what;
    } else {
      ASSERT_FALSE(ends) << r.what;
      EXPECT_EQ(ends.error().full(), r.error) << r.what;
    }
  }
  // Protocol numbers 17, 1 and 58 have names, and 253 falls back to "unknown".
  EXPECT_EQ(qo::ip_protocol_name(17), "Udp");
  EXPECT_EQ(qo::ip_protocol_name(1), "Icmp");
  EXPECT_EQ(qo::ip_protocol_name(58), "Icmpv6");
  EXPECT_EQ(qo::ip_protocol_name(253), "unknown");
}

// ---- the serving end ----

class FlowPair : public ::testing::Test {
 protected:
  // Serves with a tunnel stack whose "device" is an application stack.
  void start_with_stack(
      std::shared_ptr<const qel_core::core::RuntimeSettingsHandle> settings = {}) {
    // The tunnel stack and the application stack are joined both ways by pumps, so whatever the
    // service writes into the tunnel stack appears at the application stack as if it came off a
    // device.
    tunnel = new_stack(pair.io.io());
    app = new_stack(pair.io.io());
    flow_test::join(pair.io.io(), tunnel, app);
    qo::FlowContext ctx;
    ctx.stack = tunnel;
    // The raw endpoint on the tunnel stack gives the service a way to inject packets. It is opened
    // before the pair starts, so it exists before any stream is served.
    ctx.raw = *tunnel->open_raw();
    ctx.settings = std::move(settings);
    // The counting wrapper lets tests wait until each stream's service has returned, not only
    // until the stream was opened.
    service = std::make_shared<flow_test::CountingService>(
        std::make_shared<qo::FlowService>(std::move(ctx)));
    // Must come after the service is built, because `start` spawns the server loop with it and
    // connects the client session.
    pair.start(service);
  }
  void TearDown() override {
    // Closing the stacks makes their outputs and inputs fail, which ends both pump coroutines that
    // `join` spawned. The QUIC drivers are closed afterwards.
    if (tunnel) tunnel->close();
    if (app) app->close();
    pair.stop();
  }

  // Opens a bidirectional stream and writes `hs` and `data`, finishing
  // the stream when `finish`; then reads the answer to its end.
  std::vector<uint8_t> exchange(const qel::client::QuicProxyHandshake& hs,
                                std::vector<uint8_t> data, bool finish = true) {
    // The session pointer and the arguments are copied into the coroutine because it runs on the
    // runner's threads, not on the test thread.
    auto session = pair.session;
    return pair.io.run([session, hs, data, finish]() -> asio::awaitable<std::vector<uint8_t>> {
      auto st = co_await session->open_bidi();
      if (!st) co_return std::vector<uint8_t>{};
      auto& [send, recv] = *st;
      // The handshake frame and the data go out in a single write, so the handshake and the first
      // bytes can arrive together. The write result is ignored, and an answer that comes back
      // empty shows the failure.
      auto head = *qel_core::protocol::encode_proxy_handshake_frame(hs);
      head.insert(head.end(), data.begin(), data.end());
      auto written =
          co_await asio::async_write(send, asio::buffer(head), asio::as_tuple(use_awaitable));
      (void)written;
      // Finishing the stream is the half-close the serving side waits for before the application
      // sees the end of the request.
      if (finish) (void)send.finish();
      // Reads until the serving side ends or resets its half. The vector returned is empty when
      // the stream could not be opened at all.
      co_return co_await read_all(recv);
    });
  }

  flow_test::QuicPair pair;
  std::shared_ptr<netstack::Stack> tunnel, app;
  std::shared_ptr<flow_test::CountingService> service;
};

// Separate fixture name for the bidirectional-stream tests, with the same setup.
class BiStream : public FlowPair {};

// The application behind the device: reads a request to its end, then
// answers with the request reversed, and reports the addresses it saw.
asio::awaitable<base::Result<std::pair<base::SocketAddr, base::SocketAddr>>> answer_reversed(
    netstack::TcpListener listener) {
  // Accepts exactly one connection, so each call serves a single exchange.
  auto acc = co_await listener.accept();
  if (!acc) co_return base::fail(std::move(acc.error()));
  // Reads until the peer half-closes. The answer is therefore only sent after the request has been
  // finished, and without that half-close the coroutine would wait forever.
  auto req = co_await read_all(acc->stream);
  if (!req) co_return base::fail(std::move(req.error()));
  std::vector<uint8_t> answer(req->rbegin(), req->rend());
  auto w = co_await acc->stream.write_all(answer);
  if (!w) co_return base::fail(std::move(w.error()));
  (void)acc->stream.shutdown_write();
  // The peer address is the source the tunnel gave the connection, and the local address is the
  // destination after any mapping.
  co_return std::pair(acc->stream.peer_addr(), acc->stream.local_addr());
}

TEST_F(BiStream, StackPathCarriesAHalfCloseAndTheWholeAnswer) {
  start_with_stack(with_mappings({mapping("10.100.0.0/24,10.26.0.0/24")}));
  auto listener = *app->listen_tcp();
  auto answered = asio::co_spawn(pair.io.io(), answer_reversed(listener), asio::use_future);
  // 300,000 bytes is far more than one stack segment, so the whole answer only matches if the
  // stream carried every byte in order.
  const auto request = pattern(300'000, 1);
  auto back = exchange(tcp_handshake(Ipv4(10, 26, 0, 2), 50000, Ipv4(10, 100, 0, 3), 80), request);
  // Blocks until the application coroutine has answered and reported the addresses it saw.
  auto seen = answered.get();
  ASSERT_TRUE(seen) << seen.error().full();
  EXPECT_EQ(base::to_string(seen->first), "10.26.0.2:50000");
  EXPECT_EQ(base::to_string(seen->second), "10.26.0.3:80");
  ASSERT_EQ(back.size(), request.size());
  // The answer must equal the request read backwards, byte for byte.
  EXPECT_TRUE(std::equal(back.begin(), back.end(), request.rbegin()));
}

TEST_F(BiStream, BadInputEndsOnlyItsOwnStream) {
  start_with_stack();
  // A handshake of the port kind with only a destination host. The service here has no context for
  // that kind.
  qel_core::protocol::QuicProxyHandshake port;
  port.mutable_tcp_port()->set_dst_host("127.0.0.1");
  struct Row {
    const char* what;
    qel::client::QuicProxyHandshake hs;
    const char* logged;  // nullptr: closed quietly
  };
  const Row rows[] = {
      {"Ip on a bidirectional stream", ip_handshake(17, Ipv4(10, 26, 0, 2), Ipv4(10, 26, 0, 3)),
       nullptr},
      {"no kind", qel::client::QuicProxyHandshake(), nullptr},
      {"port kind without a port context", port, nullptr},
      {"same ends", tcp_handshake(Ipv4(10, 26, 0, 2), 80, Ipv4(10, 26, 0, 2), 80),
       "tcp handshake failed, ip: 10.26.0.2:80"},
      {"zero source", tcp_handshake(Ipv4(), 0, Ipv4(10, 26, 0, 3), 80),
       "Cannot assign requested address"},
  };
  // Each row adds one stream. Waiting until `bi_done` matches the running count means the previous
  // stream's handler has returned, so the log lines captured belong to the current row only.
  int served = 0;
  for (const auto& r : rows) {
    test_support::LogCapture log;
    auto back = exchange(r.hs, {1, 2, 3});
    EXPECT_TRUE(back.empty()) << r.what;
    ++served;
    ASSERT_TRUE(support::eventually([&] { return service->bi_done.load() == served; })) << r.what;
    if (r.logged) {
      // A logged failure must produce exactly one line with the handler prefix and exactly one
      // with the row's own text. Rows marked nullptr must log nothing from the handler at all.
      EXPECT_EQ(log.matching(std::string("quic_stream_bi_handle: ")).size(), 1u) << r.what;
      EXPECT_EQ(log.matching(r.logged).size(), 1u) << r.what;
    } else {
      EXPECT_TRUE(log.matching("quic_stream_bi_handle").empty()) << r.what;
    }
  }
  // The connection still serves.
  auto listener = *app->listen_tcp();
  auto answered = asio::co_spawn(pair.io.io(), answer_reversed(listener), asio::use_future);
  // After every bad stream, a fresh, valid handshake on the same connection must still be
  // answered: {7, 8} comes back as {8, 7}.
  auto back = exchange(tcp_handshake(Ipv4(10, 26, 0, 2), 50001, Ipv4(10, 26, 0, 3), 80), {7, 8});
  ASSERT_TRUE(answered.get());
  EXPECT_EQ(back, (std::vector<uint8_t>{8, 7}));
}

TEST_F(BiStream, StreamsOpenedAndDroppedEachEndAlone) {
  start_with_stack();
  // A thousand streams are opened, and each is abandoned right after its first byte.
  constexpr int kStreams = 1000;
  auto session = pair.session;
  pair.io.run([session]() -> asio::awaitable<void> {
    for (int i = 0; i < kStreams; ++i) {
      auto st = co_await session->open_bidi();
      if (!st) co_return;
      // A byte, so the peer learns of the stream; then both halves go.
      std::array<uint8_t, 1> one{0};
      // The write result is ignored. The stream's two halves are destroyed at the end of each
      // iteration.
      co_await asio::async_write(st->first, asio::buffer(one), asio::as_tuple(use_awaitable));
    }
  });
  // Every one of the thousand handlers must return. A handler that kept waiting on a dropped
  // stream would keep `bi_done` below 1000.
  ASSERT_TRUE(support::eventually([&] { return service->bi_done.load() == kStreams; }))
      << service->bi_done.load();
  auto listener = *app->listen_tcp();
  auto answered = asio::co_spawn(pair.io.io(), answer_reversed(listener), asio::use_future);
  // The same connection still carries a normal exchange afterwards: {1, 2} comes back as {2, 1}.
  auto back = exchange(tcp_handshake(Ipv4(10, 26, 0, 2), 50002, Ipv4(10, 26, 0, 3), 80), {1, 2});
  ASSERT_TRUE(answered.get());
  EXPECT_EQ(back, (std::vector<uint8_t>{2, 1}));
}

// ---- the NAT path (needs the internal NAT's raw socket: root) ----

std::shared_ptr<qel_core::nat::InternalNat> make_nat(asio::io_context& io,
                                                     std::vector<base::Ipv4Net> local,
                                                     bool no_device) {
  qel_core::nat::InternalNat::Options o;
  o.local_subnets = std::make_shared<qel_core::nat::LocalSubnets>(
      std::make_shared<const std::vector<base::Ipv4Net>>(std::move(local)));
  const auto net = qel_core::protocol::VirtualNetInfo::make(Ipv4(10, 26, 0, 3), 24);
  o.net_info = [net] { return net; };
  o.no_device = no_device;
  auto made = qel_core::nat::InternalNat::create(io.get_executor(), o);
  // Returns nullptr when creation fails, and the callers skip their test in that case.
  return made ? *made : nullptr;
}

TEST_F(BiStream, NatPathJoinsAHostConnection) {
  auto nat = make_nat(pair.io.io(), {base::Ipv4Net(Ipv4(127, 0, 0, 0), 8)}, false);
  if (!nat) GTEST_SKIP() << "the internal NAT needs a raw socket (root)";
  asio::ip::tcp::acceptor acceptor(pair.io.io(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  // This context has only a NAT and no stack.
  qo::FlowContext ctx;
  ctx.nat = nat;
  service = std::make_shared<flow_test::CountingService>(
      std::make_shared<qo::FlowService>(std::move(ctx)));
  pair.start(service);
  auto host = asio::co_spawn(
      pair.io.io(),
      [&acceptor]() -> asio::awaitable<std::vector<uint8_t>> {
        // Stands in for the host service: it reads until the client side ends, then writes the
        // request reversed and returns what it received.
        auto s = co_await acceptor.async_accept(use_awaitable);
        std::vector<uint8_t> req, buf(8192);
        for (;;) {
          auto [ec, n] =
              co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
          req.insert(req.end(), buf.begin(), buf.begin() + ptrdiff_t(n));
          if (ec) break;
        }
        std::vector<uint8_t> answer(req.rbegin(), req.rend());
        co_await asio::async_write(s, asio::buffer(answer), use_awaitable);
        co_return req;
      },
      asio::use_future);
  const auto request = pattern(100'000, 2);
  auto back = exchange(tcp_handshake(Ipv4(10, 26, 0, 2), 40000, Ipv4(127, 0, 0, 1), port), request);
  // The host must have received exactly the request, in order, which shows the stream's bytes
  // crossed the NAT unchanged.
  EXPECT_EQ(host.get(), request);
  ASSERT_EQ(back.size(), request.size());
  EXPECT_TRUE(std::equal(back.begin(), back.end(), request.rbegin()));
  // The NAT is closed on the runner's threads before the fixture is torn down.
  pair.io.run([nat] { return nat->close(); });
}

// ---- the IP flow receiver ----

class FlowReceiver : public FlowPair {
 protected:
  // Opens a unidirectional stream, writes `bytes` in one write and finishes.
  void send_uni(std::vector<uint8_t> bytes) {
    // The whole byte string goes out in one write and the stream is then finished. This lets tests
    // place a handshake, frames and cut-off data exactly where they want them.
    auto session = pair.session;
    pair.io.run([session, bytes]() -> asio::awaitable<void> {
      auto st = co_await session->open_uni();
      if (!st) co_return;
      auto written =
          co_await asio::async_write(*st, asio::buffer(bytes), asio::as_tuple(use_awaitable));
      (void)written;
      (void)st->finish();
    });
  }
  // An encoded handshake frame, used as the first bytes of a unidirectional stream.
  static std::vector<uint8_t> head(const qel::client::QuicProxyHandshake& hs) {
    return *qel_core::protocol::encode_proxy_handshake_frame(hs);
  }
};

TEST_F(FlowReceiver, DeviceDeliveryRebuildsEachPayloadInOrder) {
  start_with_stack(with_mappings({mapping("10.100.0.0/24,10.26.0.0/24")}));
  // A raw endpoint on the application stack receives the packets the service wrote into the tunnel
  // stack and the pumps carried across.
  auto raw = *app->open_raw();
  test_support::LogCapture log;
  const auto big = pattern(4000, 3);
  // The handshake and the first frame in one packet, an empty frame, one
  // that the stack fragments.
  auto bytes = head(ip_handshake(253 + 256, Ipv4(10, 26, 0, 2), Ipv4(10, 100, 0, 3)));
  for (const auto& p : {std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{}, big}) {
    auto f = frame(p);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  send_uni(bytes);
  std::vector<std::vector<uint8_t>> got;
  // Three frames were sent, so exactly three packets are read, one at a time and in order.
  for (int i = 0; i < 3; ++i) {
    auto r = pair.io.run(
        [raw]()
            -> asio::awaitable<base::Result<std::pair<netstack::RawRecv, std::vector<uint8_t>>>> {
          std::vector<uint8_t> buf(65536);
          auto m = co_await raw.recv(buf);
          if (!m) co_return base::fail(std::move(m.error()));
          // The 65536-byte buffer is cut down to the received length, so payload sizes can be
          // compared exactly.
          buf.resize(m->length);
          co_return std::pair(*m, buf);
        });
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->first.proto, 253);
    EXPECT_EQ(r->first.src, Ipv4(10, 26, 0, 2));
    EXPECT_EQ(r->first.dst, Ipv4(10, 26, 0, 3));
    got.push_back(r->second);
  }
  EXPECT_EQ(got[0], (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(got[1].empty());
  // The 4000-byte payload is larger than the 1380-byte MTU, yet it must come back whole.
  EXPECT_EQ(got[2], big);
  // A stream its sender finished between frames is a normal end.
  ASSERT_TRUE(support::eventually([&] { return service->uni_done.load() == 1; }));
  // The uni handler must log nothing, because finishing between frames is a normal end.
  EXPECT_TRUE(log.matching("quic_stream_uni_handle").empty());
}

TEST_F(FlowReceiver, BadInputEndsOnlyItsOwnStream) {
  start_with_stack();
  // A valid IP handshake prefix that the rows extend with bad frames.
  const auto ip = head(ip_handshake(253, Ipv4(10, 26, 0, 2), Ipv4(10, 26, 0, 3)));
  auto with = [&](std::vector<uint8_t> tail) {
    auto b = ip;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // As a frame length this is 0x00800001, which is 8,388,609 bytes: one byte more than 8 MiB.
  const std::vector<uint8_t> over_limit{0x00, 0x80, 0x00, 0x01};
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* logged;  // nullptr: closed quietly
  };
  // A handshake is preceded by a two-byte length. {0, 0} announces an empty handshake, and {0, 9,
  // 1} announces 9 bytes but delivers only 1. {0, 0, 0, 9, 1} announces a 9-byte frame but
  // delivers only 1 byte.
  const Row rows[] = {
      {"Tcp on a unidirectional stream",
       head(tcp_handshake(Ipv4(10, 26, 0, 2), 1, Ipv4(10, 26, 0, 3), 2)), nullptr},
      {"no kind", {0, 0}, nullptr},
      {"frame over 8 MiB", with(over_limit), "exceeds the limit"},
      {"raw send over 65527 bytes", with(frame(std::vector<uint8_t>(65528))), "buf too long"},
      {"stream ends inside a frame", with({0, 0, 0, 9, 1}), "stream ended inside a frame"},
      {"handshake cut short", {0, 9, 1}, "stream ended inside the handshake"},
  };
  int served = 0;
  for (const auto& r : rows) {
    test_support::LogCapture log;
    send_uni(r.bytes);
    ++served;
    // Waits for this row's handler to return before its log lines are checked.
    ASSERT_TRUE(support::eventually([&] { return service->uni_done.load() == served; })) << r.what;
    if (r.logged) {
      EXPECT_EQ(log.matching("quic_stream_uni_handle: ").size(), 1u) << r.what;
      EXPECT_EQ(log.matching(r.logged).size(), 1u) << r.what;
    } else {
      EXPECT_TRUE(log.matching("quic_stream_uni_handle").empty()) << r.what;
    }
  }
}

TEST_F(FlowReceiver, NatDeliveryReachesTheNatsUdpEndpoint) {
  auto nat = make_nat(pair.io.io(), {base::Ipv4Net(Ipv4(192, 168, 77, 0), 24)}, false);
  if (!nat) GTEST_SKIP() << "the internal NAT needs a raw socket (root)";
  // A UDP endpoint on the NAT's own stack receives whatever the NAT delivers.
  auto udp = *nat->stack()->open_udp();
  qo::FlowContext ctx;
  ctx.nat = nat;
  service = std::make_shared<flow_test::CountingService>(
      std::make_shared<qo::FlowService>(std::move(ctx)));
  pair.start(service);
  test_support::LogCapture log;
  // A UDP header (5000 -> 53, length 13, no checksum) and "hello"; then a
  // payload too short for a UDP header.
  const std::vector<uint8_t> datagram{0x13, 0x88, 0x00, 0x35, 0x00, 0x0D, 0x00,
                                      0x00, 'h',  'e',  'l',  'l',  'o'};
  // Protocol 17 marks the frames as UDP datagrams.
  auto bytes = head(ip_handshake(17, Ipv4(10, 26, 0, 2), Ipv4(192, 168, 77, 5)));
  for (const auto& p : {datagram, std::vector<uint8_t>{1, 2, 3, 4}}) {
    auto f = frame(p);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  send_uni(bytes);
  auto r = pair.io.run(
      [udp]() -> asio::awaitable<base::Result<std::pair<netstack::UdpRecv, std::string>>> {
        std::vector<uint8_t> buf(2048);
        auto m = co_await udp.recv(buf);
        if (!m) co_return base::fail(std::move(m.error()));
        co_return std::pair(*m, std::string(buf.begin(), buf.begin() + ptrdiff_t(m->length)));
      });
  ASSERT_TRUE(r) << r.error().full();
  // The source and destination ports come from the UDP header inside the frame, and the addresses
  // come from the handshake.
  EXPECT_EQ(base::to_string(r->first.src), "10.26.0.2:5000");
  EXPECT_EQ(base::to_string(r->first.dst), "192.168.77.5:53");
  EXPECT_EQ(r->second, "hello");
  ASSERT_TRUE(support::eventually([&] { return service->uni_done.load() == 1; }));
  // Exactly one handler line is logged while the stream is served. The four-byte frame is the one
  // payload that is not a whole UDP datagram.
  EXPECT_EQ(log.matching("quic_stream_uni_handle: ").size(), 1u);
  pair.io.run([nat] { return nat->close(); });
}

// ---- IP flows: the opening side ----

// Keeps every byte of every unidirectional stream.
class RecordingService final : public qo::StreamService {
 public:
  // Drops both halves at once, so bidirectional streams are never served.
  asio::awaitable<void> serve_bi(quic::SendStream, quic::RecvStream, base::SocketAddr) override {
    co_return;
  }
  asio::awaitable<void> serve_uni(quic::RecvStream recv, base::SocketAddr) override {
    // Reads the whole stream first and only then stores it, so each entry holds one stream's
    // complete bytes.
    auto bytes = co_await read_all(recv);
    // Services run on the runner's four threads, so the list is guarded by `mu`.
    std::lock_guard lock(mu);
    streams.push_back(std::move(bytes));
  }
  size_t count() {
    std::lock_guard lock(mu);
    return streams.size();
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> streams;
};

class IpFlow : public ::testing::Test {
 protected:
  // The connection serves with the recorder, so every unidirectional stream the opener makes ends
  // up in `streams`.
  void SetUp() override {
    recorder = std::make_shared<RecordingService>();
    pair.start(recorder);
  }
  // Hands each flow task to the pair's io context and reports it as started.
  qo::FlowSpawn spawn() {
    auto* io = &pair.io.io();
    return [io](asio::awaitable<void> t) {
      asio::co_spawn(*io, std::move(t), asio::detached);
      return true;
    };
  }
  flow_test::QuicPair pair;
  std::shared_ptr<RecordingService> recorder;
};

TEST_F(IpFlow, HandshakeAndFramesGoldenAndAnIdleFlowReopens) {
  qo::FlowTimings t;
  // A 50 ms idle time makes the flow end its stream soon after the last payload, so the recorder
  // sees a finished stream.
  t.flow_idle = std::chrono::milliseconds(50);
  auto flows = qo::IpFlows::create(pair.opener, spawn(), t);
  const qo::IpKey key{17, Ipv4(10, 26, 0, 2), Ipv4(10, 26, 0, 3)};
  const auto payload = pattern(1472, 4);
  flows->offer(key, payload);
  // The expected bytes are the golden handshake and frame prefix followed by the payload itself.
  std::vector<uint8_t> expected{0x00, 0x0E, 0x12, 0x0C, 0x08, 0x11, 0x15, 0x02, 0x00, 0x1A,
                                0x0A, 0x1D, 0x03, 0x00, 0x1A, 0x0A, 0x00, 0x00, 0x05, 0xC0};
  expected.insert(expected.end(), payload.begin(), payload.end());
  // Requires both the recorded stream and the flow's removal after it went idle.
  ASSERT_TRUE(support::eventually([&] { return recorder->count() == 1 && flows->size() == 0; }));
  EXPECT_EQ(recorder->streams[0], expected);
  // The same key after its flow ended must open a new stream, so `opened_uni` becomes 2.
  flows->offer(key, payload);
  ASSERT_TRUE(support::eventually([&] { return recorder->count() == 2; }));
  EXPECT_EQ(recorder->streams[1], expected);
  EXPECT_EQ(pair.opener->opened_uni.load(), 2);
  EXPECT_EQ(qo::to_debug_string(key),
            "IpKey { protocol: IpNumber(17), src: 10.26.0.2, dest: 10.26.0.3 }");
}

TEST_F(IpFlow, QueueHolds128PayloadsWhileTheStreamOpens) {
  qo::FlowTimings t;
  t.flow_idle = std::chrono::milliseconds(200);
  auto flows = qo::IpFlows::create(pair.opener, spawn(), t);
  // Closing the gate holds `open_uni`, so every offer piles up in the flow's queue.
  pair.opener->gate = false;
  const qo::IpKey key{253, Ipv4(10, 26, 0, 2), Ipv4(10, 26, 0, 3)};
  // Each payload is its index as four big-endian bytes, so the frames received show which offers
  // survived.
  for (uint32_t i = 0; i < 200; ++i) {
    const std::array<uint8_t, 4> p{uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    flows->offer(key, p);
  }
  pair.opener->gate = true;
  ASSERT_TRUE(support::eventually([&] { return recorder->count() == 1; }));
  const auto& s = recorder->streams[0];
  // The handshake's two-byte length prefix plus the length itself. The high byte is taken to be
  // zero.
  const size_t hs = 2 + s[1];
  // Only 128 of the 200 payloads are kept. Each takes 8 bytes on the stream: a four-byte length
  // and a four-byte payload.
  ASSERT_EQ(s.size(), hs + 128 * 8);
  for (uint32_t i = 0; i < 128; ++i) {
    const uint8_t* f = s.data() + hs + i * 8;
    EXPECT_EQ(f[3], 4);
    // The kept frames are indices 0 to 127 in order, so the last 72 offers were the ones dropped.
    EXPECT_EQ(uint32_t(f[4] << 24 | f[5] << 16 | f[6] << 8 | f[7]), i);
  }
}

TEST_F(IpFlow, KeysAndUnstartedFlows) {
  auto flows = qo::IpFlows::create(pair.opener, spawn());
  const std::vector<uint8_t> p{1};
  flows->offer({17, Ipv4(10, 26, 0, 2), Ipv4(10, 26, 0, 3)}, p);
  flows->offer({1, Ipv4(10, 26, 0, 2), Ipv4(10, 26, 0, 3)}, p);
  flows->offer({17, Ipv4(10, 26, 0, 2), Ipv4(10, 26, 0, 3)}, p);
  // Two offers share one key and therefore one flow, so two distinct keys leave two entries.
  EXPECT_EQ(flows->size(), 2u);
  // A closed group drops the sender: its entry goes with the payload.
  auto closed = qo::IpFlows::create(pair.opener, [](asio::awaitable<void>) { return false; });
  closed->offer({17, Ipv4(10, 26, 0, 2), Ipv4(10, 26, 0, 3)}, p);
  EXPECT_EQ(closed->size(), 0u);
}

// A destination no node serves: the first flow fails and logs once; for
// the retry interval every payload to it is dropped and counted without a
// flow; later failures of the same episode log nothing; once a flow opens,
// the destination is served again.
TEST_F(IpFlow, AnUnservedDestinationLogsOncePerEpisode) {
  test_support::LogCapture log;
  qo::FlowTimings t;
  // A one-hour retry interval keeps the destination unserved for the whole first part of the test.
  t.unserved_retry = std::chrono::hours(1);
  t.flow_idle = std::chrono::milliseconds(50);  // the served flow's stream ends soon
  auto flows = qo::IpFlows::create(pair.opener, spawn(), t);
  pair.opener->fail_with = "invalid route found:10.26.0.9";
  const qo::IpKey key{17, Ipv4(10, 26, 0, 2), Ipv4(10, 26, 0, 9)};
  const std::vector<uint8_t> p{1, 2, 3};
  flows->offer(key, p);
  // The first flow fails when its stream cannot be opened, and its entry goes away.
  ASSERT_TRUE(support::eventually([&] { return flows->size() == 0; }));
  for (int i = 0; i < 100; ++i) flows->offer(key, p);
  // This key differs only in its protocol. The destination is the same, so its payload is counted
  // as an unserved drop too.
  flows->offer({1, Ipv4(10, 26, 0, 2), Ipv4(10, 26, 0, 9)}, p);
  EXPECT_EQ(flows->size(), 0u);
  // 100 repeated offers plus the one with the other protocol make 101. The first offer is not
  // counted, because it tried a flow.
  EXPECT_EQ(flows->unserved_drops(), 101u);
  EXPECT_EQ(log.matching("sender task exit: invalid route found:10.26.0.9").size(), 1u);

  // Retried at once from now on: each payload tries a flow, still one line.
  t.unserved_retry = std::chrono::milliseconds(0);
  auto retried = qo::IpFlows::create(pair.opener, spawn(), t);
  for (int i = 0; i < 5; ++i) {
    retried->offer(key, p);
    ASSERT_TRUE(support::eventually([&] { return retried->size() == 0; }));
  }
  // Five failures on this group add only one line, so the total across both groups is two.
  EXPECT_EQ(log.matching("sender task exit: invalid route found:10.26.0.9").size(), 2u);
  pair.opener->fail_with.reset();
  retried->offer(key, p);
  // Once the opener works again, the payload reaches the recorder, and the group has counted no
  // drops.
  ASSERT_TRUE(support::eventually([&] { return recorder->count() == 1; }));
  EXPECT_EQ(retried->unserved_drops(), 0u);
}

// ---- TCP flows: the whole road ----

class TcpFlow : public FlowPair {
 protected:
  // Builds the opening node: a second device-and-application stack pair. TCP connections accepted
  // on `tunnel_a` are carried by `tcp_listen_task` over QUIC streams from the opener to the
  // serving side that `start_with_stack` built.
  void start_road() {
    start_with_stack();
    tunnel_a = new_stack(pair.io.io());
    app_a = new_stack(pair.io.io());
    flow_test::join(pair.io.io(), tunnel_a, app_a);
    auto* io = &pair.io.io();
    qo::FlowSpawn spawn = [io](asio::awaitable<void> t) {
      asio::co_spawn(*io, std::move(t), asio::detached);
      return true;
    };
    asio::co_spawn(*io, qo::tcp_listen_task(*tunnel_a->listen_tcp(), pair.opener, spawn),
                   asio::detached);
  }
  // The opening side's stacks are closed before the base teardown closes the serving side and the
  // drivers.
  void TearDown() override {
    if (tunnel_a) tunnel_a->close();
    if (app_a) app_a->close();
    FlowPair::TearDown();
  }
  std::shared_ptr<netstack::Stack> tunnel_a, app_a;
};

TEST_F(TcpFlow, CarriesAConnectionAndItsHalfClose) {
  start_road();
  auto answered =
      asio::co_spawn(pair.io.io(), answer_reversed(*app->listen_tcp()), asio::use_future);
  // 1 MiB makes the transfer cross many segments and stream writes in both directions.
  const auto request = pattern(1 << 20, 5);
  auto a = app_a;
  auto back = pair.io.run([a, request]() -> asio::awaitable<base::Result<std::vector<uint8_t>>> {
    // No mappings are set, so the application on the serving side must see exactly these two ends.
    auto c = co_await a->connect_tcp(sa("10.26.0.2", 50000), sa("10.26.0.3", 80));
    if (!c) co_return base::fail(std::move(c.error()));
    auto w = co_await c->write_all(request);
    if (!w) co_return base::fail(std::move(w.error()));
    // The half-close lets `answer_reversed` finish reading and send its answer. This side then
    // reads that answer to its end.
    auto sh = c->shutdown_write();
    if (!sh) co_return base::fail(std::move(sh.error()));
    co_return co_await read_all(*c);
  });
  auto seen = answered.get();
  ASSERT_TRUE(seen) << seen.error().full();
  EXPECT_EQ(base::to_string(seen->first), "10.26.0.2:50000");
  EXPECT_EQ(base::to_string(seen->second), "10.26.0.3:80");
  ASSERT_TRUE(back) << back.error().full();
  ASSERT_EQ(back->size(), request.size());
  EXPECT_TRUE(std::equal(back->begin(), back->end(), request.rbegin()));
}

TEST_F(TcpFlow, NoServingNodeResetsTheConnection) {
  start_road();
  test_support::LogCapture log;
  // Every stream open now fails, so no serving node can be reached.
  pair.opener->fail_with = "invalid route found:10.26.0.9";
  auto a = app_a;
  auto read = pair.io.run([a]() -> asio::awaitable<base::Result<std::vector<uint8_t>>> {
    // The connection itself is accepted on the opening stack. It must then fail while reading,
    // rather than ending cleanly with zero bytes.
    auto c = co_await a->connect_tcp(sa("10.26.0.2", 50001), sa("10.26.0.9", 80));
    if (!c) co_return base::fail(std::move(c.error()));
    co_return co_await read_all(*c);
  });
  EXPECT_FALSE(read);
  // One log line names both the opener's error and the connection's source address.
  EXPECT_EQ(log.matching("TCP stream handle failed with error: invalid route "
                         "found:10.26.0.9,addr=10.26.0.2:50001")
                .size(),
            1u);
}

// ---- the tunnel stack's output ----

class StackOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The raw endpoint injects packets into the stack, and the task under test reads the stack's
    // output.
    stack = new_stack(io.io());
    raw = *stack->open_raw();
    auto [tx, rx] = qel_core::tun::make_device_channel();
    device_rx.emplace(std::move(rx));
    auto output = std::make_shared<qel_core::tun::OutputSubnets>(
        std::make_shared<const std::vector<base::Ipv4Net>>(
            std::vector<base::Ipv4Net>{base::Ipv4Net(Ipv4(192, 168, 77, 0), 24)}));
    // The callback reads the slot on each call, so setting the network after the task has started
    // takes effect.
    auto slot = net;
    // `ended` completes when the receive task returns, which lets tests see the task end.
    ended = asio::co_spawn(io.io(),
                           qo::ip_stack_recv_task(
                               stack->output(), [slot] { return slot->get(); },
                               qel_core::tun::TunSender::tun(output, std::move(tx))),
                           asio::use_future);
  }
  void TearDown() override {
    // Closing the stack ends the task's input. Without it, `ended.wait()` would block.
    stack->close();
    ended.wait();
  }
  void send_to(Ipv4 dst) {
    // Copies the endpoint so the coroutine owns its own handle.
    auto r = *raw;
    // The payload lives in the coroutine that sends it.
    auto sent = io.run([r, dst]() -> asio::awaitable<base::Result<void>> {
      const std::vector<uint8_t> payload{1, 2, 3, 4};
      co_return co_await r.send(payload, 253, Ipv4(10, 26, 0, 3), dst);
    });
    ASSERT_TRUE(sent) << sent.error().full();
  }
  Ipv4 next_destination() {
    auto* rx = &*device_rx;
    // Receives one packet from the device channel. A failed receive yields the zero address.
    auto p = io.run([rx]() { return rx->receive(); });
    if (!p) return Ipv4();
    // Bytes 16 to 19 of an IPv4 header hold the destination address.
    return Ipv4::from_bytes(p->as_slice().data() + 16);
  }
  test_support::IoRunner io{2};
  std::shared_ptr<qel_core::core::VirtualNetSlot> net =
      qel_core::core::new_shared_virtual_net_slot();
  std::shared_ptr<netstack::Stack> stack;
  std::optional<netstack::RawEndpoint> raw;
  std::optional<qel_core::tun::DeviceChannelReceiver> device_rx;
  std::future<void> ended;
};

TEST_F(StackOutput, WritesWhatTheDeviceAcceptsInOrder) {
  net->set(qel_core::protocol::VirtualNetInfo::make(Ipv4(10, 26, 0, 2), 24));
  struct Row {
    Ipv4 dst;
    bool written;
  };
  const Row rows[] = {
      {Ipv4(8, 8, 8, 8), false},        {Ipv4(10, 26, 0, 5), true},
      {Ipv4(10, 26, 1, 5), false},      {Ipv4(192, 168, 77, 9), true},
      {Ipv4(192, 168, 78, 9), false},   {Ipv4(224, 0, 0, 251), true},
      {Ipv4(255, 255, 255, 255), true}, {Ipv4(10, 26, 0, 255), true},
  };
  for (const auto& r : rows) send_to(r.dst);
  // The written packets must reach the device in the order they were sent.
  for (const auto& r : rows) {
    if (r.written) {
      EXPECT_EQ(next_destination(), r.dst);
    }
  }
  // Nothing else came through: the next one out is the next one in.
  send_to(Ipv4(10, 26, 0, 77));
  // If a dropped packet had been queued, it would come out here instead of 10.26.0.77.
  EXPECT_EQ(next_destination(), Ipv4(10, 26, 0, 77));
}

TEST_F(StackOutput, APacketBeforeRegistrationIsDroppedAndTheTaskGoesOn) {
  test_support::LogCapture log;
  // No network is registered yet, so this packet is dropped with a log line.
  send_to(Ipv4(10, 26, 0, 5));
  ASSERT_TRUE(support::eventually([&] { return !log.matching("not network").empty(); }));
  net->set(qel_core::protocol::VirtualNetInfo::make(Ipv4(10, 26, 0, 2), 24));
  send_to(Ipv4(10, 26, 0, 6));
  // After registration the same task must still deliver.
  EXPECT_EQ(next_destination(), Ipv4(10, 26, 0, 6));
}

TEST_F(StackOutput, AClosedDeviceChannelEndsTheTask) {
  net->set(qel_core::protocol::VirtualNetInfo::make(Ipv4(10, 26, 0, 2), 24));
  test_support::LogCapture log;
  // Destroying the receiver closes the channel, so the next write to the device fails.
  device_rx.reset();
  send_to(Ipv4(10, 26, 0, 5));
  // The failed write must end the task, or this wait would never return.
  ended.wait();
  EXPECT_EQ(log.matching("IP stack send error: ").size(), 1u);
}

TEST_F(StackOutput, StackViewAnswersForTheDiversion) {
  // The view answers questions about the stack's TCP state.
  auto view = qo::make_stack_view(stack);
  // A connection the stack opens towards a local application.
  auto s = stack;
  auto opening = asio::co_spawn(
      io.io(),
      [s]() -> asio::awaitable<void> {
        auto c = co_await s->connect_tcp(sa("10.26.0.3", 80), sa("10.26.0.2", 5000));
        (void)c;
      },
      asio::use_future);
  // Waits until the stack holds the connection before the view is asked about it.
  ASSERT_TRUE(support::eventually([&] { return stack->tcp_connection_count() == 1; }));
  const qo::FlowEnd app{Ipv4(10, 26, 0, 2), 5000}, far{Ipv4(10, 26, 0, 3), 80};
  // The answer is a result wrapping a bool, so the check looks at both success and value.
  auto known = view->has_tcp_connection(app, far);
  ASSERT_TRUE(known);
  EXPECT_TRUE(*known);
  EXPECT_TRUE(view->has_tcp_socket(app, far));
  // A different application port must not match the socket.
  EXPECT_FALSE(view->has_tcp_socket({Ipv4(10, 26, 0, 2), 5001}, far));
  EXPECT_FALSE(view->is_shut_down());
  stack->close();
  EXPECT_TRUE(view->is_shut_down());
  // After the stack closes, the connection query no longer yields a true result.
  EXPECT_FALSE(view->has_tcp_connection(app, far));
  // The opening coroutine must finish before the fixture tears the stack down.
  opening.wait();
}

}  // namespace
