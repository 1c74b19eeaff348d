// The outbound decisions for device packets (tun) and frames (tap), and the
// switch table's ageing, on a manual clock.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "qel_core/enhanced_tunnel/outbound/classify.h"
#include "qel_core/ethernet/inbound_step.h"
#include "qel_core/ethernet/mac_table.h"

namespace {

using namespace std::chrono_literals;
using qel_core::enhanced_tunnel::outbound::classify_ip;
using qel_core::enhanced_tunnel::outbound::FrameRoute;
using qel_core::enhanced_tunnel::outbound::IpRoute;
using qel_core::enhanced_tunnel::outbound::switch_frame;
using qel_core::ethernet::mac_from_ipv4;
using qel_core::ethernet::MacAddr;
using qel_core::ethernet::MacTable;
using qel_core::protocol::VirtualNetInfo;

// Parses a dotted address literal and dereferences the result directly; every literal passed in
// these tests is well formed.
base::Ipv4 ip(const char* s) { return *base::Ipv4::parse(s); }

// A clock that moves only when a test adds to `t`, so each ageing step below lands on an exact
// number of seconds.
struct ManualClock {
  MacTable::TimePoint t{std::chrono::hours(1000)};
  // The returned function captures `this`, so the clock must outlive every MacTable built from it;
  // each test keeps both on its own stack.
  std::function<MacTable::TimePoint()> fn() {
    return [this] { return t; };
  }
};

// An IPv4 header from `src` to `dst`, cut or padded to `len` bytes.
std::vector<uint8_t> ipv4(const char* src, const char* dst, size_t len = 20) {
  // Starts with at least 20 bytes so that writing the addresses at offsets 12..19 stays in range.
  // A `len` of 19 then loses the last destination byte to the resize, and a `len` of 40 leaves 20
  // zero bytes after the header.
  std::vector<uint8_t> p(std::max<size_t>(len, 20));
  // Version 4 with a header length of five 32-bit words, so 20 bytes.
  p[0] = 0x45;
  ip(src).write_bytes(&p[12]);
  ip(dst).write_bytes(&p[16]);
  p.resize(len);
  return p;
}

const VirtualNetInfo kNet = VirtualNetInfo::make(ip("10.26.0.2"), 24, ip("10.26.0.1"));
const auto kClient = [](base::Ipv4 a) { return a == ip("10.26.0.200"); };

// ------------------------------------------------------------------ tun

TEST(OutboundClassify, RulesInOrder) {
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
    bool has_net;
    bool no_broadcast;
    IpRoute want;
  };
  // Long enough to pass any length check, but the first nibble is set to 6, so only the version
  // rule can reject it.
  auto v6 = ipv4("10.26.0.2", "10.26.0.3", 40);
  v6[0] = 0x60;
  // The no_broadcast flag changes only the broadcast and multicast rows: with the flag set, the
  // gateway row still gives Gateway and "another node" still gives Unicast.
  const Row rows[] = {
      {"empty", {}, true, false, IpRoute::Drop},
      {"ipv6", v6, true, false, IpRoute::Drop},
      {"19 bytes", ipv4("10.26.0.2", "10.26.0.3", 19), true, false, IpRoute::Drop},
      {"20-byte header alone", ipv4("10.26.0.2", "10.26.0.3", 20), true, false, IpRoute::Unicast},
      {"no address yet", ipv4("10.26.0.2", "10.26.0.3"), false, false, IpRoute::Drop},
      {"to 0.0.0.0", ipv4("10.26.0.2", "0.0.0.0"), true, false, IpRoute::Drop},
      {"to itself", ipv4("10.26.0.2", "10.26.0.2"), true, false, IpRoute::Drop},
      {"to the gateway", ipv4("10.26.0.2", "10.26.0.1"), true, true, IpRoute::Gateway},
      {"to a relay client", ipv4("10.26.0.2", "10.26.0.200"), true, false, IpRoute::RelayClient},
      {"limited broadcast", ipv4("10.26.0.2", "255.255.255.255"), true, false, IpRoute::Broadcast},
      {"directed broadcast", ipv4("10.26.0.2", "10.26.0.255"), true, false, IpRoute::Broadcast},
      {"ssdp multicast", ipv4("10.26.0.2", "239.255.255.250"), true, false, IpRoute::Broadcast},
      {"multicast, no_broadcast", ipv4("10.26.0.2", "239.255.255.250"), true, true, IpRoute::Drop},
      {"broadcast, no_broadcast", ipv4("10.26.0.2", "10.26.0.255"), true, true, IpRoute::Drop},
      {"another node", ipv4("10.26.0.2", "10.26.0.3"), true, true, IpRoute::Unicast},
      {"a network behind a node", ipv4("10.26.0.2", "192.168.77.1"), true, false, IpRoute::Unicast},
      {"mapped source", ipv4("192.168.1.5", "10.26.0.3"), true, false, IpRoute::Unicast},
  };
  for (const auto& r : rows) {
    // A row without a network passes nullopt, which must drop even a well-formed unicast.
    auto net = r.has_net ? std::optional(kNet) : std::nullopt;
    auto d = classify_ip(r.packet, net, r.no_broadcast, kClient);
    EXPECT_EQ(d.route, r.want) << r.what;
  }
  // An empty client predicate is accepted, and the decision also carries the source and
  // destination read from bytes 12 and 16.
  auto d = classify_ip(ipv4("10.26.0.2", "10.26.0.3"), kNet, false, {});
  EXPECT_EQ(d.source, ip("10.26.0.2"));
  EXPECT_EQ(d.destination, ip("10.26.0.3"));
  // Without a gateway its address is just another node.
  auto no_gw = VirtualNetInfo::make(ip("10.26.0.2"), 24);
  EXPECT_EQ(classify_ip(ipv4("10.26.0.2", "10.26.0.1"), no_gw, false, {}).route, IpRoute::Unicast);
}

// ------------------------------------------------------------------ tap

std::vector<uint8_t> frame(MacAddr dst, MacAddr src, uint16_t type, std::vector<uint8_t> payload) {
  // A 14-byte Ethernet header: destination MAC, source MAC, then the ethertype big-endian. For
  // example, 0x0806 gives bytes 0x08 and 0x06.
  std::vector<uint8_t> f(14);
  qel_core::ethernet::write_mac(std::span<uint8_t, 6>(f.data(), 6), dst);
  qel_core::ethernet::write_mac(std::span<uint8_t, 6>(f.data() + 6, 6), src);
  f[12] = uint8_t(type >> 8);
  f[13] = uint8_t(type);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A 28-byte ARP body with hardware type 1, protocol 0x0800, address lengths 6 and 4, and the
// opcode in byte 7 (1 request, 2 reply). The sender MAC sits at 8, the sender IP at 14 and the
// target IP at 24, while the target MAC stays zero. It is always sent to the broadcast MAC.
std::vector<uint8_t> arp(uint16_t op, MacAddr sender_mac, const char* sender, const char* target) {
  std::vector<uint8_t> a(28);
  a[1] = 1;     // ethernet
  a[2] = 0x08;  // IPv4
  a[4] = 6;
  a[5] = 4;
  a[7] = uint8_t(op);
  qel_core::ethernet::write_mac(std::span<uint8_t, 6>(a.data() + 8, 6), sender_mac);
  ip(sender).write_bytes(&a[14]);
  ip(target).write_bytes(&a[24]);
  return frame(qel_core::ethernet::kBroadcastMac, sender_mac, 0x0806, a);
}

// Node MACs come from mac_from_ipv4, so each virtual address has one fixed MAC.
const MacAddr kOwnMac = mac_from_ipv4(ip("10.26.0.2"));
const MacAddr kPeerMac = mac_from_ipv4(ip("10.26.0.3"));
const MacAddr kGatewayMac = mac_from_ipv4(ip("10.26.0.1"));
const MacAddr kHostMac = 0x0000'5634'1200ull | 0x02;  // some unicast MAC behind a node

TEST(EthernetSwitch, FramesByKind) {
  ManualClock clock;
  MacTable macs(clock.fn());
  // Only the peer's MAC is learned; kHostMac stays unknown, so unicast to it floods.
  macs.learn(kPeerMac, ip("10.26.0.3"));
  // An IPv6 frame to a multicast MAC; its row shows that no_broadcast floods it anyway, unlike the
  // IPv4 broadcast rows.
  const std::vector<uint8_t> ns_mcast =
      frame(0x0100'0033'3333ull | 0x3333, kOwnMac, 0x86DD, std::vector<uint8_t>(40));
  struct Row {
    const char* what;
    std::vector<uint8_t> f;
    bool no_broadcast;
    FrameRoute want;
    const char* target;
  };
  // ARP requests for the gateway or a relay client are answered locally. Other requests, replies
  // and malformed ARP are flooded. IPv4 sent to the gateway's MAC but addressed off the network
  // goes to the gateway as a frame.
  const Row rows[] = {
      {"short", std::vector<uint8_t>(13), false, FrameRoute::Drop, "0.0.0.0"},
      {"ARP for the gateway", arp(1, kOwnMac, "10.26.0.2", "10.26.0.1"), false,
       FrameRoute::ArpReply, "10.26.0.1"},
      {"ARP for a relay client", arp(1, kOwnMac, "10.26.0.2", "10.26.0.200"), false,
       FrameRoute::ArpReply, "10.26.0.200"},
      {"ARP for another node", arp(1, kOwnMac, "10.26.0.2", "10.26.0.3"), true, FrameRoute::Flood,
       "0.0.0.0"},
      {"ARP reply", arp(2, kOwnMac, "10.26.0.2", "10.26.0.3"), false, FrameRoute::Flood, "0.0.0.0"},
      {"malformed ARP", frame(0xFFFF'FFFF'FFFFull, kOwnMac, 0x0806, std::vector<uint8_t>(10)),
       false, FrameRoute::Flood, "0.0.0.0"},
      {"IPv4 shorter than 20", frame(kPeerMac, kOwnMac, 0x0800, std::vector<uint8_t>(19)), false,
       FrameRoute::Drop, "0.0.0.0"},
      {"IPv4 broadcast, no_broadcast",
       frame(0xFFFF'FFFF'FFFFull, kOwnMac, 0x0800, ipv4("10.26.0.2", "255.255.255.255")), true,
       FrameRoute::Drop, "0.0.0.0"},
      {"IPv4 broadcast",
       frame(0xFFFF'FFFF'FFFFull, kOwnMac, 0x0800, ipv4("10.26.0.2", "10.26.0.255")), false,
       FrameRoute::Flood, "0.0.0.0"},
      {"IPv6 multicast, no_broadcast", ns_mcast, true, FrameRoute::Flood, "0.0.0.0"},
      {"IPv4 to a relay client",
       frame(kGatewayMac, kOwnMac, 0x0800, ipv4("10.26.0.2", "10.26.0.200")), false,
       FrameRoute::RelayClient, "10.26.0.200"},
      {"IPv4 to the gateway's MAC",
       frame(kGatewayMac, kOwnMac, 0x0800, ipv4("10.26.0.2", "198.51.100.7")), false,
       FrameRoute::GatewayFrame, "10.26.0.1"},
      {"unicast to a learned MAC", frame(kPeerMac, kOwnMac, 0x0800, ipv4("10.26.0.2", "10.26.0.3")),
       false, FrameRoute::ToNode, "10.26.0.3"},
      {"unicast to an unknown MAC",
       frame(kHostMac, kOwnMac, 0x0800, ipv4("10.26.0.2", "10.26.0.9")), false, FrameRoute::Flood,
       "0.0.0.0"},
  };
  for (const auto& r : rows) {
    auto d = switch_frame(r.f, kNet, r.no_broadcast, kClient, macs);
    EXPECT_EQ(d.route, r.want) << r.what;
    EXPECT_EQ(d.target, ip(r.target)) << r.what;
  }
  // A learned destination still drops when the node has no network yet.
  EXPECT_EQ(switch_frame(frame(kPeerMac, kOwnMac, 0x0800, ipv4("10.26.0.2", "10.26.0.3")),
                         std::nullopt, false, kClient, macs)
                .route,
            FrameRoute::Drop);
}

TEST(EthernetSwitch, TablePruning) {
  ManualClock clock;
  MacTable macs(clock.fn());
  const auto to_host = frame(kHostMac, kOwnMac, 0x0800, ipv4("10.26.0.2", "10.26.0.9"));

  // An entry 301 seconds old is flooded and gone afterwards.
  macs.learn(kHostMac, ip("10.26.0.3"));
  clock.t += 301s;
  // The entry learned 301 s earlier is past the 300-second window, so the frame floods and
  // switch_frame also deletes that entry.
  EXPECT_EQ(switch_frame(to_host, kNet, false, {}, macs).route, FrameRoute::Flood);
  EXPECT_FALSE(macs.lookup(kHostMac));

  // 299 seconds still count.
  macs.learn(kHostMac, ip("10.26.0.3"));
  clock.t += 299s;
  // At 299 s the entry is still fresh, so the frame goes to its node.
  EXPECT_EQ(switch_frame(to_host, kNet, false, {}, macs).route, FrameRoute::ToNode);

  // An entry that points at the node itself goes with all its entries.
  macs.learn(kHostMac, ip("10.26.0.2"));
  macs.learn(0x0000'0000'AA02ull, ip("10.26.0.2"));
  macs.learn(kPeerMac, ip("10.26.0.3"));
  EXPECT_EQ(switch_frame(to_host, kNet, false, {}, macs).route, FrameRoute::Flood);
  EXPECT_EQ(macs.size(), 1u);

  // A frame whose source is a learned remote MAC takes that entry away.
  auto from_peer_mac = frame(kHostMac, kPeerMac, 0x0800, ipv4("10.26.0.2", "10.26.0.9"));
  // The frame's own routing is ignored here; only its learned source MAC matters.
  switch_frame(from_peer_mac, kNet, false, {}, macs);
  EXPECT_FALSE(macs.lookup(kPeerMac));
}

TEST(EthernetSwitch, InboundStep) {
  using qel_core::ethernet::inbound_ethernet_step;
  using qel_core::ethernet::InboundFrame;
  ManualClock clock;
  MacTable macs(clock.fn());
  const auto peer7 = mac_from_ipv4(ip("10.26.0.7"));
  struct Row {
    const char* what;
    std::vector<uint8_t> f;
    bool tap;
    InboundFrame want;
  };
  const Row rows[] = {
      {"unparsable", std::vector<uint8_t>(5), false, InboundFrame::Drop},
      {"ARP for us on tun", arp(1, peer7, "10.26.0.7", "10.26.0.2"), false,
       InboundFrame::AnswerArp},
      {"ARP for another on tun", arp(1, peer7, "10.26.0.7", "10.26.0.9"), false,
       InboundFrame::Drop},
      {"ARP reply on tun", arp(2, peer7, "10.26.0.7", "10.26.0.2"), false, InboundFrame::Drop},
      {"ARP on tap", arp(1, peer7, "10.26.0.7", "10.26.0.2"), true, InboundFrame::Deliver},
      {"IPv4 on tun", frame(kOwnMac, peer7, 0x0800, ipv4("10.26.0.7", "10.26.0.2")), false,
       InboundFrame::Deliver},
  };
  for (const auto& r : rows) {
    // The arguments are the frame, the sending peer, whether the device is tap, and the node's own
    // address. On tun, only an ARP request for the own address is answered; on tap, ARP is
    // delivered like any frame.
    EXPECT_EQ(inbound_ethernet_step(r.f, ip("10.26.0.7"), r.tap, ip("10.26.0.2"), macs), r.want)
        << r.what;
  }
  // The source MAC of the rows above was learned against the sending peer 10.26.0.7.
  auto e = macs.lookup(peer7);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->peer, ip("10.26.0.7"));
  // Broadcast and zero sources teach nothing.
  inbound_ethernet_step(frame(kOwnMac, 0xFFFF'FFFF'FFFFull, 0x0800, ipv4("1.1.1.1", "10.26.0.2")),
                        ip("10.26.0.8"), true, ip("10.26.0.2"), macs);
  inbound_ethernet_step(frame(kOwnMac, 0, 0x0800, ipv4("1.1.1.1", "10.26.0.2")), ip("10.26.0.8"),
                        true, ip("10.26.0.2"), macs);
  // Still only peer7: neither the broadcast nor the zero source MAC was added.
  EXPECT_EQ(macs.size(), 1u);
}

// ------------------------------------------------------------------ table

TEST(MacTable, LearningSweepingAndEviction) {
  ManualClock clock;
  MacTable macs(clock.fn());
  macs.learn(0x10'02, ip("10.26.0.7"));
  clock.t += 10s;
  macs.learn(0x10'02, ip("10.26.0.8"));  // refreshed, replaced
  // Learning a known MAC again replaces both its time and its peer.
  EXPECT_EQ(macs.lookup(0x10'02), (MacTable::Entry{clock.t, ip("10.26.0.8")}));

  // The sweep runs once 60 whole seconds have passed since the last one
  // (here: the table's creation) and takes entries 300 seconds old or older.
  clock.t += 55s;                        // T0+65
  // This learn at 65 s also runs the first sweep, since 60 s have passed since creation; 0x10 is
  // then only 55 s old and stays. The next sweep is due at T0+125.
  macs.learn(0x25'02, ip("10.26.0.9"));  // young at the next sweep
  clock.t += 245s;                       // T0+310
  // Trace: 0x10 was learned at T0+10, so it is exactly 300 s old and goes. 0x25 is 245 s old and
  // stays, and this sweep becomes the new reference.
  macs.learn(0x30'02, ip("10.26.0.9"));  // sweep: 0x10 (300 s old) goes
  EXPECT_FALSE(macs.lookup(0x10'02));
  EXPECT_TRUE(macs.lookup(0x25'02));
  clock.t += 59s + 900ms;  // 0x25 is now 304.9 s old, but no sweep is due
  macs.learn(0x40'02, ip("10.26.0.9"));
  auto stale = macs.lookup(0x25'02);
  ASSERT_TRUE(stale);
  // lookup still returns an expired entry; callers must check is_fresh themselves.
  EXPECT_FALSE(macs.is_fresh(*stale));
  clock.t += 100ms;  // 60 s since the last sweep
  macs.learn(0x50'02, ip("10.26.0.9"));
  // This sweep, at T0+370, takes 0x25 (305 s old) but keeps 0x30, which is 60 s old.
  EXPECT_FALSE(macs.lookup(0x25'02));
  EXPECT_EQ(macs.size(), 3u);  // 0x30, 0x40, 0x50

  macs.remove_entries_for_ip(ip("10.26.0.9"));
  EXPECT_EQ(macs.size(), 0u);

  // Full: a new address replaces the oldest entry; a known one is refreshed.
  for (MacAddr i = 0; i < MacTable::kCapacity; ++i) {
    // The keys are 0x100, 0x200 and so on.
    macs.learn((i + 1) << 8, ip("10.26.0.3"));
    // Only the first entry is stamped before the clock steps, so it is the single oldest when
    // eviction picks a victim.
    if (i == 0) clock.t += 1s;
  }
  EXPECT_EQ(macs.size(), MacTable::kCapacity);
  // A known key is refreshed in place, so the full table evicts nothing and 0x100 survives.
  macs.learn(2ull << 8, ip("10.26.0.4"));  // known: no eviction
  EXPECT_TRUE(macs.lookup(1ull << 8));
  macs.learn(0xFFFF'FF00ull, ip("10.26.0.4"));  // new: the oldest (the first) goes
  EXPECT_EQ(macs.size(), MacTable::kCapacity);
  EXPECT_FALSE(macs.lookup(1ull << 8));
  EXPECT_TRUE(macs.lookup(0xFFFF'FF00ull));

  // The expiry removal leaves an entry refreshed meanwhile.
  auto e = macs.lookup(3ull << 8);
  ASSERT_TRUE(e);
  clock.t += 1s;
  macs.learn(3ull << 8, ip("10.26.0.3"));
  // `e->at` is the time from before the refresh, so the removal finds a newer time and leaves the
  // entry in place.
  macs.remove_if_unchanged(3ull << 8, e->at);
  EXPECT_TRUE(macs.lookup(3ull << 8));
}

}  // namespace
