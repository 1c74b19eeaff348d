// The subscription routes against real files and, for the preview, the test
// server on loopback.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "qel-web/join_link.h"
#include "qel-web/temp_cwd.h"
#include "qel_web/api/subscription_api.h"
#include "qel_web/subscription/state_file.h"
#include "support/test_server/test_server.h"

namespace qel_web::api {
namespace {

namespace fs = std::filesystem;
using qel_web_test::run;
using qel_web_test::slurp;
using qel_web_test::spit;

using qel_web_test::kJoinLink;

// Prepends a subscription line holding kJoinLink to the given TOML text, making the config a
// subscribed one.
std::string with_link(std::string_view rest) {
  return fmt::format("subscription = \"{}\"\n{}", kJoinLink, rest);
}

// Drives the subscription handlers directly, each call wrapped in run, against files under
// qel_config in the test's working directory.
class SubscriptionApi : public ::testing::Test {
 protected:
  // Every handler reads and writes below qel_config, so the directory must exist before each test.
  void SetUp() override { fs::create_directories("qel_config"); }
  ApiResponse status(std::string name) {
    return run([&] { return handle_subscription_status(state_, FileReq{name}); });
  }
  ApiResponse clear(std::string name, std::optional<std::vector<std::string>> fields) {
    return run([&] {
      return handle_subscription_clear_overrides(state_, ClearOverridesReq{name, fields});
    });
  }
  ApiResponse detach(std::string name) {
    return run([&] { return handle_subscription_detach(FileReq{name}); });
  }
  // Writes a state file for the named config and fails the test at once if writing fails.
  void state(const subscription::SubscriptionStateFile& s, const std::string& name) {
    ASSERT_TRUE(run([&] { return subscription::write_subscription_state(name, s); }));
  }
  // Reads the local_overrides array from a status or clear reply. It throws if the member is
  // absent or not a string array.
  std::vector<std::string> overrides(const ApiResponse& r) {
    return r.data["local_overrides"].get<std::vector<std::string>>();
  }

  // Declared before state_, so it is constructed before and destroyed after it.
  qel_web_test::TempCwd cwd_;
  AppState state_ = AppState::create(nullptr);
};

// Covers each refusal with its message and then the success case. Rows ending in '*' compare only
// their prefix, because the rest of the message varies.
TEST_F(SubscriptionApi, StatusTable) {
  spit("qel_config/plain.toml", "network_code = \"n\"\n");
  spit("qel_config/bad.toml", "subscription = \"qel2://join/2/x\"\n");
  spit("qel_config/sub.toml", with_link("server = [\"a:1\"]\nmtu = 1400\nip = \"10.0.0.2\"\n"));
  struct Row {
    std::string name;
    std::string msg;  // "success" or the error (prefix when ending in '*')
  };
  const std::vector<Row> rows = {
      {"plain.toml", "该配置没有订阅链接"},
      {"../x", "Invalid file name"},
      {"missing.toml", "No such file or directory*"},
      {"bad.toml", "订阅链接 Base64URL 载荷无效*"},
      {"sub.toml", "success"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = status(row.name);
    if (row.msg.ends_with('*')) {
      EXPECT_TRUE(r.msg.starts_with(row.msg.substr(0, row.msg.size() - 1))) << r.msg;
    } else {
      EXPECT_EQ(r.msg, row.msg);
    }
  }
  // With no state file every revision is 0 and failure fields are null. Overrides are server and
  // mtu in sorted order, while ip, though set locally, is not reported.
  auto r = status("sub.toml");
  EXPECT_EQ(r.data.dump(),
            R"({"file_name":"sub.toml","network_code":"","device_id":"","target_revision":0,)"
            R"("acknowledged_revision":0,"applied_revision":0,"local_overrides":["mtu","server"],)"
            R"("failed_revision":null,"last_error":null,"config_sync_verified":false})");
}

// Local text against the delivered remote_toml. mtu differs (1380 against 1400) and no_punch
// exists only locally, so both count. device_name is not reported, and the remote-only rtx does
// not count.
TEST_F(SubscriptionApi, LocalOverridesAgainstTheDeliveredText) {
  spit("qel_config/sub.toml",
       with_link("server = [\"a:1\"]\nmtu = 1380\nno_punch = true\ndevice_name = \"x\"\n"));
  subscription::SubscriptionStateFile s;
  s.remote_toml = "server = [\"a:1\"]\nmtu = 1400\nrtx = true\n";
  s.target_revision = 3;
  s.applied_revision = 2;
  s.failed_revision = 3;
  s.last_error = "boom";
  state(s, "sub.toml");
  auto r = status("sub.toml");
  ASSERT_EQ(r.msg, "success");
  EXPECT_EQ(overrides(r), (std::vector<std::string>{"mtu", "no_punch"}));
  // The reply's acknowledged_revision is 2, the same as applied_revision, although target_revision
  // is 3.
  EXPECT_EQ(r.data["acknowledged_revision"], 2);
  EXPECT_EQ(r.data["failed_revision"], 3);
  EXPECT_EQ(r.data["last_error"], "boom");
  // An integer against the same number as a float is an override.
  EXPECT_EQ(local_override_keys("mtu = 1400", "mtu = 1400.0").value(),
            (std::vector<std::string>{"mtu"}));
  // Delivered text that does not parse makes status fail with a nonzero code instead of reporting
  // overrides.
  s.remote_toml = "a = = b";
  state(s, "sub.toml");
  EXPECT_NE(status("sub.toml").code, 0);
}

// Clearing with no field list removed server, ip and mtu. It kept config_name, event_script and
// subscription, and those first two are then reported as the remaining overrides.
TEST_F(SubscriptionApi, ClearOverrides) {
  const std::string full = with_link(
      "config_name = \"c\"\nevent_script = \"/bin/true\"\nserver = [\"a:1\"]\nip = \"10.0.0.2\"\n"
      "mtu = 1400 # comment\n");
  spit("qel_config/sub.toml", full);
  auto r = clear("sub.toml", std::nullopt);
  ASSERT_EQ(r.msg, "success");
  auto doc = qel_core::context::parse_toml_tree(slurp("qel_config/sub.toml"));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc->entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"config_name", "event_script", "subscription"}));
  EXPECT_EQ(overrides(r), (std::vector<std::string>{"config_name", "event_script"}));
  struct stat st {};
  ASSERT_EQ(::stat("qel_config/sub.toml", &st), 0);
  // The rewritten config is left readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  spit("qel_config/sub.toml", full);
  // With a list, only named overrides are removed: subscription is never removed, and the unknown
  // name nope is ignored.
  r = clear("sub.toml", std::vector<std::string>{"subscription", "mtu", "nope"});
  ASSERT_EQ(r.msg, "success");
  auto text = slurp("qel_config/sub.toml");
  EXPECT_EQ(text.find("mtu"), std::string::npos);
  EXPECT_NE(text.find("subscription"), std::string::npos);
  EXPECT_EQ(text.find("comment"), std::string::npos);  // written anew

  spit("qel_config/plain.toml", "network_code = \"n\"\n");
  // A config without a subscription is refused and its bytes are left untouched.
  EXPECT_EQ(clear("plain.toml", std::nullopt).msg, "该配置没有订阅链接");
  EXPECT_EQ(slurp("qel_config/plain.toml"), "network_code = \"n\"\n");

  // With a link whose payload is invalid, the file is still rewritten without mtu before the error
  // is returned, as the last check shows.
  spit("qel_config/bad.toml", "subscription = \"qel2://join/2/x\"\nmtu = 1\n");
  r = clear("bad.toml", std::vector<std::string>{"mtu"});
  EXPECT_TRUE(r.msg.starts_with("订阅链接 Base64URL 载荷无效")) << r.msg;
  EXPECT_EQ(slurp("qel_config/bad.toml").find("mtu"), std::string::npos);  // written before
}

// Detach needs a retained applied config. Without a state file it refuses with a message rather
// than turning the current text into a plain config.
TEST_F(SubscriptionApi, Detach) {
  spit("qel_config/plain.toml", "network_code = \"n\"\n");
  EXPECT_EQ(detach("plain.toml").msg, "配置没有订阅链接");
  spit("qel_config/sub.toml", with_link("mtu = 1\n"));
  EXPECT_EQ(detach("sub.toml").msg,
            "尚未有可保留的已应用配置；请先成功启动一次，或手动改为普通配置后再解除服务端管理");
  EXPECT_EQ(detach("../sub.toml").msg, "Invalid file name");
  EXPECT_TRUE(detach("none.toml").msg.starts_with("No such file")) << detach("none.toml").msg;

  // last_good_toml only: that text without `subscription`, keys sorted.
  subscription::SubscriptionStateFile s;
  s.last_good_toml = with_link("server = [\"a:1\"]\nnetwork_code = \"m\"\nallow_mapping = true\n");
  state(s, "sub.toml");
  ASSERT_EQ(detach("sub.toml").msg, "success");
  auto text = slurp("qel_config/sub.toml");
  EXPECT_EQ(text.find("subscription"), std::string::npos);
  EXPECT_LT(text.find("allow_mapping"), text.find("network_code"));
  EXPECT_LT(text.find("network_code"), text.find("server"));
  // A successful detach removes the state file, so a second detach sees a plain config.
  EXPECT_FALSE(fs::exists(subscription_state_path("sub.toml")));
  EXPECT_EQ(detach("sub.toml").msg, "配置没有订阅链接");

  // last_good_config wins over last_good_toml.
  spit("qel_config/sub.toml", with_link("mtu = 1\n"));
  s.last_good_config =
      qel_core::context::StartConfig::from_toml_str(with_link("network_code = \"cfg\"\n")).value();
  state(s, "sub.toml");
  ASSERT_EQ(detach("sub.toml").msg, "success");
  auto plain = qel_core::context::StartConfig::from_toml_str(slurp("qel_config/sub.toml"));
  ASSERT_TRUE(plain) << slurp("qel_config/sub.toml");
  EXPECT_EQ(plain->network_code, "cfg");
  EXPECT_FALSE(plain->subscription);
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator("qel_config")) names.insert(e.path().filename().string());
  // No temporary or state files are left beside the configs; only .managed and the two configs
  // remain.
  EXPECT_EQ(names, (std::set<std::string>{".managed", "plain.toml", "sub.toml"}));
}

// Preview against the loopback test server. Surrounding blanks in the link are ignored. The
// delivered TOML is shown with event_script and device_name removed and network_code replaced by
// the joined network.
TEST_F(SubscriptionApi, PreviewAgainstTheTestServer) {
  qel_test::TestServer server;
  std::array<uint8_t, 32> key;
  key.fill(9);
  qel_test::ConfigPush config;
  config.revision = 4;
  config.toml =
      "server = [\"tcp://127.0.0.1:1\"]\nmtu = 1300\nevent_script = \"/x\"\ndevice_name = \"n\"\n"
      "network_code = \"other\"\n";
  config.managed_ip = base::Ipv4(10, 26, 0, 7);
  config.managed_device_name = "";
  server.add_join({"j1", key, "m-net", "m-dev", config});
  auto preview = [&](std::string link) {
    return run([&] { return handle_subscription_preview(PreviewReq{link}); });
  };
  auto r = preview("  " + server.join_link("j1") + " ");
  ASSERT_EQ(r.msg, "success");
  EXPECT_EQ(r.data["network_code"], "m-net");
  EXPECT_EQ(r.data["device_id"], "m-dev");
  EXPECT_EQ(r.data["revision"], 4);
  EXPECT_EQ(r.data["device_name"], "");
  // The managed address is shown with a /24 prefix because config sets no managed_prefix_len.
  EXPECT_EQ(r.data["ip"], "10.26.0.7/24");
  const auto text = r.data["config"].get<std::string>();
  EXPECT_EQ(text.find("event_script"), std::string::npos);
  EXPECT_EQ(text.find("device_name"), std::string::npos);
  EXPECT_NE(text.find("m-net"), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos);
  const auto events = server.join_events("j1");
  // Exactly one join event is recorded, of kind Preview, with a valid proof and without field 6.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, qel_test::JoinEvent::Kind::Preview);
  EXPECT_FALSE(events[0].has_field_6);
  EXPECT_TRUE(events[0].proof_ok);

  struct Row {
    std::string name;
    qel_test::JoinKnobs knobs;
    std::string msg;
  };
  // The hash row also breaks the proof but must report the hash mismatch, so the hash is checked
  // before the proof.
  const std::vector<Row> rows = {
      {"refusal", {.answer = qel_test::JoinKnobs::Answer::Error}, "join refused (7)"},
      {"other kind",
       {.answer = qel_test::JoinKnobs::Answer::OtherKind},
       "服务端不支持订阅链接配置获取协议"},
      {"hash", {.wrong_hash = true, .bad_proof = true}, "订阅链接服务端返回的配置内容哈希不匹配"},
      {"proof", {.bad_proof = true}, "订阅链接服务端凭据校验失败"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.set_join_knobs("j1", row.knobs);
    EXPECT_EQ(preview(server.join_link("j1")).msg, row.msg);
  }
  server.set_join_knobs("j1", {});
  config.managed_prefix_len = 31;
  server.add_join({"j2", key, "m-net", "m-dev", config});
  // A managed prefix of 31 is rejected, since the accepted range is 0 to 30.
  EXPECT_EQ(preview(server.join_link("j2")).msg, "virtual IP prefix must be between 0 and 30");
  EXPECT_EQ(preview("qel2://join/3/x").msg, "不是受支持的 QEL2 订阅链接");
  // Nothing written by any preview.
  EXPECT_TRUE(fs::is_empty("qel_config"));
}

}  // namespace
}  // namespace qel_web::api
