// The internal NAT's decisions and tables, on an injected clock: which
// packets enter the NAT, which destinations it serves, the UDP flow table
// and the echo table with their limits and expiry.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "netstack/stack.h"
#include "qel_core/nat/icmp_nat.h"
#include "qel_core/nat/internal_nat.h"
#include "qel_core/nat/tcp_nat.h"
#include "qel_core/nat/udp_nat.h"

namespace qel_core::nat {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using base::Ipv4;
using namespace std::chrono_literals;

udp::endpoint ep(const char* addr, uint16_t port) {
  return udp::endpoint(asio::ip::make_address(addr), port);
}

// Returns a zeroed packet whose first byte says IPv4 with a 20-byte header. The destination goes
// in bytes 16 to 19 only when len is at least 20, so short rows test the length check alone.
std::vector<uint8_t> ipv4_to(Ipv4 dst, size_t len = 20) {
  std::vector<uint8_t> p(len, 0);
  if (len > 0) p[0] = 0x45;
  if (len >= 20) {
    auto b = dst.octets();
    std::copy(b.begin(), b.end(), p.begin() + 16);
  }
  return p;
}

const protocol::VirtualNetInfo kNet = protocol::VirtualNetInfo::make(Ipv4(10, 26, 0, 2), 24);
const std::vector<base::Ipv4Net> kLocal = {base::Ipv4Net(Ipv4(192, 168, 77, 0), 24)};

TEST(InternalNatSend, AcceptsWhatTheNatServes) {
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
    bool accepted;
  };
  // 40 bytes with version nibble 6 and a local destination, so only the version can reject it.
  auto ipv6 = ipv4_to(Ipv4(192, 168, 77, 20), 40);
  ipv6[0] = 0x60;
  const Row rows[] = {
      {"local subnet", ipv4_to(Ipv4(192, 168, 77, 20)), true},
      {"own address", ipv4_to(Ipv4(10, 26, 0, 2)), true},
      {"virtual network", ipv4_to(Ipv4(10, 26, 0, 9)), true},
      {"network broadcast", ipv4_to(Ipv4(10, 26, 0, 255)), true},
      {"limited broadcast", ipv4_to(Ipv4(255, 255, 255, 255)), true},
      {"multicast", ipv4_to(Ipv4(239, 1, 1, 1)), true},
      {"foreign destination", ipv4_to(Ipv4(8, 8, 8, 8)), false},
      {"next subnet", ipv4_to(Ipv4(192, 168, 78, 1)), false},
      {"19 bytes", ipv4_to(Ipv4(192, 168, 77, 20), 19), false},
      {"empty", {}, false},
      {"IPv6", ipv6, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(InternalNat::accepts(r.packet, kNet, kLocal), r.accepted) << r.what;
  }
}

class NatRecord : public ::testing::Test {
 protected:
  // Returns null when create fails, so tests can skip. net_info returns the fixed net each time it
  // is called, and nullopt stands for a node that isn't registered.
  std::shared_ptr<InternalNat> make(bool no_device, std::optional<protocol::VirtualNetInfo> net) {
    InternalNat::Options o;
    o.local_subnets =
        std::make_shared<LocalSubnets>(std::make_shared<const std::vector<base::Ipv4Net>>(kLocal));
    o.net_info = [net] { return net; };
    o.no_device = no_device;
    auto made = InternalNat::create(io_.get_executor(), o);
    if (!made) return nullptr;
    return *made;
  }
  asio::io_context io_;
};

// With a device only the local subnets are allowed. Without one, the whole virtual network is
// allowed too, including the own address and its broadcast.
TEST_F(NatRecord, AllowsLocalSubnetsAndWithoutDeviceTheVirtualNetwork) {
  struct Row {
    Ipv4 addr;
    bool with_device, without_device;
  };
  const Row rows[] = {
      {Ipv4(192, 168, 77, 20), true, true}, {Ipv4(10, 26, 0, 2), false, true},
      {Ipv4(10, 26, 0, 9), false, true},    {Ipv4(10, 26, 0, 255), false, true},
      {Ipv4(8, 8, 8, 8), false, false},     {Ipv4(192, 168, 78, 1), false, false},
  };
  auto with = make(false, kNet);
  auto without = make(true, kNet);
  if (!with || !without) GTEST_SKIP() << "no raw ICMP socket (needs CAP_NET_RAW)";
  for (const auto& r : rows) {
    EXPECT_EQ(with->allows(r.addr), r.with_device) << r.addr.to_string();
    EXPECT_EQ(without->allows(r.addr), r.without_device) << r.addr.to_string();
  }
  // Not registered: only the local subnets.
  auto unregistered = make(true, std::nullopt);
  ASSERT_TRUE(unregistered);
  EXPECT_TRUE(unregistered->allows(Ipv4(192, 168, 77, 20)));
  EXPECT_FALSE(unregistered->allows(Ipv4(10, 26, 0, 2)));
}

TEST_F(NatRecord, OwnAddressWithoutDeviceIsServedByLoopback) {
  auto with = make(false, kNet);
  auto without = make(true, kNet);
  if (!with || !without) GTEST_SKIP() << "no raw ICMP socket (needs CAP_NET_RAW)";
  const auto own = ep("10.26.0.2", 8080);
  const auto lan = ep("192.168.77.20", 53);
  EXPECT_EQ(udp_nat_target(*without, own), ep("127.0.0.1", 8080));
  EXPECT_EQ(udp_nat_target(*with, own), own);
  EXPECT_EQ(udp_nat_target(*without, lan), lan);
  EXPECT_EQ(tcp_nat_target(*without, own), ep("127.0.0.1", 8080));
  EXPECT_EQ(tcp_nat_target(*with, own), own);
  EXPECT_EQ(tcp_nat_target(*without, lan), lan);
}

// A flow whose socket is never used.
std::shared_ptr<UdpFlow> flow(asio::io_context& io) {
  return std::make_shared<UdpFlow>(udp::socket(io));
}

TEST(UdpNat, FlowsAreKeyedBySourceAndDestination) {
  asio::io_context io;
  UdpFlowTable table(16);
  // t0 is 1000 hours past the clock's zero point.
  const auto t0 = UdpFlowTable::Clock::time_point{} + 1000h;
  const UdpFlowKey a{ep("10.26.0.3", 4000), ep("192.168.77.20", 53)};
  const UdpFlowKey b{ep("10.26.0.3", 4001), ep("192.168.77.20", 53)};
  const UdpFlowKey c{ep("10.26.0.3", 4000), ep("192.168.77.21", 53)};
  // a and b differ only in source port, a and c only in destination address; each gets its own
  // entry.
  for (const auto& k : {a, b, c}) {
    EXPECT_EQ(table.find(k, t0), nullptr);
    EXPECT_EQ(table.insert(k, flow(io), t0), UdpFlowTable::Insert::Ok);
  }
  EXPECT_EQ(table.size(), 3u);
  EXPECT_NE(table.find(a, t0), table.find(b, t0));
  EXPECT_NE(table.find(a, t0), table.find(c, t0));
}

TEST(UdpNat, ExpiresAfterIdleTimeNotBefore) {
  asio::io_context io;
  UdpFlowTable table(16);
  const auto t0 = UdpFlowTable::Clock::time_point{} + 1000h;
  const UdpFlowKey quiet{ep("10.26.0.3", 4000), ep("192.168.77.20", 53)};
  const UdpFlowKey busy{ep("10.26.0.3", 4001), ep("192.168.77.20", 53)};
  auto q = flow(io), b = flow(io);
  ASSERT_EQ(table.insert(quiet, q, t0), UdpFlowTable::Insert::Ok);
  ASSERT_EQ(table.insert(busy, b, t0), UdpFlowTable::Insert::Ok);
  // A reply refreshes the busy flow.
  table.touch(busy, b.get(), t0 + 200s);
  struct Row {
    std::chrono::nanoseconds at;
    size_t expired;
  };
  const Row rows[] = {{299999ms, 0}, {300s, 1}, {499999ms, 0}, {500s, 1}};
  for (const auto& r : rows) {
    EXPECT_EQ(table.expire(t0 + r.at, 300s).size(), r.expired) << r.at.count();
  }
  EXPECT_EQ(table.size(), 0u);
  // A stored time after now counts as no time passed.
  ASSERT_EQ(table.insert(quiet, q, t0 + 10s), UdpFlowTable::Insert::Ok);
  // Last use at t0+10s is after now, t0, so the elapsed time counts as 0. That still reaches a 0 s
  // limit, so the flow expires.
  EXPECT_TRUE(table.expire(t0, 0s).size() == 1);
}

TEST(UdpNat, ALateRelayNeverRemovesANewerFlow) {
  asio::io_context io;
  UdpFlowTable table(16);
  const auto t0 = UdpFlowTable::Clock::time_point{} + 1000h;
  const UdpFlowKey key{ep("10.26.0.3", 4000), ep("192.168.77.20", 53)};
  auto old_flow = flow(io), new_flow = flow(io);
  ASSERT_EQ(table.insert(key, old_flow, t0), UdpFlowTable::Insert::Ok);
  // The old flow expires at 300 s, and a new flow takes the same key at 301 s.
  ASSERT_EQ(table.expire(t0 + 300s, 300s).size(), 1u);
  ASSERT_EQ(table.insert(key, new_flow, t0 + 301s), UdpFlowTable::Insert::Ok);
  // Removal and touch both check the flow pointer, so the old flow can't affect the new one.
  EXPECT_FALSE(table.remove_if_own(key, old_flow.get()));
  table.touch(key, old_flow.get(), t0 + 900s);  // ignored: not its flow
  EXPECT_EQ(table.find(key, t0 + 301s), new_flow);
  // The new flow's last use is still 301 s, so it expires at 601 s; had the touch at 900 s
  // counted, it would have stayed.
  EXPECT_EQ(table.expire(t0 + 601s, 300s).size(), 1u);
  // The same pointer that owns the key can remove it.
  ASSERT_EQ(table.insert(key, new_flow, t0), UdpFlowTable::Insert::Ok);
  EXPECT_TRUE(table.remove_if_own(key, new_flow.get()));
}

TEST(UdpNat, LimitRefusesNewFlowsOneWarningPerEpisode) {
  asio::io_context io;
  // The table holds 2 flows, so the third key is refused as Full.
  UdpFlowTable table(2);
  const auto t0 = UdpFlowTable::Clock::time_point{} + 1000h;
  std::vector<UdpFlowKey> keys;
  for (uint16_t i = 0; i < 4; ++i) keys.push_back({ep("10.26.0.3", 4000 + i), ep("1.2.3.4", 53)});
  EXPECT_EQ(table.insert(keys[0], flow(io), t0), UdpFlowTable::Insert::Ok);
  EXPECT_EQ(table.insert(keys[1], flow(io), t0), UdpFlowTable::Insert::Ok);
  EXPECT_EQ(table.insert(keys[2], flow(io), t0), UdpFlowTable::Insert::Full);
  // An existing key is no new flow.
  EXPECT_EQ(table.insert(keys[1], flow(io), t0), UdpFlowTable::Insert::Ok);
  // The first refusal of an episode returns true and later ones return false, giving one warning
  // per episode. After expire frees room, the next refusal starts a new episode.
  EXPECT_TRUE(table.episode().refuse());
  EXPECT_FALSE(table.episode().refuse());
  EXPECT_EQ(table.expire(t0 + 300s, 300s).size(), 2u);
  EXPECT_TRUE(table.episode().refuse());  // room again: a new episode
  // Closed: nothing more.
  EXPECT_TRUE(table.take_all().empty());
  EXPECT_EQ(table.insert(keys[3], flow(io), t0), UdpFlowTable::Insert::Closed);
}

TEST(IcmpNat, ParsesEchoOnly) {
  struct Row {
    std::vector<uint8_t> icmp;
    bool echo;
  };
  // The rows are an 8-byte request, a reply carrying payload, a type that isn't an echo, 7 bytes
  // (one too short) and an empty buffer.
  const Row rows[] = {
      {{8, 0, 0, 0, 0x12, 0x34, 0, 7}, true}, {{0, 0, 0, 0, 0x12, 0x34, 0, 7, 'x'}, true},
      {{3, 3, 0, 0, 0, 0, 0, 0}, false},  // destination unreachable
      {{8, 0, 0, 0, 0x12, 0x34, 0}, false},   {{}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_echo(r.icmp).has_value(), r.echo);
  auto e = parse_echo(rows[0].icmp);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, 8);
  // The identifier is read big-endian from bytes 4 and 5, giving 0x12,0x34 → 0x1234; the sequence
  // comes from bytes 6 and 7, giving 0,7 → 7.
  EXPECT_EQ(e->identifier, 0x1234);
  EXPECT_EQ(e->sequence, 7);
}

TEST(IcmpNat, TheLaterPingerGetsTheReply) {
  EchoTable table(8);
  const auto t0 = EchoTable::Clock::time_point{} + 1000h;
  const EchoKey key{Ipv4(192, 168, 77, 20), 0x1234, 1};
  EXPECT_FALSE(table.put(key, Ipv4(10, 26, 0, 3), t0));
  // The second put for the same key replaces the pinger without adding an entry. false means
  // nothing was evicted.
  EXPECT_FALSE(table.put(key, Ipv4(10, 26, 0, 4), t0 + 1s));
  EXPECT_EQ(table.size(), 1u);
  // take removes the entry, so a duplicate reply finds nothing.
  EXPECT_EQ(table.take(key), Ipv4(10, 26, 0, 4));
  EXPECT_EQ(table.take(key), std::nullopt);  // one reply, one delivery
}

TEST(IcmpNat, UnansweredRequestsAreEvictedAtTheirAge) {
  EchoTable table(8);
  const auto t0 = EchoTable::Clock::time_point{} + 1000h;
  table.put({Ipv4(192, 168, 77, 20), 1, 1}, Ipv4(10, 26, 0, 3), t0);
  table.put({Ipv4(192, 168, 77, 20), 1, 2}, Ipv4(10, 26, 0, 3), t0 + 30s);
  // With a 60 s age, the entry put at t0 goes at exactly 60 s and the one put at 30 s goes at 90
  // s.
  EXPECT_EQ(table.evict(t0 + 59999ms, 60s), 0u);
  EXPECT_EQ(table.evict(t0 + 60s, 60s), 1u);
  EXPECT_EQ(table.evict(t0 + 90s, 60s), 1u);
  EXPECT_EQ(table.size(), 0u);
}

TEST(IcmpNat, TheOldestEntryMakesRoomAtTheLimit) {
  EchoTable table(3);
  const auto t0 = EchoTable::Clock::time_point{} + 1000h;
  for (uint16_t seq = 0; seq < 3; ++seq) {
    EXPECT_FALSE(table.put({Ipv4(192, 168, 77, 20), 9, seq}, Ipv4(10, 26, 0, 3), t0));
  }
  // Replacing a key is no new entry.
  EXPECT_FALSE(table.put({Ipv4(192, 168, 77, 20), 9, 0}, Ipv4(10, 26, 0, 5), t0));
  // The fourth key at capacity 3 evicts an entry, which put reports as true. Replacing seq 0 made
  // it newer than seq 1 even at the same time, so seq 1 is the one evicted.
  EXPECT_TRUE(table.put({Ipv4(192, 168, 77, 20), 9, 3}, Ipv4(10, 26, 0, 3), t0));
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.take({Ipv4(192, 168, 77, 20), 9, 1}), std::nullopt);  // the oldest went
  EXPECT_EQ(table.take({Ipv4(192, 168, 77, 20), 9, 0}), Ipv4(10, 26, 0, 5));
}

}  // namespace
}  // namespace qel_core::nat
