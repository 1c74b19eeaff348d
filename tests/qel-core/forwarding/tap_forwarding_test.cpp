// TAP frames between three nodes with a network password over one in-process
// test server (TLS on loopback), each with the real forwarding data path:
// frames read from one node's device arrive in the others' device channels.

#include <gtest/gtest.h>

#include "qel-core/forwarding/ip_test_packets.h"
#include "qel-core/tunnel_core/server/server_node.h"
#include "qel_core/enhanced_tunnel/data_path.h"
#include "qel_core/enhanced_tunnel/outbound/enhanced_outbound.h"
#include "qel_core/ethernet/arp.h"
#include "qel_core/tunnel_core/outbound/server_path.h"

namespace qel_core::tunnel_core {
namespace {

using base::Ipv4;
using namespace std::chrono_literals;
using server::testing::NodeOptions;
using server::testing::ServerNode;

boost::asio::awaitable<std::optional<std::vector<uint8_t>>> receive_bytes(
    tun::DeviceChannelReceiver rx, std::chrono::milliseconds limit) {
  auto item = co_await rx.receive_for(limit);
  if (!item) co_return std::nullopt;
  co_return testing::bytes_of(*item);
}

// One node: the server side of the fixture plus the data path.
struct Forwarder {
  std::unique_ptr<ServerNode> node;
  outbound::OutboundContext ctx;
  std::optional<tun::DeviceChannelReceiver> device;
  protocol::VirtualNetInfo net;
  // The switch table the inbound side learns into and the TAP outbound
  // handler reads.
  std::shared_ptr<ethernet::MacTable> macs = std::make_shared<ethernet::MacTable>();
  std::shared_ptr<tun::OutboundHandler> outbound;
  std::shared_ptr<const outbound::OutboundContext> replies;

  Forwarder(test_support::IoRunner& io, const qel_test::TestServer& server, std::string id,
            bool tap = false) {
    NodeOptions o;
    o.servers = {&server};
    o.password = "three nodes";
    o.device_id = "dev-" + id;
    o.name = "node-" + id;
    node = std::make_unique<ServerNode>(io, o);
    auto sender = std::make_shared<outbound::OutboundSender>();
    sender->servers = outbound::make_server_path(node->side());
    sender->cipher = node->cipher();
    sender->counter = crypto::SequenceCounter::random();
    sender->settings = node->settings();
    ctx.traffic = std::make_shared<core::TrafficStats>();
    ctx.sender = sender;
    ctx.routes = std::make_shared<core::RouteList>();
    ctx.fragments = std::make_shared<nat::MappedFragmentCache>();
    ctx.settings = node->settings();
    auto [tx, rx] = tun::make_device_channel();
    device.emplace(std::move(rx));
    auto output = std::make_shared<tun::OutputSubnets>();
    auto inbound =
        std::make_shared<enhanced_tunnel::EnhancedInbound>(enhanced_tunnel::EnhancedInbound{
            tap ? tun::TunSender::tap(output, tx) : tun::TunSender::tun(output, tx), nullptr,
            std::nullopt, ctx.traffic, node->settings(), ctx.fragments});
    inbound->macs = macs;
    inbound->tap = tap;
    replies = std::make_shared<const outbound::OutboundContext>(ctx);
    inbound->replies = replies;
    auto slot = std::make_shared<enhanced_tunnel::EnhancedInboundSlot>(inbound);
    outbound =
        enhanced_tunnel::outbound::make_enhanced_outbound(node->virtual_net(), ctx, nullptr, macs);
    enhanced_tunnel::install_server_seams(*node->side(), enhanced_tunnel::make_delivery(slot));
    node->start();
  }

  bool ready() {
    auto outcome = node->wait_outcome();
    if (!outcome || outcome->kind != core::RegistrationStatus::Kind::Registered) return false;
    if (!node->wait_online(0)) return false;
    net = *node->net();
    return true;
  }

  // A frame read from the TAP device: sent on, or the reply for the device.
  base::Result<std::optional<std::vector<uint8_t>>> frame_from_device(
      test_support::IoRunner& io, const std::vector<uint8_t>& frame) {
    auto r = io.run([&] { return outbound->process_ethernet(testing::device_buffer(frame)); });
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<std::vector<uint8_t>>{};
    return std::optional(testing::bytes_of(**r));
  }

  std::optional<std::vector<uint8_t>> next(test_support::IoRunner& io,
                                           std::chrono::milliseconds limit = 5s) {
    return io.run([&] { return receive_bytes(*device, limit); });
  }
  bool quiet(test_support::IoRunner& io) { return !next(io, 300ms); }
};

std::vector<uint8_t> udp_packet(Ipv4 src, Ipv4 dst, size_t body, uint8_t seed) {
  std::vector<uint8_t> seg(8 + body);
  for (size_t i = 0; i < seg.size(); ++i) seg[i] = uint8_t(seed + i * 13);
  seg[4] = uint8_t(seg.size() >> 8);
  seg[5] = uint8_t(seg.size());
  auto p = testing::make_ipv4({src, dst, 17, uint16_t(seed)}, seg);
  testing::seal_transport(p, 6, true);
  return p;
}

class ThreeForwarders : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<Forwarder>(io_, server_, "a", tap_[0]);
    b_ = std::make_unique<Forwarder>(io_, server_, "b", tap_[1]);
    c_ = std::make_unique<Forwarder>(io_, server_, "c", tap_[2]);
    ASSERT_TRUE(a_->ready());
    ASSERT_TRUE(b_->ready());
    ASSERT_TRUE(c_->ready());
    // Every node knows the others are online before anything is sent.
    for (auto* f : {a_.get(), b_.get(), c_.get()}) {
      ASSERT_TRUE(server_.push_client_table(f->net.ip));
    }
    for (auto* f : {a_.get(), b_.get(), c_.get()}) {
      ASSERT_TRUE(ServerNode::eventually([&] {
        for (auto* other : {a_.get(), b_.get(), c_.get()}) {
          if (other != f && !f->ctx.sender->servers->server_can_reach(other->net.ip)) return false;
        }
        return true;
      }));
    }
  }
  void TearDown() override {
    for (auto* f : {a_.get(), b_.get(), c_.get()}) {
      if (f) f->node->stop();
    }
  }

  std::array<bool, 3> tap_{};  // which of A, B, C has a TAP device
  test_support::IoRunner io_{3};
  qel_test::TestServer server_;
  std::unique_ptr<Forwarder> a_, b_, c_;
};

using ethernet::MacAddr;

using testing::arp_request;
using testing::frame_of;

// A and B have TAP devices, C a TUN device.
class TapForwarding : public ThreeForwarders {
 protected:
  TapForwarding() { tap_ = {true, true, false}; }
};

TEST_F(TapForwarding, BroadcastArpFloodsOnceAndTunNodeAnswersIt) {
  const MacAddr a_mac = ethernet::mac_from_ipv4(a_->net.ip);
  auto request = arp_request(a_mac, a_->net.ip, c_->net.ip);
  auto r = a_->frame_from_device(io_, request);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_FALSE(*r);  // not answered locally: C is another node
  // B's TAP device sees the request as sent.
  EXPECT_EQ(b_->next(io_), request);
  // C has no TAP device: it answers for its own address and writes nothing.
  auto reply = a_->next(io_);
  ASSERT_TRUE(reply);
  auto arp = ethernet::handle_arp_frame(*reply);
  ASSERT_TRUE(arp);
  EXPECT_EQ(arp->operation, ethernet::kArpReply);
  EXPECT_EQ(arp->sender_ip, c_->net.ip);
  EXPECT_EQ(arp->sender_mac, ethernet::mac_from_ipv4(c_->net.ip));
  EXPECT_EQ(arp->target_mac, a_mac);
  // Both learned where A's MAC lives.
  for (auto* f : {b_.get(), c_.get()}) {
    auto e = f->macs->lookup(a_mac);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->peer, a_->net.ip);
  }
  EXPECT_TRUE(a_->quiet(io_));
  EXPECT_TRUE(b_->quiet(io_));
  EXPECT_TRUE(c_->quiet(io_));
}

TEST_F(TapForwarding, FrameToLearnedMacGoesToItsNodeOnly) {
  // A host behind B's TAP device announces itself; A learns it from the flood.
  const MacAddr host = 0x01DDCCBBAA02ull;
  auto hello = arp_request(host, Ipv4(10, 26, 0, 240), Ipv4(10, 26, 0, 241));
  ASSERT_TRUE(b_->frame_from_device(io_, hello));
  EXPECT_EQ(a_->next(io_), hello);
  ASSERT_TRUE(ServerNode::eventually([&] { return a_->macs->lookup(host).has_value(); }));

  std::vector<uint8_t> body(700);
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + 3);
  auto ip = udp_packet(a_->net.ip, Ipv4(10, 26, 0, 240), 300, 8);
  for (const auto& frame :
       {frame_of(host, ethernet::mac_from_ipv4(a_->net.ip), ethernet::kEtherTypeIpv4, ip),
        frame_of(host, ethernet::mac_from_ipv4(a_->net.ip), 0x88B5, body)}) {
    auto r = a_->frame_from_device(io_, frame);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(b_->next(io_), frame);
  }
  EXPECT_TRUE(c_->quiet(io_));
  EXPECT_TRUE(b_->quiet(io_));
}

TEST_F(TapForwarding, MacOfUnreachableNodeIsForgottenAndFlooded) {
  const MacAddr lost = 0x02DDCCBBAA02ull;
  const Ipv4 gone(10, 26, 0, 250);
  a_->macs->learn(lost, gone);
  a_->macs->learn(0x03DDCCBBAA02ull, gone);
  ASSERT_EQ(a_->macs->size(), 2u);
  std::vector<uint8_t> body(64, 0x5A);
  auto frame = frame_of(lost, ethernet::mac_from_ipv4(a_->net.ip), 0x88B5, body);
  auto r = a_->frame_from_device(io_, frame);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(b_->next(io_), frame);  // flooded; C (TUN) drops what is not IPv4
  EXPECT_FALSE(a_->macs->lookup(lost));
  EXPECT_FALSE(a_->macs->lookup(0x03DDCCBBAA02ull));
  EXPECT_TRUE(b_->quiet(io_));
  EXPECT_TRUE(c_->quiet(io_));
}

TEST_F(TapForwarding, TunNodeGetsIpv4FromTapNodeUnframed) {
  auto ip = udp_packet(a_->net.ip, c_->net.ip, 120, 9);
  // C's MAC is unknown to A: the frame is flooded; B's device gets it whole,
  // C's TUN device the IPv4 packet inside.
  auto frame = frame_of(ethernet::mac_from_ipv4(c_->net.ip), ethernet::mac_from_ipv4(a_->net.ip),
                        ethernet::kEtherTypeIpv4, ip);
  ASSERT_TRUE(a_->frame_from_device(io_, frame));
  EXPECT_EQ(b_->next(io_), frame);
  EXPECT_EQ(c_->next(io_), ip);
}

}  // namespace
}  // namespace qel_core::tunnel_core
