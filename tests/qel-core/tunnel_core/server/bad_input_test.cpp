// Frames a server should never send: each is dropped or logged as an error
// of the frame and the connection stays; a broken transport reconnects.
#include <gtest/gtest.h>

#include "qel_core/protocol/control_response.h"
#include "server_node.h"
#include "support/log_capture.h"
#include "support/test_server/raw_client.h"

namespace qel_core::tunnel_core::server::testing {
namespace {

using base::Ipv4;
using protocol::MsgType;

std::vector<uint8_t> subnet_sync_with_prefix(uint32_t prefix) {
  qel::control::SubnetSyncResponse res;
  res.set_snapshot_hash("h");
  auto* node = res.add_nodes();
  node->set_ip(Ipv4(10, 26, 0, 9).value());
  auto* sub = node->add_subnets();
  sub->set_network(Ipv4(192, 168, 9, 0).value());
  sub->set_prefix_len(prefix);
  std::string out;
  res.SerializeToString(&out);
  return {out.begin(), out.end()};
}

// An IPv4 packet of `proto` with a correct total length (checksums are not
// looked at on this path).
std::vector<uint8_t> ipv4(uint8_t proto, Ipv4 src, Ipv4 dst, std::vector<uint8_t> payload) {
  // Only the fields read on this path are set: version/IHL, total length, TTL, protocol and the
  // two addresses. Other header bytes stay zero.
  const size_t total = 20 + payload.size();
  std::vector<uint8_t> p(total);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = proto;
  auto s = src.octets(), d = dst.octets();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

TEST(ServerBadInput, OnlyAcceptedPacketsReachTheDevice) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  qel_test::TestServer server;
  NodeOptions o;
  o.servers = {&server};
  ServerNode node(runner, o);
  node.start();
  ASSERT_TRUE(node.wait_online(0));
  // allow_ikev2 is turned on so that Ikev2Relay client frames can be delivered. The settings are
  // copied, changed and stored back.
  core::RuntimeSettings settings = *node.settings()->load();
  settings.allow_ikev2 = true;
  node.settings()->store(settings);
  const auto me = node.net()->ip;
  const auto gw = server.gateway();
  const Ipv4 peer(10, 26, 0, 9), other(10, 26, 0, 77), all(255, 255, 255, 255), any;
  // Eight-byte ICMP messages that differ only in their first byte. The reply variant is also
  // reused as a UDP payload.
  const std::vector<uint8_t> echo_reply = {0, 0, 0, 0, 0, 1, 0, 1};
  const std::vector<uint8_t> echo_request = {8, 0, 0, 0, 0, 1, 0, 1};
  // Frames as the server itself sends them, with the gateway as source.
  auto from_server = [&](std::vector<uint8_t> payload) {
    return qel_test::overlay(MsgType::Turn, 0x11, 0x40, gw, me, payload);
  };
  // Relayed frame with seq written big-endian into bytes 4 to 7. Broadcast cases use it, and
  // repeating seq 7 tests duplicate suppression.
  auto relayed = [&](MsgType type, Ipv4 src, Ipv4 dst, std::vector<uint8_t> payload,
                     uint32_t seq = 0) {
    auto f = qel_test::overlay(type, 0x22, 0, src, dst, payload);
    f[4] = uint8_t(seq >> 24);
    f[5] = uint8_t(seq >> 16);
    f[6] = uint8_t(seq >> 8);
    f[7] = uint8_t(seq);
    return f;
  };
  // IKEv2 clients' traffic comes from the server itself.
  auto client_frame = [&](Ipv4 outer_dst, std::vector<uint8_t> inner) {
    return qel_test::overlay(MsgType::Ikev2Relay, 0x11, 0x40, peer, outer_dst, inner);
  };
  auto client = [&](Ipv4 outer_dst, Ipv4 inner_src, Ipv4 inner_dst) {
    return client_frame(outer_dst, ipv4(17, inner_src, inner_dst, {1, 2}));
  };
  // With payload {1, 2} the real length is 22, and the header now claims 23.
  auto bad_length = ipv4(17, peer, me, {1, 2});
  bad_length[3] += 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool delivered;
  };
  // Expected outcomes: relayed frames reach the device only for this node, all-ones or 0.0.0.0.
  // Broadcasts are dropped from the node itself, from the network, broadcast, multicast or outside
  // addresses, and when a seq repeats. Client traffic passes only when both inner addresses match.
  const std::vector<Case> cases{
      {"server echo reply", from_server(ipv4(1, gw, me, echo_reply)), true},
      {"server echo request", from_server(ipv4(1, gw, me, echo_request)), false},
      {"server UDP", from_server(ipv4(17, gw, me, echo_reply)), false},
      {"server short ICMP", from_server(ipv4(1, gw, me, {0, 0, 0})), false},
      {"server short IPv4", from_server(std::vector<uint8_t>(19, 0x45)), false},
      {"relayed to another node", relayed(MsgType::Turn, peer, other, {1}), false},
      {"relayed to all", relayed(MsgType::Turn, peer, all, {1}), true},
      {"relayed to 0.0.0.0", relayed(MsgType::Turn, peer, any, {1}), true},
      {"broadcast from itself", relayed(MsgType::Broadcast, me, all, {1}, 1), false},
      {"broadcast from the network address",
       relayed(MsgType::Broadcast, Ipv4(10, 26, 0, 0), all, {1}, 1), false},
      {"broadcast from the broadcast address",
       relayed(MsgType::Broadcast, Ipv4(10, 26, 0, 255), all, {1}, 1), false},
      {"broadcast from multicast", relayed(MsgType::Broadcast, Ipv4(224, 0, 0, 1), all, {1}, 1),
       false},
      {"broadcast from outside", relayed(MsgType::Broadcast, Ipv4(192, 0, 2, 1), all, {1}, 1),
       false},
      {"broadcast", relayed(MsgType::Broadcast, peer, all, {1}, 7), true},
      {"broadcast again", relayed(MsgType::Broadcast, peer, all, {1}, 7), false},
      {"exclude broadcast", relayed(MsgType::ExcludeBroadcast, peer, all, {1}, 8), false},
      {"client traffic", client(me, peer, me), true},
      {"client traffic for another node", client(other, peer, me), false},
      {"client traffic to the outside", client(me, peer, Ipv4(192, 0, 2, 1)), false},
      {"client traffic of another source", client(me, other, me), false},
      {"client traffic of a wrong length", client_frame(me, bad_length), false},
      {"client traffic relayed by a node",
       relayed(MsgType::Ikev2Relay, peer, me, ipv4(17, peer, me, {1})), false},
  };
  // Frames are handled in order: a Turn after each case shows that the case
  // was handled.
  uint32_t marker_seq = 1000;
  // Each case is followed by a Turn marker with payload 0xEE and a rising seq from 1000. Waiting
  // for before+1 items, or before+2 when the case delivers, shows the case was handled, so a
  // dropped frame is not mistaken for a slow one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = node.delivery()->items().size();
    ASSERT_TRUE(server.send_frame(me, c.frame));
    ASSERT_TRUE(server.send_frame(me, relayed(MsgType::Turn, peer, me, {0xEE}, marker_seq++)));
    ASSERT_TRUE(node.delivery()->wait_count(before + 1 + (c.delivered ? 1 : 0)));
    const auto items = node.delivery()->items();
    ASSERT_EQ(items.size(), before + 1 + (c.delivered ? 1 : 0));
    // The marker being last also shows a delivered case frame came before it, in send order.
    EXPECT_EQ(items.back().bytes.back(), 0xEE) << "the marker comes last";
  }
  // After every case the first connection is still online.
  EXPECT_TRUE(node.online(0));
}

TEST(ServerBadInput, FramesAreDroppedAndTheConnectionStays) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  qel_test::TestServer server;
  NodeOptions o;
  o.servers = {&server};
  o.password = "pw";
  // With auto subnet sync on, the node sends its own syncs, whose answers may change status at any
  // time.
  o.auto_sync_subnet = true;
  ServerNode node(runner, o);
  node.start();
  ASSERT_TRUE(node.wait_online(0));
  const auto me = node.net()->ip;
  const auto gw = server.gateway();
  const auto rtt_before = node.side()->status->get(0)->rtt;
  const std::vector<uint8_t> bytes16(16, 0xAB), bytes15(15, 0x01), bytes17(17, 0x01);
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    // nullptr means no log line is awaited; it does not check that nothing is logged.
    const char* line;  // what the log shows of it, or nothing
  };
  // Each frame fails a different check. Several share the "Error handling data: " line, so the
  // count is taken before each send.
  const std::vector<Case> cases{
      {"short", std::vector<uint8_t>(10, 0x81), "Error handling data: "},
      {"invalid type", qel_test::overlay(MsgType(0x7F), 0x11, 0x40, gw, me, bytes16),
       "Error handling data: "},
      {"relayed invalid type", qel_test::overlay(MsgType(0x10), 0x11, 0, gw, me, bytes16),
       "Error handling data: "},
      {"subnet prefix 33",
       qel_test::overlay(MsgType::SubnetSyncRes, 0x11, 0x40, gw, me, subnet_sync_with_prefix(33)),
       "Error handling data: "},
      {"PongTurn 15", qel_test::overlay(MsgType::PongTurn, 0x11, 0x40, gw, me, bytes15), nullptr},
      {"PongTurn 17", qel_test::overlay(MsgType::PongTurn, 0x11, 0x40, gw, me, bytes17), nullptr},
      {"stray RpcRes",
       qel_test::overlay(MsgType::RpcRes, 0x11, 0x40, gw, me, std::vector<uint8_t>{0x08, 99}),
       nullptr},
      {"undecodable client list",
       qel_test::overlay(MsgType::PushClientIps, 0x11, 0x40, gw, me, bytes16),
       "Error handling data: "},
      {"wrong tag", qel_test::overlay(MsgType::Turn, 0xFF, 0, Ipv4(10, 26, 0, 9), me, bytes16),
       "msg_type=Turn,src=10.26.0.9,dst=10.26.0.2"},
      {"bad FEC", qel_test::overlay(MsgType::Turn, 0xFF, 0x20, Ipv4(10, 26, 0, 9), me, bytes16),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting existing matches first keeps an earlier case's identical line from satisfying this
    // one.
    const size_t before = c.line ? logs.matching(c.line).size() : 0;
    ASSERT_TRUE(server.send_frame(me, c.frame));
    if (c.line) {
      EXPECT_TRUE(ServerNode::eventually([&] { return logs.matching(c.line).size() > before; }));
    }
  }
  // The connection is the same one and still answers pings.
  ASSERT_TRUE(server.ping_node(me, 42));
  // Waits until the server has recorded some frame of type 6.
  EXPECT_TRUE(ServerNode::eventually([&] {
    return server.count_frames([](const qel_test::RecordedFrame& f) { return f.type == 6; }) > 0;
  }));
  EXPECT_TRUE(node.online(0));
  // Still exactly one link: no reconnect happened while the bad frames were handled.
  EXPECT_EQ(server.links(me), 1u);
  // Any delivered item fails the test, since none of these frames may reach the device.
  for (const auto& item : node.delivery()->items()) {
    ADD_FAILURE() << "delivered type " << int(item.type) << " from " << item.source.to_string()
                  << " len " << item.bytes.size();
  }
  // Nothing of the rejected snapshot was stored. The server's own answers to
  // the node's subnet syncs may be, whenever they come: they list the node.
  const auto status = node.side()->status->get(0);
  // The prefix-33 snapshot was rejected as a whole: neither its node's subnets nor its hash were
  // kept.
  EXPECT_FALSE(status->node_subnets.contains(Ipv4(10, 26, 0, 9)));
  EXPECT_NE(status->snapshot_hash, std::vector<uint8_t>{'h'});
  (void)rtt_before;

  // A frame length over the limit breaks the transport: the task reconnects.
  ASSERT_TRUE(server.send_oversized_length(me));
  EXPECT_TRUE(ServerNode::eventually(
      [&] { return !logs.matching("Error on data_handle_loop: ").empty(); }));
  EXPECT_TRUE(ServerNode::eventually([&] { return node.online(0) && server.links(me) == 1; }));
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
