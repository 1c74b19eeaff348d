// Configuration pushes on relay connections: which are queued for the
// managed side, which are refused and what each refusal logs; then over a
// real connection to the test server, verified and with the certificate
// check skipped.
#include "qel_core/tunnel_core/server/config_push.h"

#include <gtest/gtest.h>

#include "control.pb.h"
#include "qel_core/protocol/proto_codec.h"
#include "qel_core/protocol/subscription_proof.h"
#include "server_node.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace qel_core::tunnel_core::server::testing {
namespace {

// The defaults describe a push that passes every check against verified_origin(). Each table row
// changes one field or origin setting to fail one check.
struct Push {
  uint64_t revision = 1;
  std::string toml = "mtu = 1400";
  std::string device_name = "n";
  std::string network_code = "managed-net";
  std::string device_id = "managed-dev";
  // Appends "x" to the device name only inside the digest, so the sent content no longer matches
  // content_sha256.
  bool bad_hash = false;
  bool no_config = false;
};

std::vector<uint8_t> encode_push(const Push& p) {
  qel::control::SubscriptionConfigEnvelope env;
  env.set_revision(p.revision);
  if (!p.no_config) {
    auto* c = env.mutable_config();
    c->set_toml(p.toml);
    c->set_managed_ip(base::Ipv4(10, 26, 0, 7).value());
    c->set_managed_prefix_len(24);
    c->set_managed_device_name(p.device_name);
  }
  env.mutable_server_proof()->set_server_nonce(std::string(32, 'n'));
  env.mutable_server_proof()->set_server_proof(std::string(32, 'p'));
  env.set_network_code(p.network_code);
  env.set_device_id(p.device_id);
  env.set_source_server_id("srv");
  // The digest covers toml, managed address, prefix and device name, the same values put in the
  // config. It is still computed when no_config drops the config.
  auto digest = protocol::envelope_content_digest(p.toml, base::Ipv4(10, 26, 0, 7).value(), 24,
                                                  p.device_name + (p.bad_hash ? "x" : ""));
  env.set_content_sha256(std::string(digest.begin(), digest.end()));
  return protocol::encode_message(env);
}

// Origin for server 4, marked verified, whose identity matches the Push defaults. The shared warn
// timestamp starts at 0, so the first unverified push warns.
PushOrigin verified_origin() {
  PushOrigin o;
  o.server_id = 4;
  o.subscription_verified = true;
  o.identity = std::make_pair(std::string("managed-net"), std::string("managed-dev"));
  o.last_unverified_warn_ms = std::make_shared<std::atomic<uint64_t>>(0);
  return o;
}

// take_all drains the queue, so a second call returns nothing.
std::vector<uint64_t> revisions(PendingConfigPushes& q) {
  std::vector<uint64_t> out;
  for (const auto& e : q.take_all()) out.push_back(e.revision);
  return out;
}

// Every row leaves the queue empty. Only the missing config is returned as the frame's error; the
// other refusals succeed and only log.
TEST(ConfigPush, RefusalsTable) {
  struct Row {
    std::string name;
    std::function<void(Push&, PushOrigin&)> change;
    std::string log;   // a line that must appear ("" for none)
    bool frame_error;  // returned as the frame's error
  };
  const std::vector<Row> rows = {
      {"unverified server", [](Push&, PushOrigin& o) { o.subscription_verified = false; },
       "qel_core::tunnel_core::server::inbound 服务器 4 "
       "未通过订阅链接凭据校验，已忽略其下发的配置",
       false},
      {"no managed identity", [](Push&, PushOrigin& o) { o.identity.reset(); },
       "服务器 4 下发了不匹配的订阅链接管理身份，已忽略", false},
      {"other device id", [](Push& p, PushOrigin&) { p.device_id = "x"; },
       "服务器 4 下发了不匹配的订阅链接管理身份，已忽略", false},
      {"content hash", [](Push& p, PushOrigin&) { p.bad_hash = true; },
       "error qel_core::context 拒绝来自 srv 的订阅配置 revision 1：内容哈希不匹配", false},
      {"config missing", [](Push& p, PushOrigin&) { p.no_config = true; }, "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::LogCapture logs;
    PendingConfigPushes q;
    Push p;
    auto origin = verified_origin();
    row.change(p, origin);
    // now is 100000 ms, well past the 10 s warning window measured from 0.
    auto r = handle_config_push(encode_push(p), origin, q, 100000);
    EXPECT_EQ(!r, row.frame_error);
    EXPECT_EQ(q.size(), 0u);
    if (!row.log.empty()) {
      EXPECT_EQ(logs.matching(row.log).size(), 1u);
    }
  }
}

TEST(ConfigPush, UnverifiedWarningAtMostEveryTenSeconds) {
  test_support::LogCapture logs;
  PendingConfigPushes q;
  auto origin = verified_origin();
  origin.subscription_verified = false;
  // Warnings at 20000, 30000 (exactly 10000 later) and 45000. The pushes at 21000, 29999 and 30001
  // are inside the window, so there are 3 lines.
  for (uint64_t now : {20000u, 21000u, 29999u, 30000u, 30001u, 45000u}) {
    EXPECT_TRUE(handle_config_push(encode_push({}), origin, q, now));
  }
  EXPECT_EQ(logs.matching("未通过订阅链接凭据校验，已忽略其下发的配置").size(), 3u);
  EXPECT_EQ(q.size(), 0u);
}

TEST(ConfigPush, QueueAndRevisionCache) {
  test_support::LogCapture logs;
  PendingConfigPushes q;
  const auto origin = verified_origin();
  // The same revision twice with the same content: queued once.
  EXPECT_TRUE(handle_config_push(encode_push({.revision = 3}), origin, q, 1));
  EXPECT_TRUE(handle_config_push(encode_push({.revision = 3}), origin, q, 1));
  EXPECT_EQ(q.size(), 1u);
  // The same revision with other content: the protocol error; the first stays.
  EXPECT_TRUE(handle_config_push(encode_push({.revision = 3, .toml = "mtu = 1"}), origin, q, 1));
  EXPECT_EQ(logs.matching("订阅配置协议错误：revision 3 出现不同内容哈希（来源 srv）").size(), 1u);
  // The conflicting revision 3 was not queued; the first content stays.
  EXPECT_EQ(q.take_all().front().toml, "mtu = 1400");
  // Nine revisions before the consumer runs leave the last eight.
  for (uint64_t r = 10; r < 19; ++r) {
    EXPECT_TRUE(handle_config_push(encode_push({.revision = r}), origin, q, 1));
  }
  EXPECT_EQ(revisions(q), (std::vector<uint64_t>{11, 12, 13, 14, 15, 16, 17, 18}));
  // After 33 different revisions the cache holds 32, without the smallest.
  PushRevisionCache cache;
  const std::vector<uint8_t> digest(32, 1);
  // The cache holds 32 revisions; the 33rd evicts the smallest, 1.
  for (uint64_t r = 1; r <= 33; ++r) EXPECT_TRUE(cache.admit(r, digest));
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_FALSE(cache.contains(1));
  EXPECT_TRUE(cache.contains(2));
}

// Over the test server: a verified connection queues the push, a connection
// that skipped the certificate check (its proof valid) ignores it.
TEST(ConfigPush, OverTheServerConnection) {
  // Runs the whole setup twice, once verifying the certificate and once skipping it, with a fresh
  // server and node each time.
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "certificate check skipped" : "verified");
    test_support::LogCapture logs;
    test_support::IoRunner runner(4);
    qel_test::TestServer server;
    // The same key is registered on the server and placed in the node's credential, so the
    // subscription proof is valid in both runs.
    std::array<uint8_t, 32> key;
    key.fill(0x11);
    server.add_subscription_key("managed-net", "managed-dev", key);
    NodeOptions o;
    o.servers = {&server};
    context::SubscriptionCredential c;
    c.credential_key = key;
    c.auth_text = "managed-net";
    c.auth_text2 = "managed-dev";
    c.auth_bytes.assign(32, 1);
    c.applied_revision = std::make_shared<std::atomic<uint64_t>>(0);
    o.subscription = c;
    o.skip_cert_check = skip;
    ServerNode node(runner, o);
    // The handler is installed before start so that a push arriving right after registration
    // reaches pending.
    auto pending = std::make_shared<PendingConfigPushes>();
    node.side()->config_push.store(
        std::make_shared<const ConfigPushHandler>(make_config_push_handler(pending)));
    node.start();
    auto outcome = node.wait_outcome();
    ASSERT_TRUE(outcome);
    // The node's overlay address as the server lists it, which push_config uses to pick the
    // connection.
    const auto ip = server.clients("net-a").at(0).ip;
    qel_test::ConfigPush push;
    push.revision = 5;
    push.toml = "mtu = 1300";
    push.managed_ip = base::Ipv4(10, 26, 0, 7);
    ASSERT_TRUE(server.push_config(ip, push));
    if (!skip) {
      ASSERT_TRUE(support::eventually([&] { return pending->size() == 1; }));
      EXPECT_EQ(pending->take_all().front().revision, 5u);
    } else {
      ASSERT_TRUE(support::eventually(
          [&] { return !logs.matching("未通过订阅链接凭据校验，已忽略其下发的配置").empty(); }));
      EXPECT_EQ(pending->size(), 0u);
    }
  }
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
