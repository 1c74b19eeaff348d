// The direct send of the tunnel's QUIC datagrams over real loopback UDP
// sockets: a peer behind an open UDP tunnel receives every datagram whole
// behind its overlay header, in order; the send stops at the first datagram
// that needs the outbound task; a tunnel whose socket closed drops what it
// took instead of sending on a dead descriptor.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/channel.h"
#include "corvane/endpoint/tunnel.h"
#include "qel-core/forwarding/fakes.h"
#include "qel_core/core/core_context.h"
#include "qel_core/enhanced_tunnel/quic_over/quic_send.h"
#include "qel_core/fec/fec_encoder.h"
#include "support/loopback_udp.h"

namespace {

namespace asio = boost::asio;
using base::Ipv4;
using base::SocketAddr;
using corvane::endpoint::ConnectProtocol;
using corvane::endpoint::RouteKey;
using corvane::endpoint::TunnelSender;
using corvane::endpoint::UdpDirect;
using corvane::endpoint::UdpOut;
using namespace qel_core::enhanced_tunnel::quic_over;

const Ipv4 kOwn(10, 26, 0, 2);
const Ipv4 kB(10, 26, 0, 3);
const Ipv4 kC(10, 26, 0, 4);
const Ipv4 kD(10, 26, 0, 5);

using support::bound_udp;

uint16_t port_of(int fd) { return support::local_of(fd).port(); }

// Every datagram waiting on `fd`, waiting up to 5 s for each of `expected`
// (a loopback send is delivered within the call: `expected` 0 waits not).
std::vector<std::vector<uint8_t>> drain(int fd, size_t expected) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buf(70000);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, out.size() < expected ? 5000 : 0) <= 0) break;
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) break;
    out.emplace_back(buf.begin(), buf.begin() + n);
  }
  return out;
}

// The route table: peers with a direct route on their own loopback socket,
// whose tunnels send on one shared socket of this node.
class Routes final : public qel_core::testing::FakeP2p {
 public:
  Routes(std::shared_ptr<UdpDirect> direct, base::async::Sender<UdpOut> queue)
      : direct_(std::move(direct)), queue_(std::move(queue)) {}

  // `ip` reached over a direct route to `port`; `open`: its tunnel is open.
  void add(Ipv4 ip, uint16_t port, ConnectProtocol protocol = ConnectProtocol::UDP,
           bool open = true) {
    auto r = qel_core::testing::route(port);
    r.key.protocol = protocol;
    FakeP2p::direct[ip] = r;
    if (open) open_.insert(port);
  }

  std::optional<TunnelSender> tunnel_sender(const RouteKey& key) const override {
    if (!open_.contains(key.peer_addr.port())) return std::nullopt;
    if (key.protocol == ConnectProtocol::TCP) return TunnelSender(key, tcp_.first);
    return TunnelSender(key, queue_, direct_);
  }

 private:
  std::shared_ptr<UdpDirect> direct_;
  base::async::Sender<UdpOut> queue_;
  std::pair<base::async::Sender<corvane::endpoint::TcpOut>,
            base::async::Receiver<corvane::endpoint::TcpOut>>
      tcp_ = base::async::channel<corvane::endpoint::TcpOut>(8);
  std::set<uint16_t> open_;
};

class QuicSendTest : public ::testing::Test {
 protected:
  QuicSendTest() {
    net_->set(qel_core::protocol::VirtualNetInfo::make(kOwn, 24, Ipv4(10, 26, 0, 1)));
    sender_->settings = settings_;
    sender_->p2p = routes_;
  }
  ~QuicSendTest() override {
    for (int fd : {own_, b_, c_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  QuicSend make() { return QuicSend(OutboundTaskContext{net_, settings_, sender_, traffic_}); }

  // The overlay packet a peer must receive for `bytes` sent to `to`.
  static std::vector<uint8_t> expected(Ipv4 to, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> v = {0x91, 0xFF, 0, 0, 0, 0, 0, 0};
    for (Ipv4 ip : {kOwn, to}) {
      const auto o = ip.octets();
      v.insert(v.end(), o.begin(), o.end());
    }
    v.insert(v.end(), bytes.begin(), bytes.end());
    return v;
  }

  uint64_t tx_bytes(Ipv4 peer) const {
    const auto t = traffic_->get(peer);
    return t ? t->tx_bytes : 0;
  }

  int own_ = bound_udp();
  int b_ = bound_udp();
  int c_ = bound_udp();
  std::shared_ptr<UdpDirect> direct_ = std::make_shared<UdpDirect>(own_);
  std::pair<base::async::Sender<UdpOut>, base::async::Receiver<UdpOut>> queue_ =
      base::async::channel<UdpOut>(64);
  std::shared_ptr<Routes> routes_ = std::make_shared<Routes>(direct_, queue_.first);
  std::shared_ptr<qel_core::core::VirtualNetSlot> net_ =
      qel_core::core::new_shared_virtual_net_slot();
  std::shared_ptr<qel_core::core::RuntimeSettingsHandle> settings_ =
      std::make_shared<qel_core::core::RuntimeSettingsHandle>(qel_core::core::RuntimeSettings{});
  std::shared_ptr<qel_core::tunnel_core::outbound::OutboundSender> sender_ =
      std::make_shared<qel_core::tunnel_core::outbound::OutboundSender>();
  std::shared_ptr<qel_core::core::TrafficStats> traffic_ =
      std::make_shared<qel_core::core::TrafficStats>();
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed);
  return v;
}

TEST_F(QuicSendTest, EveryDatagramArrivesWholeAndInOrderAtItsPeer) {
  routes_->add(kB, port_of(b_));
  routes_->add(kC, port_of(c_));
  // Full-size runs (sent as segments of one message), short ones between
  // them, and the two peers interleaved.
  std::vector<std::pair<Ipv4, std::vector<uint8_t>>> plan;
  for (uint8_t i = 0; i < 100; ++i) {
    const size_t size = i % 25 == 24 ? size_t(1 + i) : kQuicMaxPayload;
    plan.emplace_back(i % 10 == 9 ? kC : kB, pattern(size, i));
  }
  std::vector<quic::OutgoingDatagram> batch;
  std::map<Ipv4, std::vector<std::vector<uint8_t>>> want;
  std::map<Ipv4, uint64_t> want_bytes;
  for (const auto& [to, bytes] : plan) {
    batch.push_back({bytes, quic_address(to)});
    want[to].push_back(expected(to, bytes));
    want_bytes[to] += 16 + bytes.size();
  }
  auto send = make();
  ASSERT_EQ(send.send(batch), batch.size());
  EXPECT_EQ(send.udp_counts().sent, batch.size());
  EXPECT_EQ(send.udp_counts().dropped, 0u);
  EXPECT_EQ(drain(b_, want[kB].size()), want[kB]);
  EXPECT_EQ(drain(c_, want[kC].size()), want[kC]);
  EXPECT_EQ(tx_bytes(kB), want_bytes[kB]);
  EXPECT_EQ(tx_bytes(kC), want_bytes[kC]);
  EXPECT_FALSE(queue_.second.try_receive()) << "nothing went through the write task";

  // A second batch on the same sender goes the same way.
  const auto more = pattern(500, 7);
  const quic::OutgoingDatagram one[] = {{more, quic_address(kB)}};
  ASSERT_EQ(send.send(one), 1u);
  EXPECT_EQ(drain(b_, 1), std::vector<std::vector<uint8_t>>{expected(kB, more)});
}

// Where a batch of [B, B, D, B] stops when D cannot go straight out.
struct StopCase {
  const char* name;
  size_t taken;  // of the first call
  std::function<void(Routes&, qel_core::core::RuntimeSettings&)> set_up;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class QuicSendStops : public QuicSendTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(QuicSendStops, AtTheFirstDatagramThatNeedsTheOutboundTask) {
  const auto& c = GetParam();
  routes_->add(kB, port_of(b_));
  qel_core::core::RuntimeSettings s;
  c.set_up(*routes_, s);
  settings_->store(std::move(s));
  const auto x = pattern(300, 1), y = pattern(300, 2), z = pattern(300, 3), w = pattern(300, 4);
  const quic::OutgoingDatagram batch[] = {
      {x, quic_address(kB)}, {y, quic_address(kB)}, {z, quic_address(kD)}, {w, quic_address(kB)}};
  auto send = make();
  const size_t taken = send.send(batch);
  EXPECT_EQ(taken, c.taken);
  std::vector<std::vector<uint8_t>> sent;
  if (c.taken >= 1) sent.push_back(expected(kB, x));
  if (c.taken >= 2) sent.push_back(expected(kB, y));
  EXPECT_EQ(drain(b_, sent.size()), sent);
  // The caller hands D's datagram to the task, then goes on after it.
  if (taken == 2) {
    EXPECT_EQ(send.send(std::span(batch).subspan(3)), 1u);
    EXPECT_EQ(drain(b_, 1), std::vector<std::vector<uint8_t>>{expected(kB, w)});
  }
}

INSTANTIATE_TEST_SUITE_P(
    QuicSend, QuicSendStops,
    ::testing::Values(
        StopCase{"RelayedPeer", 2, [](Routes&, auto&) {}},
        StopCase{"RouteWithoutAnOpenTunnel", 2,
                 [](Routes& r, auto&) { r.add(kD, 7001, ConnectProtocol::UDP, false); }},
        StopCase{"TcpTunnel", 2, [](Routes& r, auto&) { r.add(kD, 7002, ConnectProtocol::TCP); }},
        // FEC groups packets in the outbound task's encoder: nothing goes
        // straight out.
        StopCase{"FecOn", 0,
                 [](Routes&, qel_core::core::RuntimeSettings& s) {
                   s.fec = std::make_shared<qel_core::fec::FecEncoder>(0);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicSendTest, ATunnelWhoseSocketClosedDropsAndCountsWhatItTook) {
  routes_->add(kB, port_of(b_));
  // The pool drops the tunnel's socket while the engine still sends to B.
  direct_->close([&] {
    ::close(own_);
    own_ = -1;
  });
  const auto bytes = pattern(kQuicMaxPayload, 9);
  std::vector<quic::OutgoingDatagram> batch(5, {bytes, quic_address(kB)});
  auto send = make();
  // Taken and lost, as the kernel would lose them: QUIC resends the data.
  EXPECT_EQ(send.send(batch), batch.size());
  EXPECT_EQ(send.udp_counts().sent, 0u);
  EXPECT_EQ(send.udp_counts().dropped, batch.size());
  EXPECT_EQ(direct_->dropped(), batch.size());
  EXPECT_TRUE(drain(b_, 0).empty());
}

TEST_F(QuicSendTest, ADatagramToANonIpv4AddressIsTakenAndDropped) {
  routes_->add(kB, port_of(b_));
  const auto bytes = pattern(100, 5);
  const quic::OutgoingDatagram batch[] = {
      {bytes, SocketAddr(asio::ip::make_address("::1"), kQuicPort)}, {bytes, quic_address(kB)}};
  auto send = make();
  EXPECT_EQ(send.send(batch), 2u);
  EXPECT_EQ(drain(b_, 1), std::vector<std::vector<uint8_t>>{expected(kB, bytes)});
}

}  // namespace
