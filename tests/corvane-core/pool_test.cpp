#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "corvane/endpoint/pool.h"
#include "corvane/endpoint/service.h"
#include "corvane/socket/socket.h"
#include "endpoint_values.h"
#include "runtime.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::SocketAddr;
using corvane::endpoint::EndpointService;
using corvane::endpoint::NatType;
using corvane::endpoint::Payload;
using corvane::endpoint::Tunnel;
using corvane::socket::Config;

using corvane_test::kLo4;
using corvane_test::text;
const auto kLo6 = asio::ip::make_address_v6("::1");

// A plain blocking UDP socket on loopback, standing for a remote peer.
class Peer {
 public:
  explicit Peer(bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    SocketAddr any(v6 ? asio::ip::address(kLo6) : asio::ip::address(kLo4), 0);
    ::bind(fd_, any.data(), static_cast<socklen_t>(any.size()));
    addr_.resize(sizeof(sockaddr_storage));
    socklen_t len = sizeof(sockaddr_storage);
    ::getsockname(fd_, addr_.data(), &len);
    addr_.resize(len);
  }
  ~Peer() { ::close(fd_); }
  const SocketAddr& addr() const { return addr_; }
  void send(const SocketAddr& to, const std::string& text) {
    ::sendto(fd_, text.data(), text.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }
  // The next datagram and its source, waiting at most 5 s.
  std::optional<std::pair<std::string, SocketAddr>> recv() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
    char buf[2048];
    SocketAddr from;
    from.resize(sizeof(sockaddr_storage));
    socklen_t len = sizeof(sockaddr_storage);
    auto n = ::recvfrom(fd_, buf, sizeof buf, 0, from.data(), &len);
    if (n < 0) return std::nullopt;
    from.resize(len);
    return std::make_pair(std::string(buf, size_t(n)), from);
  }

 private:
  int fd_;
  SocketAddr addr_;
};

Payload bytes(const std::string& s) {
  return corvane::codec::payload_of(
      std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

class EndpointPoolTest : public ::testing::Test {
 protected:
  corvane_test::Runtime rt{2};
  std::unique_ptr<EndpointService> svc;

  static Config loopback_config() {
    Config c;
    c.udp_port = 0;
    c.tcp_port = 0;
    c.bind_ipv4 = kLo4;
    c.bind_ipv6 = kLo6;
    c.udp_recv_buffer_size = 4096;
    return c;
  }

  void start(Config c = loopback_config()) {
    auto r = rt.run([&]() { return EndpointService::start(c); });
    ASSERT_TRUE(r) << r.error().full();
    svc = std::move(*r);
  }

  SocketAddr udp4() const { return svc->udp_v4_local_addr; }

  // The next new tunnel; nothing (and a failure) when none comes within 5 s.
  std::optional<Tunnel> next_tunnel() {
    auto r = rt.run([&]() { return svc->tunnel_incoming.receive_for(5s); });
    if (!r) {
      ADD_FAILURE() << "no new tunnel: " << r.error().full();
      return std::nullopt;
    }
    return std::move(*r);
  }

  // The next payload; nothing at the tunnel's end, and a failure as well
  // when neither comes within 5 s.
  std::optional<Payload> recv(Tunnel& t) {
    auto r = rt.run([&]() { return t.recv_for(5s); });
    if (r) return std::move(*r);
    if (r.error().kind() != base::ErrorKind::Closed) ADD_FAILURE() << "no payload within 5 s";
    return std::nullopt;
  }

  base::Result<void> send(const Tunnel& t, const std::string& s) {
    return rt.run([&]() { return t.send(bytes(s)); });
  }

  // Sends until the write task has gone, as it does after a shutdown.
  std::string send_until_refused(const Tunnel& t) {
    for (int i = 0; i < 500; ++i) {
      auto r = send(t, "late");
      if (!r) return r.error().full();
      rt.run([] { return corvane_test::sleep_for(10ms); });
    }
    return "still accepted";
  }
};

TEST_F(EndpointPoolTest, PortZeroPairsIpv4AndIpv6) {
  // The system picks the UDP port; another program (a test running beside
  // this one) may hold the TCP port of the same number, and then the service
  // rightly falls back to another. Pairing must win as soon as the port is
  // free, so a few fresh starts settle it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    start();
    ASSERT_TRUE(svc->tcp_v4_local_addr);
    if (svc->tcp_v4_local_addr->port() == udp4().port()) break;
    svc.reset();
  }
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->ipv6_udp_local_addr);
  EXPECT_EQ(svc->udp_v4_local_addr.address(), asio::ip::address(kLo4));
  EXPECT_EQ(svc->ipv6_udp_local_addr->address(), asio::ip::address(kLo6));
  EXPECT_EQ(svc->ipv6_udp_local_addr->port(), udp4().port());
  ASSERT_TRUE(svc->tcp_v4_local_addr && svc->tcp_v6_local_addr);
  EXPECT_EQ(svc->tcp_v4_local_addr->port(), udp4().port());
  EXPECT_EQ(svc->tcp_v6_local_addr->port(), svc->tcp_v4_local_addr->port());
}

TEST_F(EndpointPoolTest, NoTcpPortMeansNoListener) {
  Config c = loopback_config();
  c.tcp_port.reset();
  start(c);
  EXPECT_FALSE(svc->tcp_v4_local_addr);
  EXPECT_FALSE(svc->tcp_v6_local_addr);
}

TEST_F(EndpointPoolTest, ThreeForeignSocketsMakeThreeTunnels) {
  start();
  Peer a, b, c;
  a.send(udp4(), "from a");
  b.send(udp4(), "from b");
  c.send(udp4(), "from c");
  std::set<std::string> keys, expected;
  for (Peer* p : {&a, &b, &c})
    expected.insert("udp://127.0.0.1:" + std::to_string(p->addr().port()));
  std::vector<Tunnel> tunnels;
  for (int i = 0; i < 3; ++i) {
    auto t = next_tunnel();
    ASSERT_TRUE(t);
    keys.insert(t->route_key().to_string());
    EXPECT_EQ(t->route_key().protocol, corvane::endpoint::ConnectProtocol::UDP);
    EXPECT_EQ(t->route_key().local_addr, udp4());
    auto first = recv(*t);
    ASSERT_TRUE(first);
    EXPECT_EQ(
        text(*first),
        "from " +
            std::string(1, char('a' + (t->route_key().peer_addr.port() == a.addr().port()   ? 0
                                       : t->route_key().peer_addr.port() == b.addr().port() ? 1
                                                                                            : 2))));
    tunnels.push_back(std::move(*t));
  }
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(svc->pool->udp_tunnel_count(), 3u);

  // A reply goes back from the main socket to that peer only.
  for (auto& t : tunnels) {
    if (t.route_key().peer_addr.port() != b.addr().port()) continue;
    ASSERT_TRUE(send(t, "to b"));
  }
  auto got = b.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "to b");
  EXPECT_EQ(got->second, udp4());
}

TEST_F(EndpointPoolTest, DatagramsOfOneSourceShareTheTunnelInOrder) {
  start();
  Peer a;
  a.send(udp4(), "one");
  a.send(udp4(), "two");
  auto t = next_tunnel();
  ASSERT_TRUE(t);
  auto p1 = recv(*t);
  auto p2 = recv(*t);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(text(*p1), "one");
  EXPECT_EQ(text(*p2), "two");
}

TEST_F(EndpointPoolTest, FullTunnelQueueDropsDatagramsAndKeepsServingOthers) {
  start();
  Peer slow, other;
  for (int i = 0; i < 140; ++i) slow.send(udp4(), "n" + std::to_string(i));
  other.send(udp4(), "hello");
  auto ts = next_tunnel();
  auto to = next_tunnel();
  ASSERT_TRUE(ts && to);
  // The other source's tunnel came after every datagram of the slow one was dispatched.
  ASSERT_EQ(to->route_key().peer_addr, other.addr());
  auto hello = recv(*to);
  ASSERT_TRUE(hello);
  EXPECT_EQ(text(*hello), "hello");

  std::vector<std::string> queued;
  bool ended = false;
  while (auto p = ts->receiver.try_recv(ended)) queued.push_back(text(*p));
  ASSERT_EQ(queued.size(), 128u);
  EXPECT_EQ(queued.front(), "n0");
  EXPECT_EQ(queued.back(), "n127");
  EXPECT_FALSE(ended);

  // The tunnel stays: later datagrams reach it again.
  slow.send(udp4(), "again");
  auto again = recv(*ts);
  ASSERT_TRUE(again);
  EXPECT_EQ(text(*again), "again");
}

TEST_F(EndpointPoolTest, DroppedReceiverLetsTheSourceMakeANewTunnel) {
  start();
  Peer a;
  a.send(udp4(), "first");
  auto t1 = next_tunnel();
  ASSERT_TRUE(t1);
  auto sender = t1->sender;  // the send half outlives the receive half
  { auto drop = std::move(t1->receiver); }
  EXPECT_EQ(svc->pool->udp_tunnel_count(), 0u);
  a.send(udp4(), "second");
  auto t2 = next_tunnel();
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->route_key(), sender.route_key());
  auto p = recv(*t2);
  ASSERT_TRUE(p);
  EXPECT_EQ(text(*p), "second");
  EXPECT_EQ(svc->pool->udp_tunnel_count(), 1u);
  // The old send half still works and does not disturb the new entry.
  ASSERT_TRUE(rt.run([&]() { return sender.send(bytes("old half")); }));
  EXPECT_EQ(a.recv()->first, "old half");
  EXPECT_EQ(svc->pool->udp_tunnel_count(), 1u);
}

// A TCP client: frames are written in pieces as a peer would.
asio::ip::tcp::socket connect_client(asio::io_context& io, const SocketAddr& to) {
  asio::ip::tcp::socket s(io);
  s.connect(base::to_tcp(to));
  return s;
}

TEST_F(EndpointPoolTest, TcpFramesSplitAndMaximumSize) {
  start();
  asio::io_context client_io;
  auto client = connect_client(client_io, *svc->tcp_v4_local_addr);
  auto t = next_tunnel();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->route_key().to_string(),
            "tcp://127.0.0.1:" + std::to_string(client.local_endpoint().port()));
  EXPECT_EQ(t->route_key().local_addr, *svc->tcp_v4_local_addr);

  std::vector<uint8_t> wire = {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0};
  wire.reserve(wire.size() + 4 + 65536);
  for (uint8_t h : {0x00, 0x01, 0x00, 0x00}) wire.push_back(h);
  for (int i = 0; i < 65536; ++i) wire.push_back(uint8_t(i % 251));
  // Cut inside the first header, inside a payload and inside the big frame.
  const std::size_t cuts[] = {2, 7, 20, 40000, wire.size()};
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    asio::write(client, asio::buffer(wire.data() + from, cut - from));
    from = cut;
  }
  auto f1 = recv(*t);
  auto f2 = recv(*t);
  auto f3 = recv(*t);
  ASSERT_TRUE(f1 && f2 && f3);
  EXPECT_EQ(text(*f1), "hello");
  EXPECT_TRUE(f2->empty());
  ASSERT_EQ(f3->len(), 65536u);
  EXPECT_TRUE(std::equal(f3->as_slice().begin(), f3->as_slice().end(), wire.begin() + 17));

  // Sending frames the payload for the peer.
  ASSERT_TRUE(send(*t, "reply"));
  uint8_t got[9];
  asio::read(client, asio::buffer(got));
  EXPECT_EQ(std::vector<uint8_t>(got, got + 9),
            (std::vector<uint8_t>{0, 0, 0, 5, 'r', 'e', 'p', 'l', 'y'}));
  Payload too_big = corvane::codec::new_payload(65537);
  // The write task refuses the frame and ends; the tunnel's sends then fail.
  auto queued = rt.run([&]() { return t->send(std::move(too_big)); });
  if (!queued) {
    EXPECT_EQ(queued.error().full(), "TCP connection closed");
  }
  EXPECT_EQ(send_until_refused(*t), "TCP connection closed");
}

TEST_F(EndpointPoolTest, OversizedTcpHeaderEndsTheTunnel) {
  start();
  asio::io_context client_io;
  auto client = connect_client(client_io, *svc->tcp_v4_local_addr);
  auto t = next_tunnel();
  ASSERT_TRUE(t);
  const uint8_t good[] = {0, 0, 0, 1, 'x'};
  const uint8_t huge[] = {0x00, 0x01, 0x11, 0x70};  // 70000
  asio::write(client, asio::buffer(good));
  asio::write(client, asio::buffer(huge));
  auto first = recv(*t);
  ASSERT_TRUE(first);
  EXPECT_EQ(text(*first), "x");
  EXPECT_EQ(recv(*t), std::nullopt);
  // The pool keeps serving others.
  Peer a;
  a.send(udp4(), "still here");
  auto u = next_tunnel();
  ASSERT_TRUE(u);
  EXPECT_EQ(text(*recv(*u)), "still here");
}

TEST_F(EndpointPoolTest, CloseEndsEveryTunnelAndReleasesTheSockets) {
  start();
  const auto udp_addr = udp4();
  const auto tcp_addr = *svc->tcp_v4_local_addr;
  Peer a;
  a.send(udp_addr, "queued");
  auto ut = next_tunnel();
  ASSERT_TRUE(ut);
  asio::io_context client_io;
  auto client = connect_client(client_io, tcp_addr);
  auto tt = next_tunnel();
  ASSERT_TRUE(tt);
  const uint8_t frame[] = {0, 0, 0, 2, 'o', 'k'};
  asio::write(client, asio::buffer(frame));
  // Wait until the frame is queued before closing.
  bool ended = false;
  std::optional<Payload> tcp_first;
  for (int i = 0; i < 500 && !tcp_first; ++i) {
    tcp_first = tt->receiver.try_recv(ended);
    if (!tcp_first) rt.run([] { return corvane_test::sleep_for(10ms); });
  }
  ASSERT_TRUE(tcp_first);

  svc.reset();  // the owner lets go: the pool closes

  auto q = recv(*ut);
  ASSERT_TRUE(q);
  EXPECT_EQ(text(*q), "queued");
  EXPECT_EQ(recv(*ut), std::nullopt);
  EXPECT_EQ(recv(*tt), std::nullopt);
  EXPECT_EQ(send_until_refused(*ut), "UDP socket dropped");
  EXPECT_EQ(send_until_refused(*tt), "TCP connection closed");

  // Every socket is released: the same addresses can be bound again.
  auto rebound = [&]() {
    auto u = corvane::socket::create_udp_socket(udp_addr, std::nullopt);
    auto l = corvane::socket::create_tcp_listener(rt.executor(), tcp_addr, false, std::nullopt);
    return u && l;
  };
  bool ok = false;
  for (int i = 0; i < 500 && !ok; ++i) {
    ok = rebound();
    if (!ok) rt.run([] { return corvane_test::sleep_for(10ms); });
  }
  EXPECT_TRUE(ok);
}

TEST_F(EndpointPoolTest, WaitClosedMeansEveryAddressBindsAgainAtOnce) {
  start();
  const auto udp_addr = udp4();
  const auto tcp_addr = *svc->tcp_v4_local_addr;
  asio::io_context client_io;
  auto client = connect_client(client_io, tcp_addr);
  auto tt = next_tunnel();
  ASSERT_TRUE(tt);
  // Main sockets (2), listeners (2) and the accepted connection.
  EXPECT_EQ(svc->pool->open_descriptors(), 5u);

  // The pool is still owned and the tunnel still held: closing does not wait
  // for either to go.
  svc->pool->close();
  rt.run([&]() { return svc->pool->wait_closed(); });
  EXPECT_EQ(svc->pool->open_descriptors(), 0u);
  EXPECT_TRUE(corvane::socket::create_udp_socket(udp_addr, std::nullopt));
  EXPECT_TRUE(corvane::socket::create_tcp_listener(rt.executor(), tcp_addr, false, std::nullopt));
  EXPECT_EQ(recv(*tt), std::nullopt);
}

TEST_F(EndpointPoolTest, AcceptedConnectionIsClosedWhenNobodyTakesTunnels) {
  start();
  svc->tunnel_incoming.close();
  asio::io_context client_io;
  auto client = connect_client(client_io, *svc->tcp_v4_local_addr);
  uint8_t b;
  boost::system::error_code ec;
  asio::read(client, asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(EndpointPoolTest, AssistantSocketsFollowTheNatModel) {
  Config c = loopback_config();
  c.assistant_sockets = 3;
  start(c);
  auto& pool = *svc->pool;
  ASSERT_TRUE(pool.apply_nat_model(NatType::Symmetric, c));
  EXPECT_EQ(pool.assistant_socket_count(), 3u);
  ASSERT_TRUE(pool.apply_nat_model(NatType::Symmetric, c));
  EXPECT_EQ(pool.assistant_socket_count(), 3u);

  Peer p;
  const std::string d = "punch";
  pool.send_on_sockets(std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()), p.addr());
  std::vector<SocketAddr> sources;
  for (int i = 0; i < 4; ++i) {
    auto got = p.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "punch");
    sources.push_back(got->second);
  }
  EXPECT_EQ(sources.front().port(), udp4().port());
  EXPECT_EQ(std::set<SocketAddr>(sources.begin(), sources.end()).size(), 4u);

  // A datagram to an assistant socket becomes a tunnel of that socket.
  p.send(sources[2], "to assistant");
  auto t = next_tunnel();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->route_key().local_addr.port(), sources[2].port());
  EXPECT_EQ(text(*recv(*t)), "to assistant");

  ASSERT_TRUE(pool.apply_nat_model(NatType::Cone, c));
  EXPECT_EQ(pool.assistant_socket_count(), 0u);
  // The assistant's read task ended and took its tunnels with it.
  EXPECT_EQ(recv(*t), std::nullopt);
  EXPECT_EQ(send_until_refused(*t), "UDP socket dropped");
}

TEST_F(EndpointPoolTest, MainSocketSendsWithoutIpv6) {
  Config c = loopback_config();
  c.enable_ipv6 = false;
  c.bind_ipv6.reset();
  start(c);
  EXPECT_FALSE(svc->ipv6_udp_local_addr);
  EXPECT_FALSE(svc->tcp_v6_local_addr);
  const uint8_t d[] = {1, 2, 3};
  auto r = svc->pool->send_on_main_socket(d, SocketAddr(kLo6, 9));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "IPv6 main socket not available");
  svc->pool->send_on_sockets(d, SocketAddr(kLo6, 9));  // sends nothing, reports nothing
  Peer p;
  ASSERT_TRUE(svc->pool->send_on_main_socket(d, p.addr()));
  EXPECT_EQ(p.recv()->second, udp4());
}

TEST_F(EndpointPoolTest, Ipv6PortTakenFallsBackOrFails) {
  // Hold [::]:P so that only the IPv4 socket can have P.
  auto hold6 =
      corvane::socket::create_udp_socket(SocketAddr(asio::ip::address_v6::any(), 0), std::nullopt);
  ASSERT_TRUE(hold6);
  sockaddr_in6 b{};
  socklen_t len = sizeof b;
  ::getsockname(hold6->get(), reinterpret_cast<sockaddr*>(&b), &len);
  const uint16_t port = ntohs(b.sin6_port);

  Config mandatory = loopback_config();
  mandatory.udp_port = port;
  mandatory.tcp_port.reset();
  mandatory.bind_ipv6 = asio::ip::address_v6::any();
  auto failed = rt.run([&]() { return EndpointService::start(mandatory); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_code(), EADDRINUSE);
  // Nothing stayed open: the IPv4 port is free again.
  EXPECT_TRUE(corvane::socket::create_udp_socket(SocketAddr(kLo4, port), std::nullopt));

  Config optional = mandatory;
  optional.bind_ipv6.reset();
  start(optional);
  EXPECT_EQ(udp4().port(), port);
  EXPECT_FALSE(svc->ipv6_udp_local_addr);
}

TEST_F(EndpointPoolTest, TcpPeerWithMappedAddressGetsPlainIpv4Key) {
  start();
  asio::io_context client_io;
  auto client = connect_client(client_io, *svc->tcp_v4_local_addr);
  // Register the accepted side again under its IPv4-mapped IPv6 form.
  auto stream = rt.run([&]() -> asio::awaitable<asio::ip::tcp::socket> {
    co_return std::move(*co_await corvane::socket::connect_tcp(
        *svc->tcp_v4_local_addr, std::nullopt, std::nullopt, std::nullopt));
  });
  auto accepted = next_tunnel();  // the pool's own tunnel of the first client
  auto mapped = SocketAddr(asio::ip::make_address_v6("::ffff:127.0.0.1"), 4242);
  auto t = svc->pool->register_tcp(std::move(stream), mapped);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->route_key().peer_addr, SocketAddr(kLo4, 4242));
  EXPECT_EQ(t->route_key().to_string(), "tcp://127.0.0.1:4242");
}

}  // namespace

namespace {

TEST_F(EndpointPoolTest, FloodOfNewSourcesIsBoundedByTheIncomingQueue) {
  start();
  Peer marker;
  marker.send(udp4(), "m");
  auto mt = next_tunnel();
  ASSERT_TRUE(mt);
  ASSERT_TRUE(recv(*mt));
  // Everything sent before a marker has been dispatched once the marker arrives.
  auto sync = [&] {
    marker.send(udp4(), "m");
    return recv(*mt).has_value();
  };

  std::vector<std::unique_ptr<Peer>> flood;
  for (int i = 0; i < 512; ++i) {
    flood.push_back(std::make_unique<Peer>());
    flood.back()->send(udp4(), "x");
    if (i % 64 == 63) {
      ASSERT_TRUE(sync());
    }
  }
  Peer late;
  late.send(udp4(), "dropped");
  ASSERT_TRUE(sync());

  std::set<uint16_t> announced;
  for (int i = 0; i < 512; ++i) {
    auto t = next_tunnel();
    ASSERT_TRUE(t);
    announced.insert(t->route_key().peer_addr.port());
  }
  EXPECT_EQ(announced.size(), 512u);
  EXPECT_FALSE(announced.count(late.addr().port()));

  // The dropped source tries again and now gets its tunnel.
  late.send(udp4(), "again");
  auto t = next_tunnel();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->route_key().peer_addr, late.addr());
  EXPECT_EQ(text(*recv(*t)), "again");
}

TEST_F(EndpointPoolTest, PeerThatStopsReadingDoesNotOutliveTheShutdown) {
  start();
  asio::io_context client_io;
  auto client = connect_client(client_io, *svc->tcp_v4_local_addr);  // never reads
  auto t = next_tunnel();
  ASSERT_TRUE(t);
  std::atomic<int> queued{0};
  std::atomic<bool> finished{false};
  std::string outcome;
  asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await t->send(corvane::codec::new_payload(65536));
          if (!r) {
            outcome = r.error().full();
            break;
          }
          ++queued;
        }
        finished = true;
      },
      asio::detached);
  // Wait until the sender is held back by the full connection.
  int last = -1;
  for (int stable = 0; stable < 20;) {
    rt.run([] { return corvane_test::sleep_for(10ms); });
    const int now = queued.load();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  ASSERT_FALSE(finished.load());

  svc.reset();
  for (int i = 0; i < 500 && !finished.load(); ++i) {
    rt.run([] { return corvane_test::sleep_for(10ms); });
  }
  ASSERT_TRUE(finished.load());
  EXPECT_EQ(outcome, "TCP connection closed");
}

}  // namespace

namespace {

TEST_F(EndpointPoolTest, IdleTcpTunnelIsReleasedOnClose) {
  start();
  asio::io_context client_io;
  auto client = connect_client(client_io, *svc->tcp_v4_local_addr);
  auto t = next_tunnel();
  ASSERT_TRUE(t);
  // Both halves of the tunnel stay held and nothing is ever sent: the write
  // task waits on an empty queue when the pool closes.
  svc.reset();
  pollfd p{client.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the connection outlived the pool";
  char b;
  EXPECT_EQ(::recv(client.native_handle(), &b, 1, 0), 0);  // end of stream
  EXPECT_EQ(send_until_refused(*t), "TCP connection closed");
  EXPECT_EQ(recv(*t), std::nullopt);
}

TEST_F(EndpointPoolTest, TunnelReceiveForTimesOutAndLosesNothing) {
  start();
  Peer a;
  a.send(udp4(), "first");
  auto t = next_tunnel();
  ASSERT_TRUE(t);
  ASSERT_TRUE(recv(*t));
  // Nothing more was sent: the time limit ends the wait.
  auto idle = rt.run([&]() { return t->recv_for(20ms); });
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind(), base::ErrorKind::TimedOut);
  // The tunnel goes on: a later datagram still arrives.
  a.send(udp4(), "second");
  auto p = recv(*t);
  ASSERT_TRUE(p);
  EXPECT_EQ(text(*p), "second");
  // The incoming queue times out the same way.
  auto none = rt.run([&]() { return svc->tunnel_incoming.receive_for(20ms); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), base::ErrorKind::TimedOut);
}

TEST_F(EndpointPoolTest, ReceivedDatagramKeepsRoomForTheOverlay) {
  start();
  Peer a;
  a.send(udp4(), std::string(1400, 'x'));
  auto t = next_tunnel();
  ASSERT_TRUE(t);
  auto p = recv(*t);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->len(), 1400u);
  EXPECT_EQ(p->head_room(), corvane::codec::kPayloadHeadRoom);
  EXPECT_GE(p->tail_room(), corvane::codec::kPayloadTailRoom);
}

TEST_F(EndpointPoolTest, DatagramLongerThanAPacketBufferArrivesWhole) {
  Config c = loopback_config();  // 4096-byte receive buffers
  start(c);
  Peer a;
  std::string big(3000, 'y');
  big[0] = 'a';
  big[2015] = 'b';
  big[2016] = 'c';
  big[2999] = 'z';
  a.send(udp4(), big);
  a.send(udp4(), std::string(5000, 'n'));  // longer than the receive buffer: dropped
  a.send(udp4(), "after");
  auto t = next_tunnel();
  ASSERT_TRUE(t);
  auto p = recv(*t);
  ASSERT_TRUE(p);
  EXPECT_EQ(text(*p), big);
  auto q = recv(*t);
  ASSERT_TRUE(q);
  EXPECT_EQ(text(*q), "after");
}

TEST(EndpointPoolStart, FailsWhenAMainSocketCannotBeTakenOver) {
  corvane_test::Runtime rt(1);
  auto [tx, rx] = base::async::channel<Tunnel>(4);
  // A socket that was never opened cannot move to a strand of its own.
  auto pool = corvane::endpoint::EndpointPool::create(
      rt.executor(),
      corvane::endpoint::EndpointPool::Parts{asio::ip::udp::socket(rt.executor()), std::nullopt, tx,
                                             nullptr, 4096, std::size_t{8} << 20, nullptr});
  auto r = pool->register_udp_sockets();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), EBADF);
  pool->close();
}

}  // namespace
