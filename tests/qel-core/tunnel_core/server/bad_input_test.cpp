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

TEST(ServerBadInput, FramesAreDroppedAndTheConnectionStays) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  qel_test::TestServer server;
  NodeOptions o;
  o.servers = {&server};
  o.password = "pw";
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
    const char* line;  // what the log shows of it, or nothing
  };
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
    const size_t before = c.line ? logs.matching(c.line).size() : 0;
    ASSERT_TRUE(server.send_frame(me, c.frame));
    if (c.line) {
      EXPECT_TRUE(ServerNode::eventually([&] { return logs.matching(c.line).size() > before; }));
    }
  }
  // The connection is the same one and still answers pings.
  ASSERT_TRUE(server.ping_node(me, 42));
  EXPECT_TRUE(ServerNode::eventually([&] {
    return server.count_frames([](const qel_test::RecordedFrame& f) { return f.type == 6; }) > 0;
  }));
  EXPECT_TRUE(node.online(0));
  EXPECT_EQ(server.links(me), 1u);
  for (const auto& item : node.delivery()->items()) {
    ADD_FAILURE() << "delivered type " << int(item.type) << " from " << item.source.to_string()
                  << " len " << item.bytes.size();
  }
  // Nothing of the rejected snapshot was stored.
  EXPECT_TRUE(node.side()->status->get(0)->node_subnets.empty());
  (void)rtt_before;

  // A frame length over the limit breaks the transport: the task reconnects.
  ASSERT_TRUE(server.send_oversized_length(me));
  EXPECT_TRUE(ServerNode::eventually(
      [&] { return !logs.matching("Error on data_handle_loop: ").empty(); }));
  EXPECT_TRUE(ServerNode::eventually([&] { return node.online(0) && server.links(me) == 1; }));
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
