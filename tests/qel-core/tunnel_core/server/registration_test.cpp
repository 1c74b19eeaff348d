// The registration task over test servers: a fixed address, an assigned one,
// a refusal, and answers the node must not apply.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "server_node.h"
#include "support/list_server.h"
#include "support/log_capture.h"

namespace qel_core::tunnel_core::server::testing {
namespace {

using core::RegistrationStatus;
using qel_test::RegistrationKnobs;
using qel_test::TestServer;

// Exact match against any entry's message. The tests use it to show that a line went to the shared
// log but not to the instance log.
bool instance_log_has(const InstanceLog& log, const std::string& text) {
  for (const auto& e : log.entries()) {
    if (e.message == text) return true;
  }
  return false;
}

TEST(ServerRegistration, FixedAddressStartsEveryServerUnregistered) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  TestServer a, b, c;
  NodeOptions o;
  o.servers = {&a, &b, &c};
  o.fixed = base::Ipv4Net(base::Ipv4(10, 26, 0, 7), 24);
  ServerNode node(runner, o);
  node.start();
  auto outcome = node.wait_outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, RegistrationStatus::Kind::Registered);
  EXPECT_FALSE(logs.matching("Local fixed network activated: 10.26.0.7/24").empty());
  // The run task reports the registration in the instance log, not this one.
  EXPECT_FALSE(instance_log_has(*node.log(), "注册成功 10.26.0.7/24"));
  // Each connection task registers by itself, asking for the fixed address.
  for (uint32_t id = 0; id < 3; ++id) EXPECT_TRUE(node.wait_online(id)) << id;
  // Every registry entry has a task id, meaning a connection task is running for each server.
  for (const auto& e : node.side()->registry.entries()) EXPECT_TRUE(e.task.id) << e.id;
  // Each of the three servers records exactly one client in "net-a" at the fixed address, so every
  // connection registered separately.
  for (auto* s : {&a, &b, &c}) {
    auto clients = s->clients("net-a");
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].ip, base::Ipv4(10, 26, 0, 7));
  }
  // The first registration recorded the servers' gateway.
  EXPECT_EQ(node.net()->gateway, base::Ipv4(10, 26, 0, 1));
}

TEST(ServerRegistration, AssignedAddressIsApplied) {
  test_support::IoRunner runner(4);
  TestServer server;
  NodeOptions o;
  o.servers = {&server};
  ServerNode node(runner, o);
  node.start();
  auto outcome = node.wait_outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, RegistrationStatus::Kind::Registered);
  auto net = node.net();
  ASSERT_TRUE(net);
  EXPECT_EQ(net->ip, base::Ipv4(10, 26, 0, 2));
  EXPECT_EQ(net->prefix_len, 24);
  EXPECT_EQ(net->gateway, base::Ipv4(10, 26, 0, 1));
  EXPECT_EQ(net->broadcast, base::Ipv4(10, 26, 0, 255));
  // As with the fixed address, the success line does not go into the instance log.
  EXPECT_FALSE(instance_log_has(*node.log(), "注册成功 10.26.0.2/24"));
  ASSERT_TRUE(node.wait_online(0));
  // Server id 0's status carries the version text and instance id from the server's answer.
  auto status = node.side()->status->get(0);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->server_version, std::optional<std::string>("qel-test-server 1"));
  EXPECT_EQ(status->server_instance_id, std::vector<uint8_t>(server.server_instance_id().begin(),
                                                             server.server_instance_id().end()));
  // The registered connection was kept: one session only.
  EXPECT_EQ(server.links(net->ip), 1u);
}

// A refusal gives a `Failed` outcome. Unlike success, the failure line appears in both the shared
// log and the instance log.
TEST(ServerRegistration, RefusalEndsTheTask) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  TestServer server;
  RegistrationKnobs k;
  k.answer = RegistrationKnobs::Answer::Error;
  server.set_registration_knobs(k);
  NodeOptions o;
  o.servers = {&server};
  ServerNode node(runner, o);
  node.start();
  auto outcome = node.wait_outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, RegistrationStatus::Kind::Failed);
  EXPECT_EQ(outcome->text, "registration refused");
  EXPECT_FALSE(logs.matching("注册失败: registration refused").empty());
  EXPECT_TRUE(instance_log_has(*node.log(), "注册失败: registration refused"));
  EXPECT_FALSE(node.net());
  // After a refusal no registry entry keeps a task id, so no connection task is left running.
  for (const auto& e : node.side()->registry.entries()) EXPECT_FALSE(e.task.id) << e.id;
}

// Answers that must not be applied: the attempt fails with the text and is
// repeated; nothing reaches the node's network record.
struct BadAnswer {
  // Used as the parameterised test's name suffix.
  const char* name;
  RegistrationKnobs knobs;
  // Expected text after "Register failed: " in the log.
  const char* error;
};

// Starts from default knobs and applies `f`. A lambda without captures converts to this function
// pointer, which keeps the table below compact.
RegistrationKnobs knobs(void (*f)(RegistrationKnobs&)) {
  RegistrationKnobs k;
  f(k);
  return k;
}

TEST(ServerRegistration, AnotherNetworkInTheAnswerWaitsItsOwnBackOff) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  TestServer server;
  NodeOptions o;
  o.servers = {&server};
  // Only the network-change back-off is short: a second attempt after a
  // failed check shows that it was the one waited.
  o.timings.retry = std::chrono::hours(1);
  // With `retry` at one hour, only this 50 ms back-off can make a second attempt appear within the
  // wait.
  o.timings.network_changed = 50ms;
  ServerNode node(runner, o);
  node.start();
  ASSERT_TRUE(node.wait_online(0));
  ASSERT_EQ(node.net()->ip, base::Ipv4(10, 26, 0, 2));

  RegistrationKnobs k;
  k.different_ip = true;
  server.set_registration_knobs(k);
  // Dropping every connection forces a new registration, which now answers with an address other
  // than the recorded 10.26.0.2.
  server.drop_all();
  const std::string line =
      "服务器" + server.url(qel_test::LinkKind::TlsTcp) + "虚拟网络发生变化，1分钟后重试";
  // Two matching lines prove a second attempt came after the network-change back-off rather than
  // the hour-long retry.
  ASSERT_TRUE(ServerNode::eventually([&] { return logs.matching(line).size() >= 2; }));
  EXPECT_FALSE(node.online(0));
  EXPECT_EQ(node.net()->ip, base::Ipv4(10, 26, 0, 2)) << "the node's record is kept";
  // The path taken was the network-change one, not the ordinary connect-failure one.
  EXPECT_TRUE(logs.matching("连接服务器失败").empty());

  // Default knobs answer with the original network again, so the next attempt registers.
  server.set_registration_knobs(RegistrationKnobs{});
  EXPECT_TRUE(node.wait_online(0));
}

// A loopback TCP port that refuses connections (bound, never listening) or
// one whose connections are never served (listening, never accepting).
class HeldPort {
 public:
  // Binding to loopback port 0 lets the kernel pick a free port, which `getsockname` reads back.
  // Unbound-to-listen, connects are refused. Listening with backlog 8 but never accepting,
  // connects complete in the kernel yet no TLS reply ever comes.
  explicit HeldPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (listen) ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the descriptor releases the port when the test scope ends.
  ~HeldPort() { ::close(fd_); }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(ServerRegistration, ListedTargetsAreTriedInTurnAndTheLastErrorIsReported) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  TestServer server;
  HeldPort silent(true), refusing(false);
  std::string list;
  // "/dead" lists the silent port, then the refusing one. Any other path lists refusing, silent,
  // and then the real server, so success only comes from the third entry.
  test_support::ListServer lists(
      test_support::ListServer::Mode::Http, [&](const test_support::HttpRequestHead& head) {
        return test_support::http_reply(
            200, head.target == "/dead" ? silent.url() + "\n" + refusing.url() + "\n"
                                        : refusing.url() + "\n" + silent.url() + "\n" +
                                              server.url(qel_test::LinkKind::TlsTcp) + "\n");
      });
  const std::string base = "dynamic://http://127.0.0.1:" + std::to_string(lists.port());
  auto run = [&](const std::string& path) {
    NodeOptions o;
    // The fingerprint pins the test server's certificate for whichever listed target reaches it.
    o.external = {ExternalServer{base + path, server.cert().fingerprint}};
    // Bounds the silent port's attempt to 200 ms, so trying it costs little in both runs.
    o.timings.connect_timeout = 200ms;
    return std::make_unique<ServerNode>(runner, o);
  };
  {
    // Every target fails: the error of the last one, a refusal, is the one
    // reported, never the time-out of the first.
    auto node = run("/dead");
    node->start();
    ASSERT_TRUE(
        ServerNode::eventually([&] { return !logs.matching("Register failed: ").empty(); }));
    const auto lines = logs.matching("Register failed: ");
    // The first failure line names the refusal from the last target, not the time-out from the
    // silent one.
    EXPECT_NE(lines.front().find("refused"), std::string::npos) << lines.front();
    EXPECT_EQ(lines.front().find("timeout"), std::string::npos) << lines.front();
    // The outcome stays pending and carries that error, for a start that
    // gives up waiting to name.
    ASSERT_TRUE(ServerNode::eventually([&] { return !node->outcome_now().text.empty(); }));
    // `outcome_now` reads the current state without waiting. It stays `Pending` but already holds
    // the last error text.
    const auto pending = node->outcome_now();
    EXPECT_EQ(pending.kind, RegistrationStatus::Kind::Pending);
    EXPECT_NE(pending.text.find("refused"), std::string::npos) << pending.text;
  }
  {
    // The second run gets past the refusing and silent entries and registers with the server
    // listed third.
    auto node = run("/servers");
    node->start();
    EXPECT_TRUE(node->wait_online(0));
    EXPECT_EQ(node->net()->ip, base::Ipv4(10, 26, 0, 2));
  }
}

class BadAnswers : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(BadAnswers, IsRetriedAndNeverApplied) {
  test_support::LogCapture logs;
  test_support::IoRunner runner(4);
  TestServer server;
  server.set_registration_knobs(GetParam().knobs);
  NodeOptions o;
  o.servers = {&server};
  // 300 ms bounds how long the `Never` case waits for an answer before failing with "timeout".
  o.timings.response_timeout = 300ms;
  ServerNode node(runner, o);
  node.start();
  const std::string line = std::string("Register failed: ") + GetParam().error;
  // Two attempts, both failed the same way.
  ASSERT_TRUE(ServerNode::eventually([&] { return logs.matching(line).size() >= 2; }))
      << GetParam().name;
  EXPECT_FALSE(node.net());
  // Waiting 10 ms yields no outcome: failed checks retry instead of ending the task.
  auto outcome = node.wait_outcome(10ms);
  EXPECT_FALSE(outcome);
  // The retry notice names a 5-second wait before the next attempt.
  EXPECT_FALSE(logs.matching("5 秒后重试").empty());
}

INSTANTIATE_TEST_SUITE_P(
    ServerRegistration, BadAnswers,
    ::testing::Values(
        BadAnswer{"ZeroIp", knobs([](auto& k) { k.zero_ip = true; }), "invalid virtual IP 0.0.0.0"},
        BadAnswer{"Prefix33", knobs([](auto& k) { k.prefix_len = 33; }),
                  "invalid IP prefix length"},
        // 280 is not 24: the wire value counts, not its low byte.
        BadAnswer{"Prefix280", knobs([](auto& k) { k.prefix_len = 280; }),
                  "invalid IP prefix length"},
        BadAnswer{"Prefix31", knobs([](auto& k) { k.prefix_len = 31; }),
                  "invalid IP prefix length"},
        BadAnswer{"GatewayIsIp",
                  knobs([](auto& k) { k.gateway = RegistrationKnobs::Gateway::EqualsIp; }),
                  "invalid gateway 10.26.0.2"},
        BadAnswer{"GatewayOutside",
                  knobs([](auto& k) { k.gateway = RegistrationKnobs::Gateway::Outside; }),
                  "invalid gateway 192.0.2.1"},
        BadAnswer{"FastRegKind",
                  knobs([](auto& k) { k.answer = RegistrationKnobs::Answer::FastReg; }),
                  "Unexpected FastReg response"},
        BadAnswer{"ConfirmRegKind",
                  knobs([](auto& k) { k.answer = RegistrationKnobs::Answer::ConfirmReg; }),
                  "Unexpected ConfirmReg response"},
        BadAnswer{"NoAnswer", knobs([](auto& k) { k.answer = RegistrationKnobs::Answer::Never; }),
                  "timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds a credential whose key bytes all equal `key_byte`. The two texts match the names the
// server's key is added under below, and the revision starts at 3 in a shared atomic.
context::SubscriptionCredential credential(uint8_t key_byte) {
  context::SubscriptionCredential c;
  c.credential_key.fill(key_byte);
  c.auth_text = "managed-net";
  c.auth_text2 = "managed-dev";
  c.auth_bytes.assign(32, 0x5A);
  c.applied_revision = std::make_shared<std::atomic<uint64_t>>(3);
  return c;
}

TEST(ServerRegistration, SubscriptionProofOfAKnownAndAnUnknownKey) {
  // Registration succeeds with either key. Only the server's verified flag and the node's warning
  // depend on whether the key matches.
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "known key" : "unknown key");
    test_support::LogCapture logs;
    test_support::IoRunner runner(4);
    TestServer server;
    std::array<uint8_t, 32> key;
    key.fill(0x11);
    server.add_subscription_key("managed-net", "managed-dev", key);
    NodeOptions o;
    o.servers = {&server};
    // 0x11 equals the key the server holds, and 0x22 does not.
    o.subscription = credential(known ? 0x11 : 0x22);
    ServerNode node(runner, o);
    node.start();
    auto outcome = node.wait_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, RegistrationStatus::Kind::Registered);
    const auto warning = logs.matching("未通过订阅链接凭据校验；该连接不会应用服务端配置");
    // The warning is logged exactly when the key is unknown.
    EXPECT_EQ(warning.empty(), known);
    auto clients = server.clients("net-a");
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].subscription_verified, known);
  }
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
