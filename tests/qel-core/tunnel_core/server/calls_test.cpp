// What a node asks its servers besides relaying: the client-list call, fast
// re-registration answers and subnet synchronisation.
#include <gtest/gtest.h>

#include "qel_core/protocol/control_request.h"
#include "qel_core/tunnel_core/server/rpc.h"
#include "server_node.h"
#include "support/log_capture.h"

namespace qel_core::tunnel_core::server::testing {
namespace {

using base::Ipv4;
using qel_test::Knobs;
using qel_test::RecordedFrame;
using qel_test::TestServer;

TEST(ServerRpc, ClientListOrTimeout) {
  test_support::IoRunner runner(4);
  TestServer server;
  NodeOptions o;
  o.servers = {&server};
  ServerNode node(runner, o);
  node.start();
  ASSERT_TRUE(node.wait_online(0));
  // Loads the current RPC channel map and server set for every call, then asks server 0 inside the
  // runner.
  const auto call = [&](RpcTimings t) {
    auto channels = node.side()->rpc.load();
    auto set = node.servers();
    return runner.run([&]() { return request_client_list(*channels, *set, 0, t); });
  };
  auto list = call({});
  ASSERT_TRUE(list) << list.error().full();
  ASSERT_EQ(list->size(), 1u);
  // The only listed client is the node itself, under its default name, and online.
  EXPECT_EQ((*list)[0].ip, node.net()->ip);
  EXPECT_EQ((*list)[0].name, "node-a");
  EXPECT_TRUE((*list)[0].online);
  // The request went out as RpcReq with id 1 (the first call).
  auto req = server.wait_frame([](const RecordedFrame& f) { return f.type == 14; });
  ASSERT_TRUE(req);
  EXPECT_EQ(req->payload(), (std::vector<uint8_t>{0x08, 0x01, 0x12, 0x00}));

  Knobs silent;
  silent.rpc_reply = false;
  // With rpc_reply off the server records the request but never answers, so the call ends at
  // reply_limit.
  server.set_knobs(silent);
  RpcTimings quick;
  // 200 ms keeps the timeout and offline checks short.
  quick.reply_limit = std::chrono::milliseconds(200);
  auto none = call(quick);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "timeout waiting for response");
  // The abandoned call left nothing behind.
  EXPECT_EQ(node.side()->rpc.load()->at(0)->pending(), 0u);
  // No channel for an unknown server; an offline server is not asked.
  auto channels = node.side()->rpc.load();
  auto set = node.servers();
  // Index 9 has no entry in the channel map, which gives the notifier error.
  auto unknown = runner.run([&]() { return request_client_list(*channels, *set, 9, quick); });
  EXPECT_EQ(unknown.error().full(), "no RPC notifier");
  // Only the status table is changed; the connection itself stays up.
  node.side()->status->set_online(0, false);
  auto offline = call(quick);
  EXPECT_EQ(offline.error().full(), "未连接服务器");
}

TEST(ServerFastReg, AnswersAreLogged) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  TestServer server;
  NodeOptions o;
  o.servers = {&server};
  ServerNode node(runner, o);
  node.start();
  ASSERT_TRUE(node.wait_online(0));
  const auto fast_reg = [&] {
    const auto payload =
        protocol::encode_control_request(protocol::make_fast_reg_request(Ipv4(10, 26, 0, 50)));
    // The control request is copied in at offset 16, after the header bytes set in bytes 0 and 1.
    auto packet = new_server_packet(payload.size());
    auto b = packet.as_mut_slice();
    b[0] = 0x80 | 22;
    b[1] = 0x11;
    std::copy(payload.begin(), payload.end(), b.begin() + 16);
    auto set = node.servers();
    return runner.run(
        [&]() { return send_to_server(*set, 0, std::move(packet), std::chrono::seconds(1)); });
  };
  struct Case {
    Knobs::FastRegAnswer answer;
    const char* line;
  };
  // Each answer mode has its own log line. The error line is matched as a prefix because the
  // reason follows it.
  for (const auto& c : {Case{Knobs::FastRegAnswer::Success, "服务端 0 快速注册成功"},
                        Case{Knobs::FastRegAnswer::Failure, "服务端 0 快速注册返回失败"},
                        Case{Knobs::FastRegAnswer::Error, "服务端 0 快速注册失败: "}}) {
    SCOPED_TRACE(c.line);
    Knobs k;
    k.fast_reg = c.answer;
    // set_knobs replaces all knobs each round, so only fast_reg differs from the defaults.
    server.set_knobs(k);
    ASSERT_TRUE(fast_reg());
    EXPECT_TRUE(ServerNode::eventually([&] { return !logs.matching(c.line).empty(); }));
  }
}

TEST(ServerSync, AdvertisedSubnetReachesTheRouteWatch) {
  test_support::IoRunner runner(4);
  TestServer server;
  NodeOptions a;
  a.servers = {&server};
  a.fixed = base::Ipv4Net(Ipv4(10, 26, 0, 7), 24);
  a.auto_sync_subnet = true;
  ServerNode node_a(runner, a);
  node_a.start();
  ASSERT_TRUE(node_a.wait_online(0));
  // Subscribing before B starts lets has_changed show that B's subnet arrival changed the watch.
  auto watch = node_a.route_state()->subscribe();
  const context::InputRoute expected{Ipv4(10, 26, 0, 8), base::Ipv4Net(Ipv4(192, 168, 50, 0), 24)};
  const auto has_route = [&] {
    auto routes = node_a.route_state()->combined();
    return std::find(routes.begin(), routes.end(), expected) != routes.end();
  };
  {
    NodeOptions b;
    b.servers = {&server};
    b.device_id = "dev-b";
    b.fixed = base::Ipv4Net(Ipv4(10, 26, 0, 8), 24);
    b.advertised = {{Ipv4(192, 168, 50, 0), 24}};
    ServerNode node_b(runner, b);
    node_b.start();
    ASSERT_TRUE(ServerNode::eventually(has_route));
    EXPECT_TRUE(watch.has_changed());
    // Later requests carry the known hash (the server then stays silent).
    EXPECT_TRUE(ServerNode::eventually([&] {
      // Counts type-23 frames from A with a non-empty payload, and waits for at least two.
      return server.count_frames([](const RecordedFrame& f) {
        return f.type == 23 && f.node == Ipv4(10, 26, 0, 7) && !f.payload().empty();
      }) >= 2;
    }));
    // The route stays while the server stays silent about an unchanged hash.
    EXPECT_TRUE(has_route());
  }
  // B went offline: its subnet goes with the next answer.
  EXPECT_TRUE(ServerNode::eventually([&] { return !has_route(); }));
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
