// What becomes of TAP frames: the outbound handler's sends for each switch
// decision, and the inbound delivery of ethernet-flagged packets, over
// recording stand-ins for the servers and the p2p transport.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel-core/forwarding/fakes.h"
#include "qel-core/forwarding/ip_test_packets.h"
#include "qel_core/enhanced_tunnel/inbound.h"
#include "qel_core/enhanced_tunnel/outbound/enhanced_outbound.h"
#include "qel_core/ethernet/arp.h"
#include "qel_core/nat/subnet_packet.h"
#include "support/io_runner.h"

namespace qel_core {
namespace {

using base::Ipv4;
using ethernet::MacAddr;
using protocol::VirtualNetInfo;
using testing::FakeP2p;
using testing::FakeServers;

// Drives the enhanced outbound and inbound handlers with hand-built ethernet frames and checks
// where each frame ends up. Bench wires fake servers, an optional fake p2p transport, an outbound
// context, a MAC table and a virtual-network slot. seen() turns every send the fakes recorded into
// Seen rows by reading a 16-byte header. The outbound table may pre-learn kHost behind a node,
// then lists the sends it expects, whether a frame comes back to the device and whether the
// learned entry survives. The inbound table varies TUN or TAP mode, message type and whether a MAC
// table is present, then checks the device channel, any ARP reply and what was learned.
Ipv4 ip(const char* s) { return *Ipv4::parse(s); }

const Ipv4 kOwn = ip("10.26.0.2");
const Ipv4 kPeer = ip("10.26.0.3");     // online at the server
const Ipv4 kOffline = ip("10.26.0.9");  // known to no server
const Ipv4 kGateway = ip("10.26.0.1");
const MacAddr kHost = 0x01DDCCBBAA02ull;  // 02:aa:bb:cc:dd:01

using testing::arp_request;
using testing::frame_of;

// Builds an IPv4 packet from kOwn to dst with a 40-byte body of 0x33 and third header field 17, as
// for UDP.
std::vector<uint8_t> ipv4_to(Ipv4 dst) {
  std::vector<uint8_t> body(40, 0x33);
  return testing::make_ipv4({kOwn, dst, 17, 5}, body);
}

// Each table row builds a new Bench, so recorded sends, learned MACs and stored routes never carry
// over between rows. The single server view is online and lists kPeer and kOwn as clients, so
// kPeer is reachable through it and kOffline is not.
struct Bench {
  std::shared_ptr<FakeServers> servers = std::make_shared<FakeServers>();
  // Stays null unless the constructor is asked for p2p; seen() checks it before reading p2p sends.
  std::shared_ptr<FakeP2p> p2p;
  tunnel_core::outbound::OutboundContext ctx;
  std::shared_ptr<ethernet::MacTable> macs = std::make_shared<ethernet::MacTable>();
  std::shared_ptr<core::VirtualNetSlot> net_slot = core::new_shared_virtual_net_slot();
  // Own address kOwn on a /24 with kGateway as gateway; the constructor's last step stores it into
  // net_slot.
  VirtualNetInfo net = VirtualNetInfo::make(kOwn, 24, kGateway);

  // The sender and the context hold the same settings handle, so a store through ctx.settings, as
  // the rtx test does, reaches the sender as well.
  explicit Bench(bool with_p2p = false) {
    tunnel_core::outbound::ServerView view;
    view.id = 1;
    view.online = true;
    view.rtt_ms = 10;
    view.has_queue = true;
    view.clients = {{kPeer, 0, true}, {kOwn, 0, true}};
    servers->views = {view};
    auto sender = std::make_shared<tunnel_core::outbound::OutboundSender>();
    sender->servers = servers;
    sender->counter = crypto::SequenceCounter::random();
    auto settings = std::make_shared<core::RuntimeSettingsHandle>(core::RuntimeSettings{});
    sender->settings = settings;
    if (with_p2p) {
      p2p = std::make_shared<FakeP2p>();
      sender->p2p = p2p;
    }
    ctx.traffic = std::make_shared<core::TrafficStats>();
    ctx.sender = sender;
    ctx.routes = std::make_shared<core::RouteList>();
    ctx.fragments = std::make_shared<nat::MappedFragmentCache>();
    ctx.settings = settings;
    net_slot->set(net);
  }
};

// One send the stand-ins saw: how, to whom, header type and flags.
struct Seen {
  std::string how;  // "relay", "servers", "flood", "p2p"
  Ipv4 to;
  // Low seven bits of the first header byte; the tables expect 1 for sends to one node and 2 for
  // floods.
  uint8_t type = 0;
  uint8_t flags = 0;
  std::vector<uint8_t> payload;
  bool operator==(const Seen&) const = default;
};

// Collects sends in a fixed order: server sends first, then flood jobs, then p2p sends. Expected
// lists in the tables follow this order. A record shorter than the 16-byte header is skipped, so
// it shows up as a missing entry and not as a garbled one.
std::vector<Seen> seen(const Bench& b) {
  std::vector<Seen> out;
  auto add = [&](std::string how, Ipv4 to, const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 16) return;
    // Type comes from byte 0 with its top bit masked off, flags from byte 2, and the payload is
    // everything after byte 16. For a switched frame that payload is the whole ethernet frame.
    out.push_back({std::move(how), to, uint8_t(bytes[0] & 0x7F), bytes[2],
                   std::vector<uint8_t>(bytes.begin() + 16, bytes.end())});
  };
  for (const auto& s : b.servers->sent) add(s.how, s.destination, s.bytes);
  for (const auto& j : b.servers->jobs) add("flood", Ipv4(0xFFFFFFFFu), j.bytes);
  if (b.p2p) {
    // The p2p fake records a port, not an address; wrapping it in Ipv4 is why the p2p row expects
    // Ipv4(7), the route set up for kOffline.
    for (const auto& [port, bytes] : b.p2p->sent) add("p2p", Ipv4(port), bytes);
  }
  return out;
}

TEST(EthernetSwitch, OutboundSendsPerDecision) {
  const MacAddr own_mac = ethernet::mac_from_ipv4(kOwn);
  const MacAddr gw_mac = ethernet::mac_from_ipv4(kGateway);
  const auto other = std::vector<uint8_t>(60, 0x5A);
  struct Row {
    const char* what;
    bool p2p;
    std::optional<Ipv4> learned_at;  // kHost learned behind this node
    std::vector<uint8_t> frame;
    std::vector<Seen> want;
    // True only where process_ethernet returns a frame to hand back to the device, as for the ARP
    // aimed at the gateway.
    bool reply = false;
    // Checked only when learned_at is set.
    bool host_kept = true;
  };
  // Unicast frame to kHost from the own MAC, with ether type 0x88B5, which is neither IPv4 nor
  // ARP, so only the MAC table decides where it goes.
  auto unicast = frame_of(kHost, own_mac, 0x88B5, other);
  auto gw_ip = ipv4_to(ip("198.51.100.7"));
  auto to_gw_net = frame_of(gw_mac, own_mac, ethernet::kEtherTypeIpv4, gw_ip);
  auto to_gateway = ipv4_to(kGateway);
  auto arp_peer = arp_request(own_mac, kOwn, kPeer);
  // The last two fields default to no reply and a kept entry. Floods use type 2, sends to one node
  // use type 1, and only the packet addressed to the gateway itself goes out unframed, with flag
  // 0x40 and an unset address.
  const Row rows[] = {
      {"broadcast ARP for a node floods, flag 0x10",
       false,
       {},
       arp_peer,
       {{"flood", Ipv4(0xFFFFFFFFu), 2, 0x10, arp_peer}}},
      {"ARP for the gateway is answered here",
       false,
       {},
       arp_request(own_mac, kOwn, kGateway),
       {},
       true},
      {"unknown MAC floods", false, {}, unicast, {{"flood", Ipv4(0xFFFFFFFFu), 2, 0x10, unicast}}},
      {"learned MAC: the whole frame to its node through the server",
       false,
       kPeer,
       unicast,
       {{"relay", kPeer, 1, 0x10, unicast}}},
      {"learned MAC of a node nothing reaches: forgotten and flooded",
       false,
       kOffline,
       unicast,
       {{"flood", Ipv4(0xFFFFFFFFu), 2, 0x10, unicast}},
       false,
       false},
      {"learned MAC with a p2p route",
       true,
       kOffline,
       unicast,
       {{"p2p", Ipv4(7), 1, 0x10, unicast}}},
      {"learned MAC of the own node: flooded",
       false,
       kOwn,
       unicast,
       {{"flood", Ipv4(0xFFFFFFFFu), 2, 0x10, unicast}},
       false,
       false},
      {"IPv4 to the gateway's MAC for a routed network: the frame to the serving node",
       false,
       {},
       to_gw_net,
       {{"relay", kPeer, 1, 0x10, to_gw_net}}},
      {"IPv4 frame for the gateway itself: its packet, unsealed, flag 0x40",
       false,
       {},
       frame_of(gw_mac, own_mac, ethernet::kEtherTypeIpv4, to_gateway),
       {{"servers", Ipv4(), 1, 0x40, to_gateway}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bench b(row.p2p);
    // Only p2p rows give kOffline a direct route, with id 7. That is why the same learned kOffline
    // goes by p2p there but is forgotten and flooded otherwise.
    if (b.p2p) b.p2p->direct[kOffline] = testing::route(7);
    // Stored for every row so the gateway-MAC row has a node that serves its destination network.
    b.ctx.routes->store({context::InputRoute{kPeer, *base::Ipv4Net::parse("198.51.100.0/24")}});
    if (row.learned_at) b.macs->learn(kHost, *row.learned_at);
    auto handler =
        enhanced_tunnel::outbound::make_enhanced_outbound(b.net_slot, b.ctx, nullptr, b.macs);
    test_support::IoRunner io(1);
    auto r = io.run([&] { return handler->process_ethernet(testing::device_buffer(row.frame)); });
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->has_value(), row.reply);
    auto got = seen(b);
    // The sizes are asserted first so the index loop cannot run past want.
    ASSERT_EQ(got.size(), row.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].how, row.want[i].how);
      EXPECT_EQ(got[i].to, row.want[i].to);
      EXPECT_EQ(got[i].type, row.want[i].type);
      EXPECT_EQ(got[i].flags, row.want[i].flags);
      EXPECT_EQ(got[i].payload, row.want[i].payload);
    }
    if (row.learned_at) {
      EXPECT_EQ(b.macs->lookup(kHost).has_value(), row.host_kept);
    }
  }
}

TEST(EthernetSwitch, GatewayFrameForUnservedNetworkIsDropped) {
  Bench b;
  auto handler =
      enhanced_tunnel::outbound::make_enhanced_outbound(b.net_slot, b.ctx, nullptr, b.macs);
  auto frame = frame_of(ethernet::mac_from_ipv4(kGateway), ethernet::mac_from_ipv4(kOwn),
                        ethernet::kEtherTypeIpv4, ipv4_to(ip("203.0.113.5")));
  test_support::IoRunner io(1);
  auto r = io.run([&] { return handler->process_ethernet(testing::device_buffer(frame)); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(seen(b).empty());
}

// The enhanced tunnel's stack as the tap handler asks it: holds one TCP
// connection, as packets arriving for it name it.
struct OneConnectionStack : enhanced_tunnel::quic_over::IpStackView {
  // The one flow held: from is kOwn:9000 and to is kPeer:40000. Both queries match only this exact
  // direction, never the reverse.
  enhanced_tunnel::quic_over::FlowEnd from, to;
  std::vector<std::vector<uint8_t>> input_packets;
  base::Result<bool> has_tcp_connection(enhanced_tunnel::quic_over::FlowEnd src,
                                        enhanced_tunnel::quic_over::FlowEnd dst) const override {
    return src == from && dst == to;
  }
  bool is_shut_down() const override { return false; }
  bool has_tcp_socket(enhanced_tunnel::quic_over::FlowEnd src,
                      enhanced_tunnel::quic_over::FlowEnd dst) const override {
    return src == from && dst == to;
  }
  // Records the bytes and always succeeds, so the test can compare exactly what the handler gave
  // the stack.
  boost::asio::awaitable<base::Result<void>> input(base::TransmissionBuffer p) override {
    input_packets.push_back(testing::bytes_of(p));
    co_return base::Result<void>{};
  }
};

// Builds a bare 20-byte TCP header with only ports, data offset and flags set; 0x50 in byte 12
// gives a header length of five 32-bit words. It is wrapped in IPv4 with protocol 6.
std::vector<uint8_t> tcp_segment(Ipv4 src, uint16_t sport, Ipv4 dst, uint16_t dport,
                                 uint8_t flags) {
  std::vector<uint8_t> seg(20, 0);
  seg[0] = uint8_t(sport >> 8);
  seg[1] = uint8_t(sport);
  seg[2] = uint8_t(dport >> 8);
  seg[3] = uint8_t(dport);
  seg[12] = 0x50;
  seg[13] = flags;
  return testing::make_ipv4({src, dst, 6, 9}, seg);
}

// A peer's connection served on this node's stack is answered by the local
// application through the tap device: those frames go to the stack, not to
// the peer. The node's own connections never do, even with `rtx` on.
TEST(EthernetSwitch, AnswersToTheStacksConnectionGoToTheStack) {
  Bench b;
  core::RuntimeSettings rtx;
  rtx.rtx = true;
  // Turns rtx on through ctx.settings; the sender shares that handle, so it sees the change too.
  b.ctx.settings->store(rtx);
  auto stack = std::make_shared<OneConnectionStack>();
  stack->from = {kOwn, 9000};
  stack->to = {kPeer, 40000};
  auto handler =
      enhanced_tunnel::outbound::make_enhanced_outbound(b.net_slot, b.ctx, stack, b.macs);
  // The peer's MAC is learned, so switched frames are relayed to kPeer and not flooded, which is
  // what got[0].how checks.
  b.macs->learn(ethernet::mac_from_ipv4(kPeer), kPeer);
  const MacAddr own_mac = ethernet::mac_from_ipv4(kOwn);
  auto frame = [&](const std::vector<uint8_t>& ip) {
    return frame_of(ethernet::mac_from_ipv4(kPeer), own_mac, ethernet::kEtherTypeIpv4, ip);
  };
  test_support::IoRunner io(1);
  // Every frame must succeed and give nothing back to the device.
  auto handle = [&](const std::vector<uint8_t>& f) {
    auto r = io.run([&] { return handler->process_ethernet(testing::device_buffer(f)); });
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_FALSE(r->has_value());
  };

  // A SYN-ACK (0x12) from kOwn:9000 to kPeer:40000 matches the stack's flow exactly. It goes to
  // the stack as the bare IP packet, without the ethernet header, and nothing is sent.
  const auto syn_ack = tcp_segment(kOwn, 9000, kPeer, 40000, 0x12);
  handle(frame(syn_ack));
  ASSERT_EQ(stack->input_packets.size(), 1u);
  EXPECT_EQ(stack->input_packets[0], syn_ack);
  EXPECT_TRUE(seen(b).empty());

  // The node's own connection to the peer, its opening SYN included, and
  // other protocols: switched as ever.
  const auto own_syn = tcp_segment(kOwn, 41000, kPeer, 9000, 0x02);
  // Ports 41000 to 9000 do not match the held flow, so this SYN is switched as a frame to kPeer.
  handle(frame(own_syn));
  const auto udp = testing::make_ipv4({kOwn, kPeer, 17, 9}, std::vector<uint8_t>(20, 1));
  // UDP between the same hosts is switched as well, because the stack only holds a TCP flow.
  handle(frame(udp));
  // Still only the SYN-ACK reached the stack.
  EXPECT_EQ(stack->input_packets.size(), 1u);
  auto got = seen(b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].how, "relay");
  EXPECT_EQ(got[0].payload, frame(own_syn));
  EXPECT_EQ(got[1].payload, frame(udp));
}

TEST(EthernetSwitch, InboundFlaggedPackets) {
  const MacAddr peer_mac = ethernet::mac_from_ipv4(kPeer);
  auto ip_to_own = testing::make_ipv4({kPeer, kOwn, 17, 3}, std::vector<uint8_t>(30, 1));
  auto ip_frame =
      frame_of(ethernet::mac_from_ipv4(kOwn), peer_mac, ethernet::kEtherTypeIpv4, ip_to_own);
  auto arp_own = arp_request(peer_mac, kPeer, kOwn);
  auto arp_other = arp_request(peer_mac, kPeer, ip("10.26.0.77"));
  // The all-ones source is a group address. In TAP mode the frame is still delivered, but the
  // table must not learn it.
  auto group_src = frame_of(ethernet::mac_from_ipv4(kOwn), 0xFFFFFFFFFFFFull,
                            ethernet::kEtherTypeIpv4, ip_to_own);
  struct Row {
    const char* what;
    bool tap;
    bool with_table;
    protocol::MsgType type;
    std::vector<uint8_t> payload;
    std::optional<std::vector<uint8_t>> device;  // what the device channel gets
    bool answered;                               // an ARP reply went to the peer
    // Whether peer_mac is in b.macs after handling; this is checked for every row.
    bool learned;
  };
  using protocol::MsgType;
  // In TUN mode an IPv4 frame loses its ethernet header, an ARP for kOwn is answered and not
  // delivered, and an ARP for another address is dropped. In TAP mode frames pass as they are,
  // unless the frame cannot be parsed or no MAC table is set.
  const Row rows[] = {
      {"TUN: IPv4 frame unframed", false, true, MsgType::Turn, ip_frame, ip_to_own, false, true},
      {"TUN: ARP for the own address answered",
       false,
       true,
       MsgType::Turn,
       arp_own,
       {},
       true,
       true},
      {"TUN: broadcast ARP for the own address answered",
       false,
       true,
       MsgType::Broadcast,
       arp_own,
       {},
       true,
       true},
      {"TUN: ARP for another address dropped",
       false,
       true,
       MsgType::Broadcast,
       arp_other,
       {},
       false,
       true},
      {"TAP: ARP frame as it is", true, true, MsgType::Broadcast, arp_own, arp_own, false, true},
      {"TAP: IPv4 frame as it is", true, true, MsgType::Turn, ip_frame, ip_frame, false, true},
      {"TAP: other ether type as it is", true, true, MsgType::Turn,
       frame_of(ethernet::mac_from_ipv4(kOwn), peer_mac, 0x88B5, std::vector<uint8_t>(50, 9)),
       frame_of(ethernet::mac_from_ipv4(kOwn), peer_mac, 0x88B5, std::vector<uint8_t>(50, 9)),
       false, true},
      {"group source MAC teaches nothing", true, true, MsgType::Turn, group_src, group_src, false,
       false},
      {"unparsable frame dropped",
       true,
       true,
       MsgType::Turn,
       std::vector<uint8_t>(10, 2),
       {},
       false,
       false},
      {"no switch table: dropped", true, false, MsgType::Turn, ip_frame, {}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bench b;
    // After handling, rx is read once with try_receive, so at most one delivered item is compared.
    auto [tx, rx] = tun::make_device_channel();
    auto output = std::make_shared<tun::OutputSubnets>();
    auto inbound =
        std::make_shared<enhanced_tunnel::EnhancedInbound>(enhanced_tunnel::EnhancedInbound{
            row.tap ? tun::TunSender::tap(output, tx) : tun::TunSender::tun(output, tx), nullptr,
            std::nullopt, b.ctx.traffic, b.ctx.settings, b.ctx.fragments});
    // Without this the inbound has no MAC table. Learning is still checked against b.macs, which
    // then stays empty.
    if (row.with_table) inbound->macs = b.macs;
    inbound->tap = row.tap;
    // A copy of b.ctx shares its sender and so the same fake servers, which is how ARP replies
    // show up in seen(b).
    auto replies = std::make_shared<const tunnel_core::outbound::OutboundContext>(b.ctx);
    inbound->replies = replies;
    enhanced_tunnel::EnhancedInboundSlot slot(inbound);

    // Sized to the row's payload before the bytes are copied in.
    auto packet = protocol::NetPacket::with_payload_len(row.payload.size(), 0);
    std::copy(row.payload.begin(), row.payload.end(), packet.payload_mut().begin());
    packet.set_msg_type(row.type);
    packet.set_source(kPeer);
    packet.set_destination(kOwn);
    // Marks the packet as carrying an ethernet frame, the case every row exercises.
    packet.set_ethernet_frame();
    test_support::IoRunner io(1);
    auto r = io.run([&] {
      return enhanced_tunnel::EnhancedInbound::handle(slot, std::move(packet), row.type, kPeer,
                                                      b.net);
    });
    ASSERT_TRUE(r) << r.error().full();
    auto item = rx.try_receive();
    std::optional<std::vector<uint8_t>> got;
    if (item) got = testing::bytes_of(*item);
    EXPECT_EQ(got, row.device);
    auto sent = seen(b);
    if (row.answered) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].how, "relay");
      EXPECT_EQ(sent[0].to, kPeer);
      EXPECT_EQ(sent[0].type, 1);
      EXPECT_EQ(sent[0].flags, 0x10);
      // The reply mirrors the request: kOwn and its derived MAC become the sender, and the asking
      // peer becomes the target.
      auto arp = ethernet::handle_arp_frame(sent[0].payload);
      ASSERT_TRUE(arp);
      EXPECT_EQ(arp->operation, ethernet::kArpReply);
      EXPECT_EQ(arp->sender_ip, kOwn);
      EXPECT_EQ(arp->sender_mac, ethernet::mac_from_ipv4(kOwn));
      EXPECT_EQ(arp->target_ip, kPeer);
      EXPECT_EQ(arp->target_mac, peer_mac);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(b.macs->lookup(peer_mac).has_value(), row.learned);
  }
}

}  // namespace
}  // namespace qel_core
