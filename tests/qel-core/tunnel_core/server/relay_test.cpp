// Relay and broadcast through servers between two nodes with a network
// password: packets reach the other node's inbound handler opened and
// whole, over the server with the lower round-trip time, once.
#include <gtest/gtest.h>

#include <thread>

#include "qel_core/tunnel_core/outbound/server_path.h"
#include "server_node.h"

namespace qel_core::tunnel_core::server::testing {
namespace {

using base::Ipv4;
using protocol::MsgType;
using qel_test::Knobs;
using qel_test::RecordedFrame;
using qel_test::TestServer;

const Ipv4 kA(10, 26, 0, 7);
const Ipv4 kB(10, 26, 0, 8);
const Ipv4 kC(10, 26, 0, 9);

// A sealed overlay packet, with room for the frame header in front.
base::TransmissionBuffer sealed(const crypto::PacketCipher& cipher, MsgType type, Ipv4 src,
                                Ipv4 dst, const std::vector<uint8_t>& payload) {
  const size_t len = protocol::kHeaderLen + payload.size();
  base::TransmissionBuffer b(4 + len + 16, 4, 4 + len);
  std::fill(b.storage().begin(), b.storage().end(), uint8_t{0});
  auto p = *protocol::NetPacket::create(std::move(b));
  p.set_msg_type(type);
  p.set_ttl(15);
  p.set_source(src);
  p.set_destination(dst);
  std::copy(payload.begin(), payload.end(), p.payload_mut().begin());
  EXPECT_TRUE(crypto::PacketCipher::encrypt(cipher.counter(), &cipher, p));
  return std::move(p).into_buffer();
}

std::vector<uint8_t> data_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(seed + i * 7);
  return d;
}

std::vector<uint8_t> payload_of(const RecordingDelivery::Item& item) {
  return {item.bytes.begin() + protocol::kHeaderLen, item.bytes.end()};
}

class ServerRelay : public ::testing::Test {
 protected:
  NodeOptions options(Ipv4 ip, const char* device) {
    NodeOptions o;
    o.servers = {&s0, &s1};
    o.fixed = base::Ipv4Net(ip, 24);
    o.device_id = device;
    o.password = "secret password";
    return o;
  }

  // Both servers list `peer` online for `node`.
  bool sees(ServerNode& node, Ipv4 peer) {
    return ServerNode::eventually([&] {
      auto set = node.servers();
      return collect_server_routes(*set->status, set->ids, peer).size() == 2;
    });
  }

  std::optional<uint32_t> rtt(ServerNode& node, uint32_t id) {
    auto s = node.side()->status->get(id);
    return s ? s->rtt : std::nullopt;
  }

  // Which server carried A's Turn with this payload length.
  int carrier(size_t payload_len) {
    const auto is_it = [&](const RecordedFrame& f) {
      return f.type == 1 && f.src == kA &&
             f.bytes.size() == protocol::kHeaderLen + payload_len + 16;
    };
    if (s0.count_frames(is_it) > 0) return 0;
    if (s1.count_frames(is_it) > 0) return 1;
    return -1;
  }

  test_support::IoRunner runner{4};
  TestServer s0, s1;
};

TEST_F(ServerRelay, TurnReachesTheOtherNodeOverTheFasterServer) {
  ServerNode a(runner, options(kA, "dev-a"));
  ServerNode b(runner, options(kB, "dev-b"));
  a.start();
  b.start();
  ASSERT_TRUE(sees(a, kB));

  // Server 0 answers heartbeats 300 ms late: its rtt grows and relay moves
  // to server 1.
  Knobs slow;
  slow.pong_delay = std::chrono::milliseconds(300);
  s0.set_knobs(slow);
  ASSERT_TRUE(ServerNode::eventually([&] { return rtt(a, 0).value_or(0) >= 300; }));
  ASSERT_TRUE(ServerNode::eventually([&] { return rtt(a, 1).value_or(9999) < 300; }));
  const auto first = data_of(100, 1);
  ASSERT_TRUE(
      send_via_server_route(*a.servers(), sealed(*a.cipher(), MsgType::Turn, kA, kB, first), kB));
  ASSERT_TRUE(b.delivery()->wait_count(1));
  auto got = b.delivery()->items()[0];
  EXPECT_EQ(got.type, MsgType::Turn);
  EXPECT_EQ(got.source, kA);
  EXPECT_EQ(payload_of(got), first);
  EXPECT_EQ(carrier(first.size()), 1);

  // Swapped: server 1 slow, server 0 fast again.
  Knobs slow_again = slow;
  s1.set_knobs(slow_again);
  s0.set_knobs(Knobs{});
  ASSERT_TRUE(ServerNode::eventually(
      [&] { return rtt(a, 1).value_or(0) >= 300 && rtt(a, 0).value_or(9999) < 300; }));
  const auto second = data_of(200, 2);
  ASSERT_TRUE(
      send_via_server_route(*a.servers(), sealed(*a.cipher(), MsgType::Turn, kA, kB, second), kB));
  ASSERT_TRUE(b.delivery()->wait_count(2));
  EXPECT_EQ(payload_of(b.delivery()->items()[1]), second);
  EXPECT_EQ(carrier(second.size()), 0);
}

// A burst of relayed data arrives many frames to a read and many to a
// round of B's connection task: every packet is delivered once and in
// order, whether delivery takes it at once or only by suspending (every
// second batch is refused at once; a round holds at most 256 frames, so the
// burst takes many batches).
TEST_F(ServerRelay, BurstReachesDeliveryOnceEachInOrder) {
  NodeOptions oa = options(kA, "dev-a");
  NodeOptions ob = options(kB, "dev-b");
  oa.servers = ob.servers = {&s0};
  ServerNode a(runner, oa);
  ServerNode b(runner, ob);
  a.start();
  b.start();
  ASSERT_TRUE(ServerNode::eventually([&] {
    auto set = a.servers();
    return collect_server_routes(*set->status, set->ids, kB).size() == 1;
  }));
  b.delivery()->refuse_every(2);
  constexpr size_t kPackets = 3000;
  std::vector<base::TransmissionBuffer> burst;
  for (size_t i = 0; i < kPackets; ++i) {
    auto payload = data_of(40 + i % 1300, uint8_t(i));
    payload[0] = uint8_t(i >> 8);
    payload[1] = uint8_t(i);
    burst.push_back(sealed(*a.cipher(), MsgType::Turn, kA, kB, payload));
  }
  // Into A's queue as fast as it takes them.
  auto queue = a.queue(0);
  std::span<base::TransmissionBuffer> left(burst);
  while (!left.empty()) {
    const size_t n = queue.try_enqueue_batch(left, std::chrono::seconds(30));
    left = left.subspan(n);
    if (n == 0) std::this_thread::yield();
  }
  // The bound only ends a hung run: under a sanitizer on a busy machine the
  // burst can take well over the usual ten seconds.
  ASSERT_TRUE(b.delivery()->wait_count(kPackets, std::chrono::seconds(120)));
  const auto items = b.delivery()->items();
  ASSERT_EQ(items.size(), kPackets);
  for (size_t i = 0; i < kPackets; ++i) {
    const auto p = payload_of(items[i]);
    ASSERT_EQ(size_t(p[0]) << 8 | p[1], i) << "at " << i;
    ASSERT_EQ(p.size(), 40 + i % 1300);
    EXPECT_EQ(items[i].type, MsgType::Turn);
  }
  // Both ways of handing over were used.
  EXPECT_GT(b.delivery()->taken_at_once(), 0u);
  EXPECT_LT(b.delivery()->taken_at_once(), kPackets);
}

TEST_F(ServerRelay, ServerClockOffsetDoesNotChangeTheRtt) {
  Knobs skewed;
  skewed.time_offset_ms = -60000;  // the server's clock a minute behind
  s1.set_knobs(skewed);
  ServerNode a(runner, options(kA, "dev-a"));
  a.start();
  ASSERT_TRUE(a.wait_online(1));
  ASSERT_TRUE(ServerNode::eventually([&] { return rtt(a, 1).has_value(); }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s1.push_client_table(kA));
  ASSERT_TRUE(ServerNode::eventually(
      [&] { return s1.data_version("net-a") == a.side()->status->data_version(1); }));
  EXPECT_LT(rtt(a, 1).value_or(99999), 10000u);
}

TEST_F(ServerRelay, BroadcastsThroughTwoServersReachEachNodeOnce) {
  ServerNode a(runner, options(kA, "dev-a"));
  ServerNode b(runner, options(kB, "dev-b"));
  ServerNode c(runner, options(kC, "dev-c"));
  a.start();
  b.start();
  c.start();
  ASSERT_TRUE(sees(a, kB));
  ASSERT_TRUE(sees(a, kC));
  // The broadcast fan-out's own road to the servers.
  auto path = outbound::make_server_path(a.side());
  const auto send = [&](outbound::ServerBroadcastJob job) {
    return runner.run([&]() { return path->broadcast_send(std::move(job)); });
  };
  // Round 1: server 0 targets B, server 1 targets C.
  const auto one = data_of(64, 3);
  auto inner = sealed(*a.cipher(), MsgType::Broadcast, kA, Ipv4(255, 255, 255, 255), one);
  for (auto [id, target] : {std::pair{0u, kB}, std::pair{1u, kC}}) {
    auto r = send({id, {target}, std::nullopt, kA, inner.as_slice()});
    EXPECT_TRUE(r) << r.error().full();
  }
  ASSERT_TRUE(b.delivery()->wait_count(1));
  ASSERT_TRUE(c.delivery()->wait_count(1));

  // Round 2: both servers asked to deliver to all but the sender (exclude
  // with an empty list): each node still gets it once.
  const auto two = data_of(80, 4);
  auto inner2 = sealed(*a.cipher(), MsgType::Broadcast, kA, Ipv4(255, 255, 255, 255), two);
  for (uint32_t id : {0u, 1u}) {
    EXPECT_TRUE(send({id, {kB, kC}, std::vector<Ipv4>{}, kA, inner2.as_slice()}));
  }
  ASSERT_TRUE(b.delivery()->wait_count(2));
  ASSERT_TRUE(c.delivery()->wait_count(2));
  // Both servers carried round 2 to B and C (four copies on the wire); the
  // second copy of each is dropped as already seen.
  const auto round2_out = [](const RecordedFrame& f) { return f.type == 3; };
  ASSERT_TRUE(ServerNode::eventually(
      [&] { return s0.count_frames(round2_out) == 1 && s1.count_frames(round2_out) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto* n : {&b, &c}) {
    auto items = n->delivery()->items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].type, MsgType::Broadcast);
    EXPECT_EQ(items[0].source, kA);
    EXPECT_EQ(payload_of(items[0]), one);
    EXPECT_EQ(payload_of(items[1]), two);
  }
  EXPECT_TRUE(a.delivery()->items().empty());
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
