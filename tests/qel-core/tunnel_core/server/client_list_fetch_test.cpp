// The client list asked of every server of an instance: which servers are
// asked, which answer wins, and what a failing server leaves behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "qel_core/tunnel_core/server/rpc.h"
#include "server_node.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace qel_core::tunnel_core::server::testing {
namespace {

using base::Ipv4;
using qel_test::Knobs;
using qel_test::RecordedFrame;
using qel_test::RegistrationKnobs;
using qel_test::TestServer;

size_t calls_to(const TestServer& s) {
  return s.count_frames([](const RecordedFrame& f) { return f.type == 14; });
}

const protocol::ClientInfo* by_id(const std::vector<protocol::ClientInfo>& list,
                                  const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// A node on the given servers with a fixed address.
NodeOptions member(std::vector<const TestServer*> servers, std::string device, std::string name,
                   uint8_t host) {
  NodeOptions o;
  o.servers = std::move(servers);
  o.device_id = std::move(device);
  o.name = std::move(name);
  o.fixed = base::Ipv4Net(Ipv4(10, 26, 0, host), 24);
  return o;
}

struct Fetch {
  test_support::IoRunner& runner;
  ServerNode& node;
  std::vector<protocol::ClientInfo> operator()(RpcTimings t = {}) {
    auto side = node.side();
    return runner.run([&]() { return fetch_client_list(side->servers, side->rpc, t); });
  }
};

TEST(ClientListFetch, EveryOnlineServerFirstRecordOfAnIdWins) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  TestServer s1, s2;
  ServerNode a(runner, member({&s1, &s2}, "dev-a", "node-a", 7));
  // Two nodes of one device id, one behind each server.
  ServerNode b(runner, member({&s1}, "dup", "first", 8));
  ServerNode c(runner, member({&s2}, "dup", "second", 9));
  ServerNode d(runner, member({&s2}, "dev-d", "only-s2", 10));
  for (auto* n : {&a, &b, &c, &d}) n->start();
  ASSERT_TRUE(a.wait_online(0) && a.wait_online(1));
  for (auto* n : {&b, &c, &d}) ASSERT_TRUE(n->wait_online(0));

  Fetch fetch{runner, a};
  auto list = fetch();
  EXPECT_EQ(calls_to(s1), 1u);
  EXPECT_EQ(calls_to(s2), 1u);
  // dev-a (both answers, once), dup (from s1), dev-d (only s2 knows it).
  ASSERT_EQ(list.size(), 3u);
  ASSERT_NE(by_id(list, "dup"), nullptr);
  EXPECT_EQ(by_id(list, "dup")->name, "first");
  EXPECT_EQ(by_id(list, "dup")->ip, Ipv4(10, 26, 0, 8));
  ASSERT_NE(by_id(list, "dev-d"), nullptr);
  EXPECT_EQ(by_id(list, "dev-d")->name, "only-s2");
  ASSERT_NE(by_id(list, "dev-a"), nullptr);
  EXPECT_TRUE(by_id(list, "dev-a")->online);

  // A server offline in the status table is skipped without a log line;
  // the other still answers.
  a.side()->status->set_online(0, false);
  list = fetch();
  EXPECT_EQ(calls_to(s1), 1u);
  EXPECT_EQ(calls_to(s2), 2u);
  ASSERT_NE(by_id(list, "dup"), nullptr);
  EXPECT_EQ(by_id(list, "dup")->name, "second");
  EXPECT_TRUE(logs.matching("client list target failed").empty());
}

TEST(ClientListFetch, OneMultiLinkInstanceIsAskedOnceUnlessItFails) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  TestServer s1, s2, s3;
  RegistrationKnobs shared;
  shared.multi_link_supported = true;
  shared.server_instance_id = std::vector<uint8_t>(32, 0x5a);
  s1.set_registration_knobs(shared);
  s2.set_registration_knobs(shared);
  // The same instance id without multi-link support: always asked.
  RegistrationKnobs single;
  single.server_instance_id = shared.server_instance_id;
  s3.set_registration_knobs(single);
  ServerNode a(runner, member({&s1, &s2, &s3}, "dev-a", "node-a", 7));
  a.start();
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(a.wait_online(i));

  Fetch fetch{runner, a};
  auto list = fetch();
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(calls_to(s1), 1u);
  EXPECT_EQ(calls_to(s2), 0u);
  EXPECT_EQ(calls_to(s3), 1u);

  // The first connection of the instance stays silent: the second is asked.
  Knobs silent;
  silent.rpc_reply = false;
  s1.set_knobs(silent);
  // One limit serves every target: short enough to give up on s1 soon,
  // long enough that the others answer within it on a loaded machine.
  RpcTimings quick;
  quick.reply_limit = std::chrono::milliseconds(1500);
  list = fetch(quick);
  EXPECT_EQ(list.size(), 1u);
  // The client gave up on s1 without an answer: s1 may record the call after that.
  ASSERT_TRUE(support::eventually([&] { return calls_to(s1) >= 2; })) << calls_to(s1);
  EXPECT_EQ(calls_to(s1), 2u);
  EXPECT_EQ(calls_to(s2), 1u);
  EXPECT_EQ(calls_to(s3), 2u);
  auto lines = logs.matching("client list target failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("timeout waiting for response"), std::string::npos) << lines[0];
}

TEST(ClientListFetch, NoServerAnswersGivesAnEmptyList) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  TestServer s1;
  ServerNode a(runner, member({&s1}, "dev-a", "node-a", 7));
  a.start();
  ASSERT_TRUE(a.wait_online(0));
  Fetch fetch{runner, a};
  // A server whose call channel is gone.
  a.side()->rpc.store(std::make_shared<const RpcChannelMap>());
  EXPECT_TRUE(fetch().empty());
  auto lines = logs.matching("client list target failed: no RPC notifier");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(calls_to(s1), 0u);
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
