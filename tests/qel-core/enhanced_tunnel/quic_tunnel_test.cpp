// The enhanced tunnel between in-process nodes: each boots its QUIC
// endpoint over the overlay queues, and a test pump carries the type-17
// packets that the outbound task routes through the server path to the
// inbound queue of the destination node.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/enhanced_tunnel/quic_over/boot.h"
#include "qel_core/fec/fec_decoder.h"
#include "qel_core/fec/fec_encoder.h"
#include "support/eventually.h"
#include "support/io_runner.h"
#include "support/log_capture.h"

namespace {

namespace asio = boost::asio;
namespace outbound = qel_core::tunnel_core::outbound;
using namespace qel_core::enhanced_tunnel;
using namespace qel_core::enhanced_tunnel::quic_over;
using asio::use_awaitable;

// Node addresses inside one /24.
const base::Ipv4 kA(10, 26, 0, 1);
const base::Ipv4 kB(10, 26, 0, 2);
const base::Ipv4 kC(10, 26, 0, 3);
// No node is ever attached for this address, so the pump answers packets to it with "not found ip
// route".
const base::Ipv4 kNobody(10, 26, 0, 9);

// The server path of every node: hands a packet to the inbound queue of the
// node it is for, as the data path's delivery would. With a FEC cipher it
// opens FEC packets as a receiving node would, checking their tags.
class Pump final : public outbound::ServerPath {
 public:
  // Without a cipher, any FEC packet fails the expectation in send_via_server_route.
  Pump() = default;
  // `fec_source` is the node with FEC on: every packet it sends should be FEC.
  Pump(std::shared_ptr<const qel_core::crypto::PacketCipher> fec_cipher, base::Ipv4 fec_source)
      : fec_cipher_(std::move(fec_cipher)), fec_source_(fec_source) {}
  // Keyed by the address value; insert_or_assign lets a node started again at the same address
  // replace the old sender.
  void attach(base::Ipv4 node, QuicInboundSender tx) {
    std::lock_guard lock(mu_);
    nodes_.insert_or_assign(node.value(), std::move(tx));
  }
  // Called by Node::stop before the endpoint closes, so later packets to that node fail with "not
  // found ip route".
  void detach(base::Ipv4 node) {
    std::lock_guard lock(mu_);
    nodes_.erase(node.value());
  }
  // Counters are atomics because io threads update them while the test thread reads them.
  uint64_t carried() const { return carried_.load(); }
  uint64_t fec_carried() const { return fec_carried_.load(); }
  uint64_t plain_from_fec_source() const { return plain_from_fec_source_.load(); }

  // With no servers listed and try_send_to_servers failing, the only path that carries packets
  // here is send_via_server_route.
  std::vector<outbound::ServerView> servers() const override { return {}; }
  std::vector<outbound::ClientTypeEntry> client_types() const override { return {}; }
  base::Result<void> try_send_to_servers(std::span<const uint32_t>,
                                         base::TransmissionBuffer) override {
    return base::fail(base::ErrorKind::Other, "no servers");
  }
  // Plain packets are delivered as they are, counting those from fec_source_; FEC packets are
  // opened by the shared decoder and each packet inside is delivered in turn.
  base::Result<void> send_via_server_route(base::Ipv4 destination,
                                           base::TransmissionBuffer packet) override {
    auto net_packet = qel_core::protocol::NetPacket::create(std::move(packet));
    if (!net_packet) return base::fail(std::move(net_packet.error()));
    if (!net_packet->is_fec()) {
      if (net_packet->source() == fec_source_) ++plain_from_fec_source_;
      return deliver(destination, std::move(net_packet->buffer()));
    }
    EXPECT_TRUE(fec_cipher_) << "a FEC packet from a node without FEC";
    // The FEC packet is then dropped with a success result.
    if (!fec_cipher_) return {};
    ++fec_carried_;
    base::Result<std::vector<qel_core::protocol::NetPacket>> inner;
    {
      // The decoder is shared by every sending node, so it is used under mu_.
      std::lock_guard lock(mu_);
      inner = fec_decoder_.handle_packet(fec_cipher_.get(), std::move(*net_packet));
    }
    EXPECT_TRUE(inner) << inner.error().full();
    // A packet that fails to open is dropped with a success result.
    if (!inner) return {};
    for (auto& p : *inner) {
      // The first inner packet that cannot be delivered ends the loop with that error.
      if (auto r = deliver(destination, std::move(p.buffer())); !r) return r;
    }
    return {};
  }
  // Every destination counts as reachable, so the outbound task hands packets to this path.
  bool server_can_reach(base::Ipv4) const override { return true; }
  asio::awaitable<base::Result<void>> broadcast_send(outbound::ServerBroadcastJob) override {
    co_return base::Result<void>{};
  }

 private:
  // The sender is copied out under the lock and used outside it, so no channel call runs while mu_
  // is held.
  base::Result<void> deliver(base::Ipv4 destination, base::TransmissionBuffer packet) {
    std::optional<QuicInboundSender> tx;
    {
      std::lock_guard lock(mu_);
      auto it = nodes_.find(destination.value());
      if (it != nodes_.end()) tx = it->second;
    }
    if (!tx) return base::failf(base::ErrorKind::Other, "not found ip route: {}", destination);
    // The source address is read from bytes 8 to 11 of the 16-byte overlay header, which is then
    // stripped, leaving only the QUIC datagram.
    const auto source = base::Ipv4::from_bytes(packet.as_slice().data() + 8);
    EXPECT_EQ(packet.as_slice()[0], 0x91);
    (void)packet.advance_head(16);
    ++carried_;
    (void)tx->try_send(QuicDatagram{source, std::move(packet)});
    return {};
  }

  std::shared_ptr<const qel_core::crypto::PacketCipher> fec_cipher_;
  base::Ipv4 fec_source_;
  std::mutex mu_;
  std::map<uint32_t, QuicInboundSender> nodes_;
  qel_core::fec::FecDecoder fec_decoder_;
  std::atomic<uint64_t> carried_{0};
  std::atomic<uint64_t> fec_carried_{0};
  std::atomic<uint64_t> plain_from_fec_source_{0};
};

// Echoes bidirectional streams, counts the bytes of unidirectional ones.
class Echo final : public StreamService {
 public:
  // bi and uni count streams as their tasks start; uni_bytes sums what the one-way streams
  // delivered.
  std::atomic<int> bi{0}, uni{0};
  std::atomic<uint64_t> uni_bytes{0};

  // Reads up to 16 KiB and writes it back until a read or a write fails, which includes the peer
  // finishing its side.
  asio::awaitable<void> serve_bi(quic::SendStream send, quic::RecvStream recv,
                                 base::SocketAddr) override {
    ++bi;
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto [ec, n] =
          co_await recv.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(send, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(use_awaitable));
      if (wec) break;
    }
  }
  // n is added before ec is checked, so bytes returned together with an error still count.
  asio::awaitable<void> serve_uni(quic::RecvStream recv, base::SocketAddr) override {
    ++uni;
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto [ec, n] =
          co_await recv.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      uni_bytes += n;
      if (ec) break;
    }
  }
};

// A 1.5 s handshake limit, so a connect that cannot succeed fails within the tests' timeouts.
QuicTimings fast() {
  QuicTimings t;
  t.handshake = std::chrono::milliseconds(1500);
  return t;
}

// Boots one in-process node on the shared IoRunner and attaches its inbound queue to the pump;
// stop undoes this in reverse order, and the destructor calls it.
struct Node {
  // With `fec_cipher`, forward error correction is on and sealed with it.
  Node(test_support::IoRunner& io, std::shared_ptr<Pump> pump, base::Ipv4 ip, std::string seed,
       std::shared_ptr<StreamService> service, QuicTimings timings = fast(),
       std::shared_ptr<const qel_core::crypto::PacketCipher> fec_cipher = nullptr)
      : io(io), pump(pump), ip(ip) {
    net = qel_core::core::new_shared_virtual_net_slot();
    net->set(qel_core::protocol::VirtualNetInfo::make(ip, 24));
    routes = std::make_shared<qel_core::core::RouteList>();
    traffic = std::make_shared<qel_core::core::TrafficStats>();
    group = qel_core::core::TaskGroup::create(io.io().get_executor());
    auto sender = std::make_shared<outbound::OutboundSender>();
    // Every packet the node sends to another node leaves through the pump.
    sender->servers = pump;
    qel_core::core::RuntimeSettings settings;
    // With a cipher, the sender seals FEC packets with it, and the encoder is built with the
    // sender's tag_reserve().
    if (fec_cipher) {
      sender->cipher = fec_cipher;
      settings.fec = std::make_shared<qel_core::fec::FecEncoder>(sender->tag_reserve());
    }
    sender->settings = std::make_shared<qel_core::core::RuntimeSettingsHandle>(settings);
    BootInputs in;
    in.seed = std::move(seed);
    in.net = net;
    in.routes = routes;
    // The outbound task shares `net` with the client; clearing it leaves the task without a
    // network, which OutboundDropsWithoutNetworkRecord relies on.
    in.outbound = OutboundTaskContext{net, sender->settings, sender, traffic};
    in.service = std::move(service);
    // The same group holds tunnel and instance tasks, so one shutdown ends all of them.
    in.tunnel_group = group;
    in.instance_group = group;
    in.timings = timings;
    auto started = io.run([&] { return start(std::move(in)); });
    EXPECT_TRUE(started) << started.error().full();
    handle = *started;
    // Attached after start, since only then is the node's inbound sender known.
    pump->attach(ip, handle->inbound_tx);
  }
  ~Node() { stop(); }
  // The handle check makes a second call, such as the destructor's after an explicit stop, do
  // nothing; detaching first keeps datagrams from reaching a closing endpoint, and the wait
  // returns once every task in the group has stopped.
  void stop() {
    if (!handle) return;
    pump->detach(ip);
    handle->endpoint->close();
    group->shutdown();
    io.run([g = group]() -> asio::awaitable<void> { co_await g->wait_stopped(); });
    handle.reset();
  }
  QuicClient& client() { return *handle->client; }

  test_support::IoRunner& io;
  std::shared_ptr<Pump> pump;
  base::Ipv4 ip;
  std::shared_ptr<qel_core::core::VirtualNetSlot> net;
  std::shared_ptr<qel_core::core::RouteList> routes;
  std::shared_ptr<qel_core::core::TrafficStats> traffic;
  std::shared_ptr<qel_core::core::TaskGroup> group;
  std::shared_ptr<QuicOverHandle> handle;
};

// Byte i is i * 31 + seed modulo 256; with seed 7 the bytes begin 7, 38, 69.
std::vector<uint8_t> echo_pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

// What a stream gave back after `data` was written and the stream finished.
asio::awaitable<base::Result<std::vector<uint8_t>>> echo(StreamOpener& client, base::Ipv4 to,
                                                         std::vector<uint8_t> data) {
  // The stream is opened through the client, which creates or reuses the cached connection.
  auto opened = co_await client.open_bi(to);
  if (!opened) co_return base::fail(std::move(opened.error()));
  auto& [send, recv] = *opened;
  auto [wec, w] =
      co_await asio::async_write(send, asio::buffer(data), asio::as_tuple(use_awaitable));
  if (wec) co_return base::fail(base::Error::from_code(wec));
  // Finishing the send side lets the echo loop's read end, so the far side's stream ends and the
  // reads below reach eof.
  if (auto f = send.finish(); !f) co_return base::fail(std::move(f.error()));
  std::vector<uint8_t> back, buf(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await recv.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    // Bytes from a read are kept before its error is checked, so data arriving with eof is not
    // lost.
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    if (ec == asio::error::eof) break;
    if (ec) co_return base::fail(base::Error::from_code(ec));
  }
  co_return back;
}

// Gives "no error" for a success, so a failed prefix check still prints something readable.
std::string error_text(const base::Result<std::vector<uint8_t>>& r) {
  return r ? std::string("no error") : r.error().full();
}

// --- client ---------------------------------------------------------------

TEST(QuicClient, RefusesWithoutNetworkOrRoute) {
  test_support::IoRunner io;
  auto pump = std::make_shared<Pump>();
  Node a(io, pump, kA, "pw", nullptr);
  // An empty network slot stands for a client that has no network record.
  auto empty = qel_core::core::new_shared_virtual_net_slot();
  QuicClient unregistered(empty, a.routes, a.handle->endpoint);
  struct Case {
    const char* name;
    QuicClient& client;
    base::Ipv4 destination;
    const char* error;
  };
  // Each client must refuse both stream kinds with the given text and leave its cache empty, so
  // nothing is cached before the route is resolved.
  const Case cases[] = {
      {"no network record", unregistered, kB, "no network found"},
      {"outside, nobody advertises it", a.client(), base::Ipv4(10, 1, 2, 3),
       "invalid route found:10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bi = io.run([&] { return c.client.open_bi(c.destination); });
    ASSERT_FALSE(bi);
    EXPECT_EQ(bi.error().full(), c.error);
    auto uni = io.run([&] { return c.client.open_uni(c.destination); });
    ASSERT_FALSE(uni);
    EXPECT_EQ(uni.error().full(), c.error);
    EXPECT_EQ(c.client.cache().size(), 0u);
  }
}

TEST(QuicClient, ChoosesTheServingNode) {
  test_support::IoRunner io;
  auto pump = std::make_shared<Pump>();
  Node a(io, pump, kA, "pw", nullptr);
  a.routes->store({*qel_core::context::InputRoute::parse("192.168.5.0/24,10.26.0.2")});
  struct Case {
    base::Ipv4 destination;
    base::Ipv4 node;
  };
  // Addresses inside the node's /24, including .0, .255 and its own address, map to themselves; an
  // address behind the route maps to its gateway B.
  const Case cases[] = {
      {base::Ipv4(10, 26, 0, 0), base::Ipv4(10, 26, 0, 0)},
      {base::Ipv4(10, 26, 0, 255), base::Ipv4(10, 26, 0, 255)},
      {kA, kA},
      {kB, kB},
      {base::Ipv4(192, 168, 5, 9), kB},
  };
  for (const auto& c : cases) {
    auto node = a.client().node_for(c.destination);
    ASSERT_TRUE(node) << fmt::format("{}", c.destination);
    EXPECT_EQ(node->value(), c.node.value()) << fmt::format("{}", c.destination);
  }
}

TEST(QuicClient, ConcurrentOpensShareOneConnection) {
  test_support::IoRunner io;
  auto pump = std::make_shared<Pump>();
  auto service = std::make_shared<Echo>();
  Node a(io, pump, kA, "pw", nullptr);
  Node b(io, pump, kB, "pw", service);
  std::vector<std::future<base::Result<std::vector<uint8_t>>>> calls;
  // Ten echoes start at once on one client, each with its own pattern so their replies can be told
  // apart.
  for (int i = 0; i < 10; ++i) {
    calls.push_back(asio::co_spawn(io.io(), echo(a.client(), kB, echo_pattern(5000, uint8_t(i))),
                                   asio::use_future));
  }
  for (int i = 0; i < 10; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, echo_pattern(5000, uint8_t(i)));
  }
  // B accepted one connection and the client cached one entry, while ten streams were served.
  EXPECT_EQ(b.handle->endpoint->stats().accepted, 1u);
  EXPECT_EQ(a.client().cache().size(), 1u);
  EXPECT_EQ(service->bi.load(), 10);
  auto sent = a.traffic->get(kB);
  ASSERT_TRUE(sent);
  // Ten payloads of 5000 bytes make 50000, so the count for B must exceed that.
  EXPECT_GT(sent->tx_bytes, 50'000u) << "counted per destination";
}

TEST(QuicClient, ClosedConnectionIsReplacedWithoutAnError) {
  test_support::IoRunner io;
  auto pump = std::make_shared<Pump>();
  auto service = std::make_shared<Echo>();
  Node a(io, pump, kA, "pw", nullptr);
  auto b = std::make_unique<Node>(io, pump, kB, "pw", service);
  ASSERT_TRUE(io.run([&] { return echo(a.client(), kB, echo_pattern(100, 1)); }));
  // cache() is const, so it is cast away to reach cell; the size check keeps cell from creating a
  // new entry.
  auto cell = a.client().cache().size() == 1
                  ? const_cast<QuicConnectionCache&>(a.client().cache()).cell(kB)
                  : nullptr;
  ASSERT_TRUE(cell && cell->get());
  auto old = *cell->get();
  b->handle->endpoint->close();
  // The cached connection must notice the close before B is replaced.
  ASSERT_TRUE(support::eventually([&] { return old->is_closed(); }));
  b.reset();
  // The new node gets the old address, so the pump hands A's packets to it.
  Node b2(io, pump, kB, "pw", service);
  auto r = io.run([&] { return echo(a.client(), kB, echo_pattern(100, 2)); });
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, echo_pattern(100, 2));
  // The echo succeeded on a fresh connection, and the cache still holds one entry for B.
  EXPECT_EQ(b2.handle->endpoint->stats().accepted, 1u);
  EXPECT_EQ(a.client().cache().size(), 1u);
}

TEST(QuicClient, FailedConnectsAreConnectFailedAndTriedAfresh) {
  test_support::IoRunner io;
  auto pump = std::make_shared<Pump>();
  auto service = std::make_shared<Echo>();
  Node a(io, pump, kA, "pw", nullptr);
  // C's seed differs from A's, so handshakes between them fail.
  Node c(io, pump, kC, "another network", service);
  struct Case {
    const char* name;
    base::Ipv4 to;
    int callers;
  };
  // C is tried twice in a row, and three callers at once try an address that no node serves.
  const Case cases[] = {
      {"node of another network", kC, 1},
      {"node of another network, again", kC, 1},
      {"unreachable node, three callers", kNobody, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::future<base::Result<std::vector<uint8_t>>>> calls;
    for (int i = 0; i < k.callers; ++i) {
      calls.push_back(
          asio::co_spawn(io.io(), echo(a.client(), k.to, echo_pattern(10, 0)), asio::use_future));
    }
    for (auto& f : calls) {
      auto r = f.get();
      // Every caller must get an error starting with "connect failed".
      EXPECT_EQ(error_text(r).rfind("connect failed", 0), 0u) << error_text(r);
    }
  }
  EXPECT_EQ(service->bi.load(), 0);
  // C accepted no connection.
  EXPECT_EQ(c.handle->endpoint->stats().accepted, 0u);
}

TEST(QuicClient, CleanUpLeavesANewerEntry) {
  QuicConnectionCache cache;
  auto first = cache.cell(kB);
  // A second cell call for the same node returns the same entry.
  EXPECT_EQ(cache.cell(kB), first) << "one entry per node";
  cache.remove_if_same(kB, first);
  auto second = cache.cell(kB);
  EXPECT_NE(second, first);
  // The old pointer no longer matches, so this removal leaves the newer entry in place.
  cache.remove_if_same(kB, first);
  EXPECT_EQ(cache.cell(kB), second) << "a late clean-up of the old entry";
  EXPECT_EQ(cache.size(), 1u);
}

// --- server ---------------------------------------------------------------

TEST(QuicServer, WithoutServiceStreamsAreReset) {
  test_support::IoRunner io;
  auto pump = std::make_shared<Pump>();
  Node a(io, pump, kA, "pw", nullptr);
  // B runs with no stream service.
  Node b(io, pump, kB, "pw", nullptr);
  auto r = io.run([&] { return echo(a.client(), kB, echo_pattern(100, 1)); });
  // The reply must fail instead of returning the echoed bytes.
  EXPECT_FALSE(r) << "the stream was reset, not echoed";
}

TEST(QuicServer, EveryStreamHasItsOwnTask) {
  test_support::IoRunner io(3);
  auto pump = std::make_shared<Pump>();
  auto service = std::make_shared<Echo>();
  Node a(io, pump, kA, "pw", nullptr);
  Node b(io, pump, kB, "pw", service);
  // A stream left open: the others must not wait for it.
  auto slow = io.run([&] { return a.client().open_bi(kB); });
  ASSERT_TRUE(slow);
  const std::vector<uint8_t> one = {1};
  io.run([&]() -> asio::awaitable<void> {
    co_await asio::async_write(slow->first, asio::buffer(one), use_awaitable);
  });
  std::vector<std::future<base::Result<std::vector<uint8_t>>>> calls;
  std::vector<std::future<bool>> unis;
  // Twenty echo streams and twenty one-way streams of 1000 bytes each, all started together.
  for (int i = 0; i < 20; ++i) {
    calls.push_back(asio::co_spawn(io.io(), echo(a.client(), kB, echo_pattern(3000, uint8_t(i))),
                                   asio::use_future));
    unis.push_back(asio::co_spawn(
        io.io(),
        [&]() -> asio::awaitable<bool> {
          auto s = co_await a.client().open_uni(kB);
          if (!s) co_return false;
          const auto data = echo_pattern(1000, 7);
          auto [ec, n] =
              co_await asio::async_write(*s, asio::buffer(data), asio::as_tuple(use_awaitable));
          co_return !ec && s->finish().has_value();
        },
        asio::use_future));
  }
  for (auto& f : calls) EXPECT_TRUE(f.get());
  for (auto& f : unis) EXPECT_TRUE(f.get());
  // Twenty one-way streams of 1000 bytes make 20000.
  EXPECT_TRUE(support::eventually([&] { return service->uni_bytes.load() == 20'000; }));
  EXPECT_EQ(service->uni.load(), 20);
  // The open stream's task counts itself when it starts, on a thread of its
  // own: nothing the other streams did waits for that.
  EXPECT_TRUE(support::eventually([&] { return service->bi.load() >= 21; }));
  // Twenty echo streams plus the stream left open.
  EXPECT_EQ(service->bi.load(), 21);
}

TEST(QuicServer, LogsConnectionAndCloseAndLeavesNoTask) {
  test_support::LogCapture logs;
  test_support::IoRunner io;
  auto pump = std::make_shared<Pump>();
  auto service = std::make_shared<Echo>();
  auto a = std::make_unique<Node>(io, pump, kA, "pw", nullptr);
  Node b(io, pump, kB, "pw", service);
  Node c(io, pump, kC, "another network", nullptr);
  // The outbound task, the accept loop and its failed-handshake log, which
  // the accept loop spawns once it runs: B's count settles there.
  constexpr size_t idle_tasks = 3;
  // Waiting for at least three and then checking for exactly three confirms the count settled
  // there.
  ASSERT_TRUE(support::eventually([&] { return b.group->task_count() >= idle_tasks; }))
      << b.group->task_count();
  ASSERT_EQ(b.group->task_count(), idle_tasks);
  // C's seed differs, so the handshake fails.
  auto foreign = io.run([&] { return echo(c.client(), kB, echo_pattern(10, 1)); });
  EXPECT_FALSE(foreign);
  // No connection from any node is logged as served.
  EXPECT_TRUE(logs.matching("QUIC connection: ").empty()) << "a foreign node is never served";
  // Its failed handshake is logged once, by the accepting node.
  EXPECT_TRUE(support::eventually(
      [&] { return logs.matching(",remote_addr=10.26.0.3:10000").size() == 1; }));
  // Exactly one line of the failed handshake was logged.
  EXPECT_EQ(logs.matching("connect: ").size(), 1u);
  // The failure leaves no extra task behind.
  EXPECT_EQ(b.group->task_count(), idle_tasks);

  ASSERT_TRUE(io.run([&] { return echo(a->client(), kB, echo_pattern(10, 1)); }));
  EXPECT_TRUE(support::eventually(
      [&] { return logs.matching("QUIC connection: 10.26.0.1:10000").size() == 1; }));
  // Dropping A closes its connection; B must log the close once and return to three tasks.
  a.reset();
  EXPECT_TRUE(support::eventually([&] {
    return logs.matching("quic close: 10.26.0.1:10000,").size() == 1 &&
           b.group->task_count() == idle_tasks;
  }));
}

// A node of another network that keeps trying fails its handshakes in a
// burst: the accepting node warns once for the burst, and once more only
// after a handshake has succeeded in between.
TEST(QuicServer, FailedHandshakesAreLoggedOncePerEpisode) {
  test_support::LogCapture logs;
  test_support::IoRunner io;
  auto pump = std::make_shared<Pump>();
  auto service = std::make_shared<Echo>();
  Node a(io, pump, kA, "pw", nullptr);
  Node b(io, pump, kB, "pw", service);
  Node c(io, pump, kC, "another network", nullptr);
  // The leading space keeps this from matching other words that end in "connect".
  const auto failures = [&] { return logs.matching(" connect: "); };
  const auto recoveries = [&] { return logs.matching("incoming QUIC handshakes succeed again"); };
  auto foreign_tries = [&](int n) {
    for (int i = 0; i < n; ++i) {
      EXPECT_FALSE(io.run([&] { return echo(c.client(), kB, echo_pattern(10, 1)); }));
    }
  };

  // Four failing tries; at least one warning must follow, and no recovery line yet.
  foreign_tries(4);
  ASSERT_TRUE(support::eventually([&] { return !failures().empty(); }));
  EXPECT_TRUE(recoveries().empty());
  // A handshake that succeeds ends the episode; the burst's later failures
  // were quiet, whether they came before it or after it.
  ASSERT_TRUE(io.run([&] { return echo(a.client(), kB, echo_pattern(10, 1)); }));
  ASSERT_TRUE(support::eventually([&] { return recoveries().size() == 1; }));
  foreign_tries(3);
  // The second episode's first failure: the rest of it stays quiet.
  ASSERT_TRUE(support::eventually([&] { return failures().size() >= 2; }));
  const auto lines = failures();
  // One warning per episode: four failures before the success and three after it give two lines.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    // Each line begins with "warning " and names C's tunnel address.
    EXPECT_EQ(l.rfind("warning ", 0), 0u) << l;
    EXPECT_NE(l.find(",remote_addr=10.26.0.3:10000"), std::string::npos) << l;
  }
  EXPECT_EQ(recoveries().size(), 1u);
}

// --- boot -----------------------------------------------------------------

TEST(TunnelBoot, FingerprintIsLoggedOncePerStartAndFollowsThePassword) {
  test_support::LogCapture logs;
  test_support::IoRunner io;
  auto pump = std::make_shared<Pump>();
  std::vector<std::string> seen;
  // Each node is stopped at the end of its iteration; A and B share a seed, C has another.
  for (auto [ip, seed] : {std::pair{kA, "pw"}, std::pair{kB, "pw"}, std::pair{kC, "other"}}) {
    Node n(io, pump, ip, seed, nullptr);
    auto lines = logs.matching("QUIC Cert Fingerprint: ");
    // Each start adds exactly one fingerprint line.
    ASSERT_EQ(lines.size(), seen.size() + 1);
    const auto hex = lines.back().substr(lines.back().find(": ") + 2);
    // The logged hex must match the fingerprint the started node reports, in 64 characters.
    EXPECT_EQ(hex, qel_core::tls::fingerprint_hex(n.handle->fingerprint));
    EXPECT_EQ(hex.size(), 64u);
    seen.push_back(hex);
  }
  // The same seed gives the same fingerprint, and a different seed a different one.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(seen[0], seen[2]);
}

TEST(TunnelBoot, ClosedEndpointEndsTheAcceptLoop) {
  test_support::LogCapture logs;
  test_support::IoRunner io;
  auto pump = std::make_shared<Pump>();
  Node a(io, pump, kA, "pw", nullptr);
  // Closing the endpoint must end the accept loop, which logs "quic server closed".
  a.handle->endpoint->close();
  EXPECT_TRUE(support::eventually([&] { return !logs.matching("quic server closed").empty(); }));
}

TEST(TunnelBoot, KeepAliveHoldsAQuietConnectionOpen) {
  test_support::IoRunner io;
  auto pump = std::make_shared<Pump>();
  auto service = std::make_shared<Echo>();
  QuicTimings t = fast();
  // Idle limits of 600 ms with keep-alives every 150 ms.
  t.client_idle = std::chrono::milliseconds(600);
  t.server_idle = std::chrono::milliseconds(600);
  t.keep_alive = std::chrono::milliseconds(150);
  Node a(io, pump, kA, "pw", nullptr, t);
  Node b(io, pump, kB, "pw", service, t);
  ASSERT_TRUE(io.run([&] { return echo(a.client(), kB, echo_pattern(10, 1)); }));
  auto cell = const_cast<QuicConnectionCache&>(a.client().cache()).cell(kB);
  ASSERT_TRUE(cell->get());
  auto session = *cell->get();
  // Keep-alives and their acknowledgements cross for several idle periods.
  const auto before = pump->carried();
  // No stream data is sent while waiting, so at least 20 carried packets are keep-alives and their
  // acknowledgements.
  ASSERT_TRUE(support::eventually([&] { return pump->carried() >= before + 20; }));
  EXPECT_FALSE(session->is_closed());
  ASSERT_TRUE(io.run([&] { return echo(a.client(), kB, echo_pattern(10, 2)); }));
  // The second echo reuses the connection: B has still accepted only one.
  EXPECT_EQ(b.handle->endpoint->stats().accepted, 1u) << "the same connection";
}

// A's tunnel datagrams go out wrapped for forward error correction, every
// one of them, and B's application still gets every byte.
TEST(TunnelBoot, WithFecEveryDatagramIsWrappedAndTheStreamArrivesWhole) {
  test_support::IoRunner io;
  auto cipher = std::make_shared<const qel_core::crypto::PacketCipher>(
      qel_core::crypto::PacketCipher::from_password("fec"));
  // The pump gets the same cipher and knows A as the node whose packets must all be FEC.
  auto pump = std::make_shared<Pump>(cipher, kA);
  auto service = std::make_shared<Echo>();
  Node a(io, pump, kA, "pw", nullptr, fast(), cipher);
  // B runs without FEC, so its replies cross as plain packets.
  Node b(io, pump, kB, "pw", service);
  const auto data = echo_pattern(300 * 1024, 7);
  auto r = io.run([&] { return echo(a.client(), kB, data); });
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, data);
  // The bytes went in A's datagrams, each of them as FEC, and were counted.
  EXPECT_GT(pump->fec_carried(), data.size() / 1500);
  // No plain packet came from A.
  EXPECT_EQ(pump->plain_from_fec_source(), 0u);
  EXPECT_TRUE(a.traffic->get(kB));
}

TEST(TunnelBoot, OutboundDropsWithoutNetworkRecord) {
  test_support::IoRunner io;
  auto pump = std::make_shared<Pump>();
  auto service = std::make_shared<Echo>();
  QuicTimings t = fast();
  // A 500 ms handshake limit, so the failed connect ends sooner.
  t.handshake = std::chrono::milliseconds(500);
  Node a(io, pump, kA, "pw", nullptr, t);
  Node b(io, pump, kB, "pw", service);
  // The client still knows its network; the outbound task no longer does.
  auto client = std::make_shared<QuicClient>(qel_core::core::new_shared_virtual_net_slot(),
                                             a.routes, a.handle->endpoint);
  // This client's own slot still holds A's network, so it gets past the client's check.
  auto known = qel_core::core::new_shared_virtual_net_slot();
  known->set(qel_core::protocol::VirtualNetInfo::make(kA, 24));
  QuicClient registered(known, a.routes, a.handle->endpoint);
  // Clearing A's slot leaves the outbound task without a network.
  a.net->clear();
  const auto before = pump->carried();
  auto r = io.run([&] { return echo(registered, kB, echo_pattern(10, 1)); });
  EXPECT_EQ(error_text(r).rfind("connect failed", 0), 0u) << error_text(r);
  // The pump carried nothing, and no traffic was counted for B.
  EXPECT_EQ(pump->carried(), before) << "nothing left the node";
  EXPECT_FALSE(a.traffic->get(kB));
}

}  // namespace

namespace {

TEST(TunnelBoot, HostileDatagramsAreDroppedAndLiveConnectionsGoOn) {
  test_support::IoRunner io;
  auto pump = std::make_shared<Pump>();
  auto service = std::make_shared<Echo>();
  Node a(io, pump, kA, "pw", nullptr);
  Node b(io, pump, kB, "pw", service);
  // The first echo sets up a live connection from A to B.
  ASSERT_TRUE(io.run([&] { return echo(a.client(), kB, echo_pattern(1000, 1)); }));
  // A fixed seed gives the same bytes on every run.
  std::mt19937 rng(17);
  auto random_bytes = [&](size_t n) {
    base::TransmissionBuffer buf(n);
    for (auto& x : buf.as_mut_slice()) x = static_cast<uint8_t>(rng());
    return buf;
  };
  struct Case {
    const char* name;
    base::Ipv4 from;
    size_t size;
  };
  // Random bytes from A, a 3-byte and an empty datagram from A, and random bytes from an address
  // no node uses.
  const Case cases[] = {
      {"random, from the live peer", kA, 1200},
      {"truncated", kA, 3},
      {"empty", kA, 0},
      {"from a stranger", kNobody, 1200},
  };
  const auto before = b.handle->endpoint->stats();
  size_t sent = 0;
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      // A full queue drops too; only what went in is counted below.
      if (b.handle->inbound_tx.try_send(QuicDatagram{c.from, random_bytes(c.size)}) ==
          base::async::TrySend::Ok) {
        ++sent;
      }
    }
  }
  // The endpoint must have read at least every datagram that went in.
  EXPECT_TRUE(support::eventually([&] {
    const auto now = b.handle->endpoint->stats();
    return now.datagrams_in - before.datagrams_in >= sent;
  }));
  const auto after = b.handle->endpoint->stats();
  // At least one of the drop counters grew.
  EXPECT_GT(after.dropped_invalid + after.dropped_unknown_cid + after.dropped_version,
            before.dropped_invalid + before.dropped_unknown_cid + before.dropped_version);
  // None of the datagrams led to a new accepted connection.
  EXPECT_EQ(after.accepted, before.accepted);
  // After the garbage, an echo on the existing connection must still come back whole.
  auto r = io.run([&] { return echo(a.client(), kB, echo_pattern(1000, 2)); });
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, echo_pattern(1000, 2));
}

}  // namespace
