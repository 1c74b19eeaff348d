// The stack's output as overlay packets: where each reply goes, the mapped
// source, relay clients and the traffic counted, over recording servers.

#include <gtest/gtest.h>

#include <memory>

#include "qel-core/forwarding/fakes.h"
#include "qel-core/forwarding/ip_test_packets.h"
#include "qel_core/core/route_list.h"
#include "qel_core/nat/subnet_packet.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/tunnel_core/outbound/stack_output.h"
#include "support/io_runner.h"

namespace qel_core::tunnel_core::outbound {
namespace {

using base::Ipv4;
using qel_core::testing::FakeServers;

// kIke is listed in SetUp with a second field of 1, while kPeer and kOther have 0; the relay test
// below relies on that difference.
const Ipv4 kOwn(10, 26, 0, 2), kPeer(10, 26, 0, 3), kOther(10, 26, 0, 4), kIke(10, 26, 0, 200);
const protocol::VirtualNetInfo kNet = protocol::VirtualNetInfo::make(kOwn, 24);

class IpStackRecv : public ::testing::Test {
 protected:
  void SetUp() override {
    servers_ = std::make_shared<FakeServers>();
    ServerView view;
    view.id = 1;
    view.online = true;
    view.rtt_ms = 1;
    view.has_queue = true;
    for (Ipv4 c : {kPeer, kOther}) view.clients.push_back({c, 0, true});
    view.clients.push_back({kIke, 1, true});
    servers_->views = {view};
    servers_->clients = {{0, kPeer, true}, {0, kOther, true}, {1, kIke, true}};
    core::RuntimeSettings s;
    s.allow_ikev2 = true;
    s.subnet_mapping = std::make_shared<const std::vector<context::SubnetMapping>>(
        std::vector{*context::SubnetMapping::parse("10.99.0.0/24,192.168.77.0/24")});
    s.output = std::make_shared<const std::vector<base::Ipv4Net>>(
        std::vector{base::Ipv4Net(Ipv4(192, 168, 77, 0), 24)});
    auto settings = std::make_shared<core::RuntimeSettingsHandle>(std::move(s));
    auto sender = std::make_shared<OutboundSender>();
    sender->servers = servers_;
    sender->counter = std::make_shared<crypto::SequenceCounter>(1);
    sender->settings = settings;
    ctx_.sender = sender;
    ctx_.settings = settings;
    ctx_.traffic = std::make_shared<core::TrafficStats>();
    ctx_.fragments = std::make_shared<nat::MappedFragmentCache>();
    ctx_.routes = std::make_shared<core::RouteList>();
    ctx_.routes->store({*context::InputRoute::parse("192.168.50.0/24," + kOther.to_string())});
  }

  // Runs send_stack_packet on the IO runner. net defaults to the registered kNet; passing
  // std::nullopt makes the node look unregistered.
  base::Result<void> send(const std::vector<uint8_t>& ip,
                          std::optional<protocol::VirtualNetInfo> net = kNet) {
    return io_.run([&] { return send_stack_packet(ctx_, testing::device_buffer(ip), net); });
  }
  // Returns 0 when the node has no traffic entry yet, so a before/after difference also works for
  // a node's first packet.
  uint64_t counted(Ipv4 node) {
    auto t = ctx_.traffic->get(node);
    return t ? t->tx_bytes : 0;
  }

  test_support::IoRunner io_{1};
  std::shared_ptr<FakeServers> servers_;
  OutboundContext ctx_;
};

// Builds a UDP reply from port 53 to port 0x9C40. The length field holds 8 + body, which is 48 by
// default, big-endian in bytes 4 and 5. The body is filled with 0x5A.
std::vector<uint8_t> udp_reply(Ipv4 src, Ipv4 dst, size_t body = 40) {
  std::vector<uint8_t> seg(8 + body, 0x5A);
  seg[0] = 0;
  seg[1] = 53;
  seg[2] = 0x9C;
  seg[3] = 0x40;
  seg[4] = uint8_t(seg.size() >> 8);
  seg[5] = uint8_t(seg.size());
  auto p = testing::make_ipv4({src, dst, 17, 7}, seg);
  testing::seal_transport(p, 6, true);
  return p;
}

TEST_F(IpStackRecv, RepliesLeaveAsTurnPacketsToTheRightNode) {
  struct Row {
    const char* what;
    Ipv4 src, dst;
    std::optional<Ipv4> node;  // nothing: dropped
  };
  const Row rows[] = {
      {"peer in the virtual network", Ipv4(192, 168, 1, 9), kPeer, kPeer},
      {"another node's subnet", Ipv4(192, 168, 1, 9), Ipv4(192, 168, 50, 7), kOther},
      {"nobody's address", Ipv4(192, 168, 1, 9), Ipv4(8, 8, 8, 8), std::nullopt},
  };
  // Clearing `sent` for each row makes the size checks cover that row alone. The traffic count is
  // read first because earlier rows may already have counted the same node.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    servers_->sent.clear();
    const uint64_t before = r.node ? counted(*r.node) : 0;
    const auto ip = udp_reply(r.src, r.dst);
    // A dropped packet still returns success; only the empty `sent` list shows the drop.
    ASSERT_TRUE(send(ip));
    if (!r.node) {
      EXPECT_TRUE(servers_->sent.empty());
      continue;
    }
    ASSERT_EQ(servers_->sent.size(), 1u);
    const auto& out = servers_->sent[0];
    EXPECT_EQ(out.destination, *r.node);
    // The overlay packet is a fixed header followed by the IP packet, byte for byte unchanged.
    ASSERT_EQ(out.bytes.size(), protocol::kHeaderLen + ip.size());
    EXPECT_EQ(out.bytes[0], 0x81);  // Turn
    EXPECT_EQ(out.bytes[1], 0xFF);  // time-to-live 15 in both nibbles
    // The header carries the node's own address as source in bytes 8 to 11 and the chosen node in
    // bytes 12 to 15.
    EXPECT_EQ(Ipv4::from_bytes(&out.bytes[8]), kOwn);
    EXPECT_EQ(Ipv4::from_bytes(&out.bytes[12]), *r.node);
    EXPECT_TRUE(std::equal(ip.begin(), ip.end(), out.bytes.begin() + protocol::kHeaderLen));
    // Only the inner IP packet's size is counted, not the overlay header.
    EXPECT_EQ(counted(*r.node), before + ip.size());
  }
}

TEST_F(IpStackRecv, MappedSourceIsTranslated) {
  const auto ip = udp_reply(Ipv4(192, 168, 77, 20), kPeer);
  ASSERT_TRUE(send(ip));
  ASSERT_EQ(servers_->sent.size(), 1u);
  const auto& out = servers_->sent[0].bytes;
  const std::vector<uint8_t> inner(out.begin() + protocol::kHeaderLen, out.end());
  EXPECT_EQ(Ipv4::from_bytes(&inner[12]), Ipv4(10, 99, 0, 20));
  EXPECT_EQ(Ipv4::from_bytes(&inner[16]), kPeer);
  EXPECT_TRUE(testing::header_sum_ok(inner));
  EXPECT_TRUE(testing::transport_sum_ok(inner, inner.size() - 20));
}

TEST_F(IpStackRecv, RelayClientsAreServedThroughTheServer) {
  // From the node itself (served without a device); a mapped source would
  // leave as its shown address, which the relay check refuses.
  const auto ip = udp_reply(kOwn, kIke);
  // kIke is a client of type 1, so the packet is sent to it with the relay type instead of the
  // Turn type.
  ASSERT_TRUE(send(ip));
  ASSERT_EQ(servers_->sent.size(), 1u);
  EXPECT_EQ(servers_->sent[0].bytes[0], 0x80 | 25);  // Ikev2Relay
  EXPECT_EQ(servers_->sent[0].destination, kIke);
}

// Without network info the send fails with "Not src ip". A 19-byte packet, one byte short of an
// IPv4 header, returns success but sends nothing.
TEST_F(IpStackRecv, NothingLeavesBeforeRegistrationOrForShortPackets) {
  auto r = send(udp_reply(Ipv4(192, 168, 1, 9), kPeer), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Not src ip");
  EXPECT_TRUE(send(std::vector<uint8_t>(19, 0x45)));
  EXPECT_TRUE(servers_->sent.empty());
}

}  // namespace
}  // namespace qel_core::tunnel_core::outbound
