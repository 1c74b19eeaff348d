// The arithmetic and the candidate lists of hole punching, as tables.

#include <algorithm>

#include <gtest/gtest.h>

#include "corvane/punch/model.h"
#include "corvane/punch/plan.h"
#include "corvane/punch/puncher.h"
#include "corvane/util/addr.h"
#include "support/addr_literals.h"

namespace {

using namespace std::chrono_literals;
using base::Ipv4;
using base::SocketAddr;
using corvane::punch::PeerCaps;
using corvane::punch::PeerNat;
using corvane::punch::PunchModel;
using corvane::punch::PunchPolicy;
using corvane::punch::PunchPolicySet;
using corvane::punch::TcpTarget;
namespace punch = corvane::punch;

using support::ip;
using support::sa;

// Inserts each listed kind in turn, so an empty list yields a default-constructed set with no
// kinds in it.
PunchPolicySet kinds(std::initializer_list<PunchPolicy> ps) {
  PunchPolicySet s;
  for (auto p : ps) s.insert(p);
  return s;
}

// A model allows a kind only when every one of its sets contains it, and a model with no sets
// allows nothing rather than everything. Each case checks all four kinds and expects allows_any to
// be true exactly when at least one kind passes.
TEST(PunchModel, AllowsIsTheIntersectionOfItsSets) {
  using P = PunchPolicy;
  struct Case {
    const char* name;
    PunchModel model;
    std::vector<P> allowed;
  };
  // In the second case IPv6Udp is in the first set but not in the second, so only IPv4Udp survives
  // the intersection.
  const Case cases[] = {
      {"one set of both UDP kinds", {{kinds({P::IPv4Udp, P::IPv6Udp})}}, {P::IPv4Udp, P::IPv6Udp}},
      {"second set narrows to IPv4Udp",
       {{kinds({P::IPv4Udp, P::IPv6Udp}), kinds({P::IPv4Udp})}},
       {P::IPv4Udp}},
      {"no sets allow nothing", {}, {}},
      {"an empty set allows nothing", {{PunchPolicySet::all(), PunchPolicySet{}}}, {}},
      {"all", {{PunchPolicySet::all()}}, {P::IPv4Tcp, P::IPv4Udp, P::IPv6Tcp, P::IPv6Udp}},
  };
  for (const auto& c : cases) {
    for (P p : {P::IPv4Tcp, P::IPv4Udp, P::IPv6Tcp, P::IPv6Udp}) {
      const bool want = std::find(c.allowed.begin(), c.allowed.end(), p) != c.allowed.end();
      EXPECT_EQ(c.model.allows(p), want) << c.name << " " << punch::to_string(p);
    }
    EXPECT_EQ(c.model.allows_any(), !c.allowed.empty()) << c.name;
  }
}

// Each kind is one of the low four bits, so from_bits drops the high nibble: 0xF2 keeps 0x02,
// which holds IPv4Udp.
TEST(PunchModel, BitsRoundTripAndNoBitsIsEmpty) {
  EXPECT_TRUE(PunchPolicySet::from_bits(0).empty());
  EXPECT_EQ(PunchPolicySet::all().bits(), 0x0F);
  EXPECT_EQ(PunchPolicySet::from_bits(0xF2).bits(), 0x02);  // high bits ignored
  EXPECT_TRUE(PunchPolicySet::from_bits(0x02).contains(PunchPolicy::IPv4Udp));
  // Values 0 through 15 cover every combination of the four kinds, so each combination must come
  // back from bits() unchanged.
  for (uint8_t b = 0; b < 16; ++b) EXPECT_EQ(PunchPolicySet::from_bits(b).bits(), b);
  // A peer that advertises nothing turns the whole model off.
  const PunchModel m{{PunchPolicySet::all(), PunchPolicySet::from_bits(0)}};
  EXPECT_FALSE(m.allows_any());
}

// The sets print in model order, and an empty set prints as an empty pair of braces instead of
// being left out.
TEST(PunchModel, DebugForm) {
  EXPECT_EQ(punch::debug_string(PunchModel{{kinds({PunchPolicy::IPv4Udp})}}),
            "PunchModel { set: [PunchPolicySet { models: {IPv4Udp} }] }");
  EXPECT_EQ(punch::debug_string(PunchModel{}), "PunchModel { set: [] }");
  EXPECT_EQ(punch::debug_string(PunchModel{{PunchPolicySet{}, kinds({PunchPolicy::IPv6Tcp})}}),
            "PunchModel { set: [PunchPolicySet { models: {} }, PunchPolicySet { models: "
            "{IPv6Tcp} }] }");
}

// By this table the half-width is 100 for ranges up to 10 and ten times the range from 11 to 17.
// From 18 it stays at 179: 18 would give 180, but it is held at 179, as are 1000 and 65535.
TEST(PunchPlan, HalfWidths) {
  const std::pair<uint16_t, std::size_t> cases[] = {{0, 100},  {10, 100},   {11, 110},   {17, 170},
                                                    {18, 179}, {1000, 179}, {65535, 179}};
  for (auto [range, w] : cases) EXPECT_EQ(punch::half_width(range), w) << range;
}

// Each known port k predicts the window [k - w, k + w], clipped to 1..65535, and the windows are
// merged into one sorted list. With k = 50 and w = 100 the window is 1..150, so 150 ports, because
// port 0 is excluded. With 5000 and 5150 the windows 4900..5100 and 5050..5250 overlap, giving 351
// ports.
TEST(PunchPlan, PredictionBounds) {
  struct Case {
    std::vector<uint16_t> known;
    std::size_t w;
    uint16_t first, last;
    std::size_t count;
  };
  const Case cases[] = {
      {{50}, 100, 1, 150, 150},
      {{65500}, 100, 65400, 65535, 136},
      {{1}, 179, 1, 180, 180},
      {{5000}, 100, 4900, 5100, 201},
      {{5000, 5150}, 100, 4900, 5250, 351},  // overlapping windows counted once
      {{5000, 5001}, 100, 4900, 5101, 202},
  };
  for (const auto& c : cases) {
    const auto p = punch::predicted_ports(c.known, c.w);
    ASSERT_EQ(p.size(), c.count) << c.known.front();
    EXPECT_EQ(p.front(), c.first);
    EXPECT_EQ(p.back(), c.last);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  }
  EXPECT_TRUE(punch::predicted_ports({}, 100).empty());
}

// Zeros are dropped, and the public and STUN ports are merged without duplicates and sorted, so
// {7000, 0, 5000} and {5000, 6000, 0} become 5000, 6000, 7000.
TEST(PunchPlan, KnownPorts) {
  PeerNat peer;
  peer.public_udp_ports = {0, 0};
  EXPECT_TRUE(punch::known_ports(peer).empty());
  peer.public_udp_ports = {7000, 0, 5000};
  peer.stun_mapped_ports = {5000, 6000, 0};
  EXPECT_EQ(punch::known_ports(peer), (std::vector<uint16_t>{5000, 6000, 7000}));
}

// scan_end is cursor + budget, capped at 65535. next_cursor is cursor + sent, reset to 0 once it
// reaches 65535: 65000 + 535 = 65535 wraps, while 64234 + 1300 = 65534 does not.
TEST(PunchPlan, ScanCursorWraps) {
  struct Case {
    std::size_t cursor, budget, end, sent, next;
  };
  const Case cases[] = {
      {0, 1300, 1300, 1300, 1300},
      {65000, 1300, 65535, 535, 0},   // the end of the order wraps to the front
      {64235, 1300, 65535, 1300, 0},  // reaching the end exactly wraps too
      {64234, 1300, 65534, 1300, 65534},
      {100, 1300, 1400, 650, 750},  // two IPs: half the ports
  };
  for (const auto& c : cases) {
    EXPECT_EQ(punch::scan_end(c.cursor, c.budget), c.end) << c.cursor;
    EXPECT_EQ(punch::next_cursor(c.cursor, c.sent), c.next) << c.cursor;
  }
}

// public_udp_candidates pairs the IP with every port when there is one IP.
TEST(PunchPlan, Candidates) {
  PeerNat one;
  one.public_ips = {ip("1.2.3.4")};
  one.public_udp_ports = {5000, 6000};
  EXPECT_EQ(punch::public_udp_candidates(one),
            (std::vector<SocketAddr>{sa("1.2.3.4:5000"), sa("1.2.3.4:6000")}));
  // With two public IPs, only the first port is tried on each IP, so 6000 drops out.
  PeerNat two = one;
  two.public_ips = {ip("1.2.3.4"), ip("5.6.7.8")};
  EXPECT_EQ(punch::public_udp_candidates(two),
            (std::vector<SocketAddr>{sa("1.2.3.4:5000"), sa("5.6.7.8:5000")}));
  PeerNat noports = one;
  noports.public_udp_ports.clear();
  EXPECT_TRUE(punch::public_udp_candidates(noports).empty());

  // TCP candidates put public_tcp_port on every public IP. The one-IP peer has no TCP port set and
  // gets no candidates.
  two.public_tcp_port = 9000;
  EXPECT_EQ(punch::public_tcp_candidates(two),
            (std::vector<SocketAddr>{sa("1.2.3.4:9000"), sa("5.6.7.8:9000")}));
  EXPECT_TRUE(punch::public_tcp_candidates(one).empty());

  PeerNat lan;
  lan.local_ipv4s = {ip("0.0.0.0"), ip("10.0.0.5")};
  lan.local_udp_ports = {7000};
  EXPECT_EQ(punch::local_udp_candidates(lan), (std::vector<SocketAddr>{sa("10.0.0.5:7000")}));
  // Every local IPv4 is paired with every local UDP port, grouped by address.
  lan.local_ipv4s = {ip("10.0.0.5"), ip("10.0.0.6")};
  lan.local_udp_ports = {7000, 7001};
  EXPECT_EQ(punch::local_udp_candidates(lan),
            (std::vector<SocketAddr>{sa("10.0.0.5:7000"), sa("10.0.0.5:7001"), sa("10.0.0.6:7000"),
                                     sa("10.0.0.6:7001")}));
  // With an empty local_ipv4s list, the single local_ipv4 field is used instead, and it is dropped
  // when it is multicast.
  lan.local_ipv4s.clear();
  lan.local_ipv4 = ip("10.0.0.9");
  lan.local_udp_ports = {7000};
  EXPECT_EQ(punch::local_udp_candidates(lan), (std::vector<SocketAddr>{sa("10.0.0.9:7000")}));
  lan.local_ipv4 = ip("239.1.1.1");
  EXPECT_TRUE(punch::local_udp_candidates(lan).empty());

  // An endpoint needs a nonzero port and a usable address, so port 0 and the broadcast address
  // both give nothing.
  EXPECT_EQ(punch::usable_v4_endpoint(ip("192.168.1.10"), 0), std::nullopt);
  EXPECT_EQ(punch::usable_v4_endpoint(ip("192.168.1.10"), 9000), sa("192.168.1.10:9000"));
  EXPECT_EQ(punch::usable_v4_endpoint(ip("255.255.255.255"), 9000), std::nullopt);
}

TEST(PunchPlan, PunchKeyOrder) {
  PeerNat p;
  EXPECT_EQ(punch::punch_key(p), sa("0.0.0.0:0"));
  p.local_ipv4 = ip("10.0.0.1");
  p.local_tcp_port = 9000;
  EXPECT_EQ(punch::punch_key(p), sa("10.0.0.1:9000"));
  p.local_udp_ports = {7000};
  EXPECT_EQ(punch::punch_key(p), sa("10.0.0.1:7000"));
  p.public_ips = {ip("1.2.3.4")};
  p.public_tcp_port = 8000;
  EXPECT_EQ(punch::punch_key(p), sa("1.2.3.4:8000"));
  p.public_udp_ports = {5000};
  EXPECT_EQ(punch::punch_key(p), sa("1.2.3.4:5000"));
}

// Mapped TCP addresses are kept whenever any kind is allowed, even UDP only. IPv4Tcp adds the
// local IPv4 at local_tcp_port and each public IP at public_tcp_port. IPv6Tcp adds
// [ipv6]:local_tcp_port.
TEST(PunchPlan, TcpTargetsAndTtl) {
  using P = PunchPolicy;
  PeerNat p;
  p.mapping_tcp_addr = {sa("9.9.9.9:1000")};
  p.local_ipv4 = ip("192.168.1.10");
  p.local_tcp_port = 9000;
  p.public_ips = {ip("1.2.3.4"), ip("5.6.7.8")};
  p.public_tcp_port = 8000;
  p.ipv6 = boost::asio::ip::make_address_v6("2001:4860::1");
  // r is the time-out given to remote targets and l the one given to the LAN target, as the
  // expected lists show.
  const auto r = 3000ms, l = 100ms;
  struct Case {
    const char* name;
    PunchModel model;
    std::vector<TcpTarget> want;
  };
  const Case cases[] = {
      {"all kinds",
       {{PunchPolicySet::all()}},
       {{sa("9.9.9.9:1000"), r},
        {sa("192.168.1.10:9000"), l},
        {sa("1.2.3.4:8000"), r},
        {sa("5.6.7.8:8000"), r},
        {sa("[2001:4860::1]:9000"), r}}},
      {"UDP only keeps the mapped address", {{kinds({P::IPv4Udp})}}, {{sa("9.9.9.9:1000"), r}}},
      {"nothing allowed: skipped", {}, {}},
      {"IPv6Tcp only",
       {{kinds({P::IPv6Tcp})}},
       {{sa("9.9.9.9:1000"), r}, {sa("[2001:4860::1]:9000"), r}}},
  };
  for (const auto& c : cases) EXPECT_EQ(punch::tcp_targets(p, c.model, r, l), c.want) << c.name;
  // IPv6 TCP needs a port.
  p.local_tcp_port = 0;
  const auto t = punch::tcp_targets(p, PunchModel{{kinds({P::IPv6Tcp})}}, r, l);
  EXPECT_EQ(t, (std::vector<TcpTarget>{{sa("9.9.9.9:1000"), r}}));

  // Punch counts from 1 to 254 become the TTL itself, and counts of 255 or more yield no TTL.
  EXPECT_EQ(punch::punch_ttl(1), uint8_t(1));
  EXPECT_EQ(punch::punch_ttl(3), uint8_t(3));
  EXPECT_EQ(punch::punch_ttl(254), uint8_t(254));
  EXPECT_EQ(punch::punch_ttl(255), std::nullopt);
  EXPECT_EQ(punch::punch_ttl(100000), std::nullopt);
}

std::vector<Ipv4> ips(std::initializer_list<const char*> texts) {
  std::vector<Ipv4> out;
  for (auto t : texts) out.push_back(ip(t));
  return out;
}

// The port is cast to uint16_t, so a run that passes 65535 wraps around to 0.
std::vector<uint16_t> port_run(uint16_t from, std::size_t n) {
  std::vector<uint16_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(uint16_t(from + i));
  return out;
}

// cap_peer_nat filters each list and keeps the first survivors in their input order, up to a
// per-list cap.
TEST(PunchCaps, PeerListsAreCapped) {
  using boost::asio::ip::make_address_v6;
  struct Case {
    const char* name;
    PeerNat in;
    PeerNat want;
  };
  std::vector<Case> cases;
  {
    Case c{"public IPs: global only, unique, at most 8", {}, {}};
    c.in.public_ips =
        ips({"10.0.0.1", "1.1.1.1", "127.0.0.1", "1.1.1.1", "0.0.0.0", "255.255.255.255",
             "100.64.0.1", "2.2.2.2", "3.3.3.3", "4.4.4.4", "5.5.5.5", "6.6.6.6", "7.7.7.7",
             "8.8.8.8", "9.9.9.9", "224.0.0.1", "11.0.0.101"});
    c.want.public_ips = ips(
        {"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4", "5.5.5.5", "6.6.6.6", "7.7.7.7", "8.8.8.8"});
    cases.push_back(c);
  }
  {
    Case c{"ports: 0 and duplicates dropped, capped", {}, {}};
    c.in.public_udp_ports = port_run(1, 20);
    c.in.public_udp_ports.insert(c.in.public_udp_ports.begin(), {0, 5, 0});
    c.in.stun_mapped_ports = port_run(100, 30);
    c.in.local_udp_ports = port_run(1000, 200);
    c.in.local_udp_ports.insert(c.in.local_udp_ports.begin(), 0);
    // The input starts 0, 5, 0, 1..20, so 5 keeps its first position and its later copy is
    // dropped. The cap of 16 then ends the list at 16. STUN ports are also capped at 16, and local
    // ports at 96.
    c.want.public_udp_ports = {5, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    c.want.stun_mapped_ports = port_run(100, 16);
    c.want.local_udp_ports = port_run(1000, 96);
    cases.push_back(c);
  }
  {
    Case c{"local IPv4s: usable, at most 16", {}, {}};
    for (int i = 1; i <= 20; ++i) c.in.local_ipv4s.push_back(Ipv4(192, 168, 1, uint8_t(i)));
    c.in.local_ipv4s.insert(c.in.local_ipv4s.begin(),
                            {ip("0.0.0.0"), ip("239.0.0.1"), ip("127.0.0.1"), ip("192.168.1.1")});
    for (int i = 1; i <= 16; ++i) c.want.local_ipv4s.push_back(Ipv4(192, 168, 1, uint8_t(i)));
    c.in.local_ipv4 = ip("255.255.255.255");
    cases.push_back(c);
  }
  {
    Case c{"local IPv4s: only the peer's own LAN (private, link-local, shared)", {}, {}};
    c.in.local_ipv4s = ips({"8.8.8.8", "10.1.2.3", "172.16.0.1", "172.32.0.1", "192.168.0.1",
                            "169.254.1.1", "100.64.0.1", "100.128.0.1", "198.51.100.1"});
    c.want.local_ipv4s =
        ips({"10.1.2.3", "172.16.0.1", "192.168.0.1", "169.254.1.1", "100.64.0.1"});
    c.in.local_ipv4 = ip("1.1.1.1");
    cases.push_back(c);
  }
  {
    Case c{"a usable local IPv4 stays", {}, {}};
    c.in.local_ipv4 = ip("192.168.1.10");
    c.want.local_ipv4 = ip("192.168.1.10");
    c.in.local_ipv4s = {ip("192.168.1.10")};
    c.want.local_ipv4s = {ip("192.168.1.10")};
    cases.push_back(c);
  }
  {
    // Port 0, unspecified, multicast, IPv4-mapped IPv6 and loopback endpoints are dropped from the
    // UDP list, and the TCP list is cut to its first 8 of 12.
    Case c{"mapping addresses: port 0 and unusable dropped, at most 8", {}, {}};
    c.in.mapping_udp_addr = {sa("1.2.3.4:0"),   sa("0.0.0.0:5"),        sa("[::]:5"),
                             sa("[ff02::1]:5"), sa("224.0.0.1:5"),      sa("[::ffff:1.2.3.4]:7"),
                             sa("1.2.3.4:7"),   sa("[2001:4860::1]:7"), sa("127.0.0.1:7")};
    c.want.mapping_udp_addr = {sa("1.2.3.4:7"), sa("[2001:4860::1]:7")};
    for (int i = 1; i <= 12; ++i)
      c.in.mapping_tcp_addr.push_back(
          SocketAddr(boost::asio::ip::make_address_v4("1.2.3.4"), uint16_t(i)));
    for (int i = 1; i <= 8; ++i)
      c.want.mapping_tcp_addr.push_back(
          SocketAddr(boost::asio::ip::make_address_v4("1.2.3.4"), uint16_t(i)));
    cases.push_back(c);
  }
  {
    // The expected peer is default-constructed, so a link-local IPv6 address is removed entirely.
    Case c{"IPv6 must be global", {}, {}};
    c.in.ipv6 = make_address_v6("fe80::1");
    cases.push_back(c);
  }
  {
    Case c{"a global IPv6 stays, scalars pass", {}, {}};
    c.in.ipv6 = make_address_v6("2001:4860::1");
    c.in.nat_type = punch::NatType::Symmetric;
    c.in.public_port_range = 40;
    c.in.public_tcp_port = 9000;
    c.in.local_tcp_port = 9001;
    c.want = c.in;
    cases.push_back(c);
  }
  for (const auto& c : cases) EXPECT_EQ(punch::cap_peer_nat(c.in), c.want) << c.name;

  // Loopback tests may treat loopback as a peer's address; nothing else widens.
  PeerNat lo;
  lo.public_ips = ips({"127.0.0.1", "10.0.0.1"});
  lo.local_ipv4s = ips({"127.0.0.2"});
  lo.ipv6 = boost::asio::ip::make_address_v6("::1");
  const auto capped = punch::cap_peer_nat(lo, PeerCaps{.loopback_allowed = true});
  EXPECT_EQ(capped.public_ips, ips({"127.0.0.1"}));
  EXPECT_EQ(capped.local_ipv4s, ips({"127.0.0.2"}));
  EXPECT_TRUE(capped.ipv6.has_value());
}

}  // namespace

namespace {

TEST(PunchPlan, UsableIpv4) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", false},     {"255.255.255.255", false}, {"224.0.0.1", false},
      {"239.255.1.1", false}, {"223.255.255.255", true},  {"240.0.0.1", true},
      {"10.0.0.5", true},     {"127.0.0.1", true},
  };
  for (auto [text, usable] : cases)
    EXPECT_EQ(corvane::util::is_usable_ipv4(*base::Ipv4::parse(text)), usable) << text;
}

TEST(PunchPlan, ScanCursorMapHoldsAtMost4096Keys) {
  // The puncher is created without a socket pool. Only its cursor map and port order are exercised
  // here.
  const auto p = corvane::punch::Puncher::create(nullptr, corvane::socket::Config{}, {});
  auto key = [](uint32_t i) {
    return base::SocketAddr(boost::asio::ip::address_v4(0x0B000000u + i), 0);
  };
  for (uint32_t i = 0; i < corvane::punch::kPunchMapLimit; ++i) p.set_scan_cursor(key(i), i);
  EXPECT_EQ(p.scan_cursor_entries(), 4096u);
  p.set_scan_cursor(key(7), 99);  // an update keeps every entry
  EXPECT_EQ(p.scan_cursor_entries(), 4096u);
  EXPECT_EQ(p.scan_cursor(key(7)), 99u);
  // At the limit, an unknown key clears every entry before it is stored, so the map drops from
  // 4096 entries to 1 rather than evicting a single entry.
  p.set_scan_cursor(key(5000), 1);  // a new key empties the map first
  EXPECT_EQ(p.scan_cursor_entries(), 1u);
  EXPECT_EQ(p.scan_cursor(key(7)), std::nullopt);
  // The default order holds every port once, 0 excluded.
  auto order = std::vector<uint16_t>(p.port_order().begin(), p.port_order().end());
  ASSERT_EQ(order.size(), 65535u);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order.front(), 1);
  EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
}

}  // namespace
