// Hole punching on real loopback sockets: every datagram the punch sends is
// counted where it lands.

#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/stop.h"
#include "corvane/endpoint/service.h"
#include "corvane/punch/puncher.h"
#include "runtime.h"
#include "support/log_capture.h"
#include "support/tcp_black_hole.h"

namespace {

namespace asio = boost::asio;
namespace punch = corvane::punch;
using namespace std::chrono_literals;
using base::Ipv4;
using base::SocketAddr;
using corvane::endpoint::EndpointService;
using corvane::punch::PeerNat;
using corvane::punch::Puncher;
using corvane::punch::PunchModel;
using corvane::punch::PunchPacket;
using corvane::punch::PunchPolicy;
using corvane::punch::PunchPolicySet;
using corvane::socket::Config;

const std::string kSentinel = "sentinel";

SocketAddr v4(Ipv4 ip, uint16_t port) { return SocketAddr(asio::ip::address_v4(ip.value()), port); }

// A plain blocking UDP socket standing where the peer might be reachable.
class Target {
 public:
  // Nothing when the address cannot be bound.
  static std::unique_ptr<Target> bind(const SocketAddr& at) {
    const int fd = ::socket(at.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return nullptr;
    if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
      ::close(fd);
      return nullptr;
    }
    auto t = std::unique_ptr<Target>(new Target(fd));
    t->addr_.resize(sizeof(sockaddr_storage));
    socklen_t len = sizeof(sockaddr_storage);
    ::getsockname(fd, t->addr_.data(), &len);
    t->addr_.resize(len);
    return t;
  }
  ~Target() { ::close(fd_); }
  const SocketAddr& addr() const { return addr_; }
  uint16_t port() const { return addr_.port(); }

  bool send_to(const SocketAddr& to, const std::string& text) {
    return ::sendto(fd_, text.data(), text.size(), 0, to.data(),
                    static_cast<socklen_t>(to.size())) == ssize_t(text.size());
  }

  // The next datagram, waiting at most 5 s.
  std::optional<std::string> recv() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
    char buf[2048];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, size_t(n));
  }

  // The datagrams that arrived before `sentinels` sentinels did (each sender
  // socket sent one after its punch datagrams; loopback keeps a sender's
  // order). Nothing when a sentinel is missing.
  std::optional<std::size_t> count_before(int sentinels) {
    std::size_t n = 0;
    while (sentinels > 0) {
      auto d = recv();
      if (!d) return std::nullopt;
      if (*d == kSentinel) {
        --sentinels;
      } else {
        ++n;
      }
    }
    return n;
  }

 private:
  explicit Target(int fd) : fd_(fd) {}
  int fd_;
  SocketAddr addr_;
};

PunchPolicySet policy_set(std::initializer_list<PunchPolicy> ps) {
  PunchPolicySet s;
  for (auto p : ps) s.insert(p);
  return s;
}

// A loopback address of this test process alone (127.88.x.y), so that the
// fixed ports bound below rarely meet another process's sockets.
Ipv4 own_loopback(uint8_t last) {
  const auto pid = static_cast<uint32_t>(::getpid());
  return Ipv4(127, 88, uint8_t(pid >> 8), uint8_t((pid & 0x3F) << 2 | (last & 3)));
}

class PunchSocket : public ::testing::Test {
 protected:
  corvane_test::Runtime rt{2};
  std::unique_ptr<EndpointService> svc;
  base::async::StopSource instance_stop;
  PunchPacket packet = std::make_shared<const std::vector<uint8_t>>(
      std::vector<uint8_t>{0x8B, 0x11, 0x00, 0x00, 1, 2, 3, 4});
  std::size_t assistants = 0;

  static Config loopback_config() {
    Config c;
    c.udp_port = 0;
    c.tcp_port = 0;
    c.bind_ipv4 = asio::ip::make_address_v4("127.0.0.1");
    c.bind_ipv6 = asio::ip::make_address_v6("::1");
    c.udp_recv_buffer_size = 4096;
    return c;
  }

  std::unique_ptr<EndpointService> start_service() {
    auto c = loopback_config();
    auto r = rt.run([&]() { return EndpointService::start(c); });
    EXPECT_TRUE(r) << r.error().full();
    return r ? std::move(*r) : nullptr;
  }

  void SetUp() override {
    svc = start_service();
    ASSERT_TRUE(svc);
  }

  void add_assistants(std::size_t n) {
    auto c = svc->config;
    c.assistant_sockets = n;
    ASSERT_TRUE(svc->pool->apply_nat_model(corvane::endpoint::NatType::Symmetric, c));
    assistants = n;
  }

  Puncher puncher(std::vector<uint16_t> port_order = {}, punch::Timings t = {.send_pace = 0ms},
                  punch::SendLimits limits = {},
                  std::function<std::chrono::steady_clock::time_point()> clock = {}) {
    Puncher::Options o;
    o.timings = t;
    o.caps.loopback_allowed = true;
    o.port_order = std::move(port_order);
    o.limits = limits;
    o.clock = std::move(clock);
    return Puncher::create(svc->pool, svc->config, instance_stop.token(), o);
  }

  void punch_now(const Puncher& p, const PeerNat& peer, const PunchModel& model) {
    rt.run([&]() { return p.punch_now(packet, peer, model); });
  }

  // What reached `t`, counted after one sentinel from every sending socket.
  std::size_t flushed_count(Target& t) {
    svc->pool->send_on_sockets(
        std::span(reinterpret_cast<const uint8_t*>(kSentinel.data()), kSentinel.size()), t.addr());
    const int senders = t.addr().address().is_v6() ? 1 : int(1 + assistants);
    auto n = t.count_before(senders);
    EXPECT_TRUE(n) << "sentinel lost at " << t.addr();
    return n.value_or(~std::size_t(0));
  }
};

class PunchUdp : public PunchSocket {};
class PunchTcp : public PunchSocket {};

// Binds `n` targets on `ip`, on ports [first, first + n), or nothing when one
// of those ports is taken.
std::vector<std::unique_ptr<Target>> bind_run(Ipv4 ip, uint16_t first, std::size_t n) {
  std::vector<std::unique_ptr<Target>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto t = Target::bind(v4(ip, uint16_t(first + i)));
    if (!t) return {};
    out.push_back(std::move(t));
  }
  return out;
}

// Binds `n` ports that are free on every address of `ips` (one target per
// address and port, address-major within a port).
std::vector<std::vector<std::unique_ptr<Target>>> bind_shared_ports(const std::vector<Ipv4>& ips,
                                                                    std::size_t n) {
  std::vector<std::vector<std::unique_ptr<Target>>> out;
  for (int tries = 0; out.size() < n && tries < int(n) * 10; ++tries) {
    auto first = Target::bind(v4(ips[0], 0));
    if (!first) continue;
    std::vector<std::unique_ptr<Target>> row;
    const uint16_t port = first->port();
    row.push_back(std::move(first));
    for (std::size_t j = 1; j < ips.size(); ++j) {
      auto t = Target::bind(v4(ips[j], port));
      if (!t) break;
      row.push_back(std::move(t));
    }
    if (row.size() == ips.size()) out.push_back(std::move(row));
  }
  return out;
}

TEST_F(PunchUdp, GatesEachKindAndCountsEveryDatagram) {
  add_assistants(2);
  const Ipv4 lo(127, 0, 0, 1);
  auto map4 = Target::bind(v4(lo, 0));
  auto map6 = Target::bind(SocketAddr(asio::ip::make_address_v6("::1"), 0));
  auto cone1 = Target::bind(v4(lo, 0));
  auto cone2 = Target::bind(v4(lo, 0));
  ASSERT_TRUE(map4 && map6 && cone1 && cone2);
  // The LAN port on 127.0.0.1 and the same port number on ::1.
  std::unique_ptr<Target> lan, lan6;
  for (int tries = 0; !lan6 && tries < 20; ++tries) {
    lan = Target::bind(v4(lo, 0));
    if (lan) lan6 = Target::bind(SocketAddr(asio::ip::make_address_v6("::1"), lan->port()));
  }
  ASSERT_TRUE(lan && lan6) << "no port free on both 127.0.0.1 and ::1";
  // A port nobody listens on: the ICMP reports it draws must not end reception.
  uint16_t dead = Target::bind(v4(lo, 0))->port();

  PeerNat peer;
  peer.nat_type = punch::NatType::Cone;
  peer.public_ips = {lo};
  peer.public_udp_ports = {cone1->port(), dead, cone2->port()};
  peer.mapping_udp_addr = {map4->addr(), map6->addr()};
  peer.local_ipv4s = {lo};
  peer.local_udp_ports = {lan->port()};
  peer.ipv6 = asio::ip::make_address_v6("::1");

  using P = PunchPolicy;
  const std::size_t a = 1 + assistants;  // copies of one send_on_sockets datagram
  struct Case {
    const char* name;
    PunchModel model;
    std::size_t map4, map6, lan, cone, lan6;
  };
  const Case cases[] = {
      {"all kinds", {{PunchPolicySet::all()}}, 1, 1, 1, a, 1},
      {"IPv4Udp only", {{policy_set({P::IPv4Udp})}}, 1, 0, 1, a, 0},
      {"IPv6Udp only: the IPv6 mapped address still", {{policy_set({P::IPv6Udp})}}, 0, 1, 0, 0, 1},
      {"TCP kinds only", {{policy_set({P::IPv4Tcp, P::IPv6Tcp})}}, 0, 0, 0, 0, 0},
      {"nothing allowed", {{PunchPolicySet::from_bits(0)}}, 0, 0, 0, 0, 0},
  };
  const auto p = puncher();
  for (const auto& c : cases) {
    punch_now(p, peer, c.model);
    EXPECT_EQ(flushed_count(*map4), c.map4) << c.name;
    EXPECT_EQ(flushed_count(*map6), c.map6) << c.name;
    EXPECT_EQ(flushed_count(*lan), c.lan) << c.name;
    EXPECT_EQ(flushed_count(*cone1), c.cone) << c.name;
    EXPECT_EQ(flushed_count(*cone2), c.cone) << c.name;
    EXPECT_EQ(flushed_count(*lan6), c.lan6) << c.name;
  }
  // Four punches counted: one without a UDP kind still counts, the one that
  // allows nothing is skipped.
  EXPECT_EQ(p.punch_count(v4(lo, cone1->port())), 4u);

  // The main socket still receives after the dead candidate's reports.
  auto peer_sock = Target::bind(v4(lo, 0));
  ASSERT_TRUE(peer_sock);
  ASSERT_TRUE(peer_sock->send_to(svc->udp_v4_local_addr, "hello"));
  auto tunnel = rt.run([&]() { return svc->tunnel_incoming.receive_for(5s); });
  ASSERT_TRUE(tunnel) << "no tunnel after punching dead candidates";
}

TEST_F(PunchUdp, SymmetricPredictsSixtyThenScans) {
  const Ipv4 ip = own_loopback(1);
  // One known port K: 201 predicted ports [K-100, K+100], all bound here.
  std::vector<std::unique_ptr<Target>> window;
  uint16_t k = 0;
  std::mt19937 gen{std::random_device{}()};
  for (int tries = 0; window.empty() && tries < 20; ++tries) {
    k = uint16_t(std::uniform_int_distribution<int>(10000, 30000)(gen));
    window = bind_run(ip, uint16_t(k - 100), 201);
  }
  ASSERT_EQ(window.size(), 201u) << "no free window of 201 ports on " << ip.to_string();
  std::vector<std::unique_ptr<Target>> scanned;
  std::vector<uint16_t> order;
  for (int i = 0; i < 10; ++i) {
    scanned.push_back(Target::bind(v4(ip, 0)));
    ASSERT_TRUE(scanned.back());
    order.push_back(scanned.back()->port());
  }

  PeerNat peer;
  peer.nat_type = punch::NatType::Symmetric;
  peer.public_ips = {ip};
  peer.public_udp_ports = {k};
  peer.stun_mapped_ports = {k, 0};
  peer.public_port_range = 3;  // half-width 100
  const auto p = puncher(order);
  punch_now(p, peer, PunchModel{{PunchPolicySet::all()}});

  std::size_t total = 0, hit = 0;
  for (auto& t : window) {
    const auto n = flushed_count(*t);
    EXPECT_LE(n, 1u) << "port " << t->port() << " got more than one predicted datagram";
    total += n;
    hit += n > 0;
  }
  EXPECT_EQ(total, 60u);
  EXPECT_EQ(hit, 60u);
  for (auto& t : scanned) EXPECT_EQ(flushed_count(*t), 1u) << "scan port " << t->port();
  // The whole (short) order was scanned, so the cursor is back at the front.
  EXPECT_EQ(p.scan_cursor(v4(ip, 0)), 0u);
  EXPECT_EQ(p.punch_count(v4(ip, k)), 1u);
}

TEST_F(PunchUdp, GlobalScanSharesTheBudgetBetweenTwoIps) {
  const std::vector<Ipv4> ips = {own_loopback(1), own_loopback(2)};
  auto ports = bind_shared_ports(ips, 40);
  ASSERT_EQ(ports.size(), 40u);
  std::vector<uint16_t> order;
  for (auto& row : ports) order.push_back(row[0]->port());
  const auto p = puncher(order);
  const SocketAddr key = v4(ips[0], 0);
  auto scan = [&](std::size_t budget) {
    return rt.run([&]() { return p.global_scan(ips, packet, budget); });
  };
  auto counts = [&]() {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (auto& row : ports) out.emplace_back(flushed_count(*row[0]), flushed_count(*row[1]));
    return out;
  };
  struct Step {
    std::optional<std::size_t> start_cursor;
    std::size_t budget;
    std::size_t next_cursor;
    std::size_t first, end;           // ports [first, end) get one datagram per IP
    std::optional<std::size_t> half;  // a port reached by the first IP only
  };
  const Step steps[] = {
      {std::nullopt, 30, 15, 0, 15, std::nullopt},    // 30 datagrams cover 15 ports
      {std::nullopt, 1300, 0, 15, 40, std::nullopt},  // the rest, then back to the front
      {38, 3, 39, 38, 39, 39},  // the budget ends inside port 39: resume there
  };
  for (const auto& s : steps) {
    if (s.start_cursor) p.set_scan_cursor(key, *s.start_cursor);
    EXPECT_EQ(scan(s.budget), s.next_cursor);
    EXPECT_EQ(p.scan_cursor(key), s.next_cursor);
    const auto c = counts();
    for (std::size_t i = 0; i < c.size(); ++i) {
      const std::size_t both = i >= s.first && i < s.end ? 1 : 0;
      const std::size_t first_ip = s.half && *s.half == i ? 1 : both;
      EXPECT_EQ(c[i].first, first_ip) << "port index " << i;
      EXPECT_EQ(c[i].second, both) << "port index " << i;
    }
  }
}

// Ports of `ip` bound here, in the order a scan would take them.
std::vector<std::unique_ptr<Target>> scan_targets(Ipv4 ip, std::size_t n,
                                                  std::vector<uint16_t>& order) {
  std::vector<std::unique_ptr<Target>> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto t = Target::bind(v4(ip, 0));
    if (!t) return {};
    order.push_back(t->port());
    out.push_back(std::move(t));
  }
  return out;
}

TEST_F(PunchUdp, OwnLimitCountsEveryCopyAndKeepsRoomForIpv6) {
  add_assistants(2);  // every IPv4 send: 3 copies
  std::vector<uint16_t> order;
  auto scanned = scan_targets(own_loopback(2), 10, order);
  ASSERT_EQ(scanned.size(), 10u);
  auto lan6 = Target::bind(SocketAddr(asio::ip::make_address_v6("::1"), 0));
  ASSERT_TRUE(lan6);
  PeerNat peer;
  peer.nat_type = punch::NatType::Symmetric;
  peer.public_ips = {own_loopback(2)};
  peer.local_udp_ports = {lan6->port()};
  peer.ipv6 = asio::ip::make_address_v6("::1");
  // 10 datagrams: one kept for the IPv6 send, 9 for three scan sends.
  const auto p = puncher(order, {.send_pace = 0ms}, {.per_punch = 10});
  punch_now(p, peer, PunchModel{{PunchPolicySet::all()}});
  for (std::size_t i = 0; i < scanned.size(); ++i)
    EXPECT_EQ(flushed_count(*scanned[i]), i < 3 ? 3u : 0u) << "scan port " << i;
  EXPECT_EQ(flushed_count(*lan6), 1u);
  // The scan goes on where the limit stopped it.
  EXPECT_EQ(p.scan_cursor(v4(own_loopback(2), 0)), 3u);
}

TEST_F(PunchUdp, RateOfAllPunchesAndOneWarningPerShortage) {
  add_assistants(2);
  std::vector<uint16_t> order;
  auto scanned = scan_targets(own_loopback(3), 10, order);
  ASSERT_EQ(scanned.size(), 10u);
  PeerNat peer;
  peer.nat_type = punch::NatType::Symmetric;
  peer.public_ips = {own_loopback(3)};
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::time_point{} + 1h);
  // 12 datagrams saved up, 3 more per second of the clock.
  const auto p =
      puncher(order, {.send_pace = 0ms}, {.per_second = 3, .burst = 12}, [now] { return *now; });
  test_support::LogCapture logs;
  const std::string warning = "punches reached the limit of 3 datagrams per second";
  struct Step {
    const char* name;
    std::chrono::seconds advance;
    std::size_t first, end;  // scan ports [first, end) get their 3 copies
    std::size_t warnings;    // so far
  };
  const Step steps[] = {
      {"the saved-up 12", 0s, 0, 4, 1},
      {"nothing left: nothing sent, the shortage goes on", 0s, 4, 4, 1},
      {"one second later: 3 more, the shortage still on", 1s, 4, 5, 1},
      {"saved up again: 12 more, then a new shortage", 4s, 5, 9, 2},
  };
  for (const auto& s : steps) {
    *now += s.advance;
    punch_now(p, peer, PunchModel{{PunchPolicySet::all()}});
    for (std::size_t i = 0; i < scanned.size(); ++i)
      EXPECT_EQ(flushed_count(*scanned[i]), i >= s.first && i < s.end ? 3u : 0u)
          << s.name << ": scan port " << i;
    EXPECT_EQ(logs.matching(warning).size(), s.warnings) << s.name;
  }
  EXPECT_EQ(logs.matching("punch datagrams are within the rate limit again").size(), 1u);
}

TEST_F(PunchUdp, DescriptionWarningsOncePerEpisode) {
  PeerNat bare;  // a cone peer without public address
  PeerNat with_address;
  with_address.public_ips = {own_loopback(1)};
  with_address.public_udp_ports = {9};
  const auto p = puncher();
  test_support::LogCapture logs;
  const std::string warning = "Cone NAT peer has no public addresses";
  for (int i = 0; i < 50; ++i) punch_now(p, bare, PunchModel{{PunchPolicySet::all()}});
  EXPECT_EQ(logs.matching("warning corvane_core::punch punch_udp: " + warning).size(), 1u);
  // A peer with an address ends the episode; the next bare one warns again.
  punch_now(p, with_address, PunchModel{{PunchPolicySet::all()}});
  punch_now(p, bare, PunchModel{{PunchPolicySet::all()}});
  EXPECT_EQ(logs.matching("warning corvane_core::punch punch_udp: " + warning).size(), 2u);
}

TEST_F(PunchUdp, StopEndsEveryPunch) {
  const Ipv4 ip = own_loopback(3);
  std::vector<std::unique_ptr<Target>> scanned;
  std::vector<uint16_t> order;
  for (int i = 0; i < 50; ++i) {
    scanned.push_back(Target::bind(v4(ip, 0)));
    ASSERT_TRUE(scanned.back());
    order.push_back(scanned.back()->port());
  }
  PeerNat peer;
  peer.nat_type = punch::NatType::Symmetric;
  peer.public_ips = {ip};
  const PunchModel all{{PunchPolicySet::all()}};
  auto total = [&]() {
    std::size_t n = 0;
    for (auto& t : scanned) n += flushed_count(*t);
    return n;
  };

  // Paced at 100 ms, the scan of 50 ports would take 5 s; the stop comes
  // right after the first datagram.
  const auto p = puncher(order, {.send_pace = 100ms});
  std::thread runner([&] { punch_now(p, peer, all); });
  ASSERT_TRUE(scanned[0]->recv());
  instance_stop.request_stop();
  runner.join();
  EXPECT_TRUE(p.stopped());
  EXPECT_LT(total(), 49u);
  // A punch after the stop sends nothing at all.
  punch_now(p, peer, all);
  EXPECT_EQ(total(), 0u);
  // Without a port the key is 0.0.0.0:0; the punch after the stop was not counted.
  EXPECT_EQ(p.punch_count(v4(Ipv4(), 0)), 1u);
}

TEST_F(PunchUdp, PoolShutdownStopsThePuncher) {
  const auto p = puncher();
  EXPECT_FALSE(p.stopped());
  svc->pool->close();
  EXPECT_TRUE(p.stopped());
}

using BlackHole = test_support::TcpBlackHole;

TEST_F(PunchTcp, ToAListenerOpensATunnelWhoseFirstFrameIsThePacket) {
  auto other = start_service();
  ASSERT_TRUE(other && other->tcp_v4_local_addr);
  const auto p = puncher();
  auto r = rt.run(
      [&]() { return punch::tcp_punch(5s, *other->tcp_v4_local_addr, p, packet, uint8_t(1)); });
  ASSERT_TRUE(r) << r.error().full();
  auto theirs = rt.run([&]() { return other->tunnel_incoming.receive_for(5s); });
  ASSERT_TRUE(theirs);
  auto first = rt.run([&]() { return theirs->recv_for(5s); });
  ASSERT_TRUE(first);
  const auto bytes = first->as_slice();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), *packet);
  // Our side of the connection reaches our owner like an accepted one.
  auto ours = rt.run([&]() { return svc->tunnel_incoming.receive_for(5s); });
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->route_key().peer_addr, *other->tcp_v4_local_addr);
}

// The connection requests (SYN) to a port on loopback, as their TTL, seen
// through a raw socket; none without the right to open one.
class SynWatch {
 public:
  explicit SynWatch(uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
    if (fd_ < 0) return;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Only segments to the port are queued: the socket would otherwise see
    // (and overflow with) every TCP segment on the host.
    sock_filter code[] = {
        {BPF_LDX | BPF_B | BPF_MSH, 0, 0, 0},  // x = IPv4 header length
        {BPF_LD | BPF_H | BPF_IND, 0, 0, 2},   // the TCP destination port
        {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, port},
        {BPF_RET | BPF_K, 0, 0, 0xFFFF},
        {BPF_RET | BPF_K, 0, 0, 0},
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
  }
  ~SynWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The TTL of the next SYN to the port; none after 5 s without one.
  std::optional<int> next_syn_ttl() {
    uint8_t b[256];
    for (;;) {
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return std::nullopt;
      const size_t ihl = size_t(b[0] & 0x0F) * 4;
      if (size_t(n) < ihl + 14) continue;
      const uint16_t dport = uint16_t(b[ihl + 2] << 8 | b[ihl + 3]);
      if (dport == port_ && (b[ihl + 13] & 0x12) == 0x02) return b[8];
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_;
};

TEST_F(PunchTcp, ThePunchCountIsTheTtlOfTheConnect) {
  auto other = start_service();
  ASSERT_TRUE(other && other->tcp_v4_local_addr);
  SynWatch syns(other->tcp_v4_local_addr->port());
  if (!syns.ok()) GTEST_SKIP() << "no raw socket here";
  PeerNat peer;
  peer.nat_type = punch::NatType::Cone;
  peer.mapping_tcp_addr = {*other->tcp_v4_local_addr};
  const auto p = puncher();
  // Successive punches of one peer: TTL 1, 2, 3.
  for (int count = 1; count <= 3; ++count) {
    punch_now(p, peer, PunchModel{{PunchPolicySet::all()}});
    EXPECT_EQ(syns.next_syn_ttl(), count);
  }
}

TEST_F(PunchTcp, Failures) {
  BlackHole hole;
  ASSERT_TRUE(hole.ok());
  // A TCP port held by a socket that never listens: nobody else can listen
  // there while it is held, so a connect is refused at once.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  SocketAddr refused(asio::ip::make_address_v4("127.0.0.1"), 0);
  ASSERT_EQ(::bind(held, refused.data(), static_cast<socklen_t>(refused.size())), 0);
  socklen_t len = static_cast<socklen_t>(refused.capacity());
  ASSERT_EQ(::getsockname(held, refused.data(), &len), 0);
  struct CloseHeld {
    int fd;
    ~CloseHeld() { ::close(fd); }
  } close_held{held};

  const auto p = puncher();
  auto timeout = rt.run([&]() { return punch::tcp_punch(200ms, hole.addr(), p, packet, {}); });
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().kind(), base::ErrorKind::TimedOut);
  EXPECT_EQ(timeout.error().full(), "tcp punch timeout");

  auto refusal = rt.run([&]() { return punch::tcp_punch(5s, refused, p, packet, {}); });
  ASSERT_FALSE(refusal);
  EXPECT_TRUE(refusal.error().is_os(ECONNREFUSED)) << refusal.error().full();

  // A stop abandons the attempt, however long its time-out.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    instance_stop.request_stop();
  });
  auto stopped = rt.run([&]() { return punch::tcp_punch(60s, hole.addr(), p, packet, {}); });
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), base::ErrorKind::Closed);
}

TEST_F(PunchTcp, AttemptsOfPunchNow) {
  auto other = start_service();
  ASSERT_TRUE(other && other->tcp_v4_local_addr);
  BlackHole hole;
  ASSERT_TRUE(hole.ok());
  PeerNat peer;
  peer.local_ipv4 = Ipv4(127, 0, 0, 1);
  peer.local_tcp_port = other->tcp_v4_local_addr->port();
  peer.mapping_tcp_addr = {hole.addr()};
  const auto p = puncher({}, {.send_pace = 0ms, .tcp_timeout = 200ms, .tcp_local_timeout = 5s});
  // punch_now returns only once the black-holed attempt has timed out.
  punch_now(p, peer, PunchModel{{policy_set({PunchPolicy::IPv4Tcp})}});
  auto theirs = rt.run([&]() { return other->tunnel_incoming.receive_for(5s); });
  ASSERT_TRUE(theirs) << "no tunnel from the local TCP attempt";
  auto first = rt.run([&]() { return theirs->recv_for(5s); });
  ASSERT_TRUE(first);
  const auto bytes = first->as_slice();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), *packet);
  // IPv6Tcp reaches [ipv6]:local_tcp_port.
  if (other->tcp_v6_local_addr) {
    PeerNat six;
    six.ipv6 = asio::ip::make_address_v6("::1");
    six.local_tcp_port = other->tcp_v6_local_addr->port();
    punch_now(p, six, PunchModel{{policy_set({PunchPolicy::IPv6Tcp})}});
    auto t6 = rt.run([&]() { return other->tunnel_incoming.receive_for(5s); });
    ASSERT_TRUE(t6) << "no tunnel from the IPv6 TCP attempt";
    EXPECT_TRUE(t6->route_key().peer_addr.address().is_v6());
    auto f6 = rt.run([&]() { return t6->recv_for(5s); });
    ASSERT_TRUE(f6);
    EXPECT_EQ(f6->as_slice().size(), packet->size());
  }
  // Without IPv4Tcp the local attempt is not made.
  punch_now(p, peer, PunchModel{{policy_set({PunchPolicy::IPv4Udp})}});
  auto none = rt.run([&]() { return other->tunnel_incoming.receive_for(300ms); });
  EXPECT_FALSE(none);
}

}  // namespace
