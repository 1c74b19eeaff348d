// A server-managed configuration through the qel2 program, from the join
// link to detach: the binary in a temporary directory, the in-process test
// server on loopback answering the join's control connection and the relay
// registrations, device mode "no". The core opens a raw ICMPv4 socket, so
// this needs root.

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "control.pb.h"
#include "qel-web/http_client.h"
#include "qel2/qel2_process.h"
#include "qel_core/managed_config/envelope.h"
#include "qel_core/protocol/proto_codec.h"
#include "support/eventually.h"
#include "support/netns_util.h"
#include "support/test_server/test_server.h"

namespace subscribed_instance_test {
namespace {

using namespace qel2_test;
using namespace std::chrono_literals;
using test_http::request;
using Kind = qel_test::JoinEvent::Kind;

constexpr const char* kToken = "subscribed-token-0123456789";
constexpr const char* kJoin = "office";
const base::Ipv4 kManagedIp(10, 26, 0, 7);

class SubscribedInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_ROOT("the core's raw ICMPv4 socket");
    qel_test::TestServerOptions options;
    options.wss = wss_;
    options.quic = false;
    server_.emplace(options);
    std::array<uint8_t, 32> key;
    key.fill(0x5a);
    server_->add_join({kJoin, key, "m-net", "m-dev", revision(1, 1300)});
  }

  // The server's configuration of `rev`: this server (its certificate
  // checked, so its relay pushes count), punching off (loopback only), and
  // `extra` TOML lines.
  qel_test::ConfigPush revision(uint64_t rev, int mtu, std::string_view extra = {},
                                std::string device_name = "office-node") {
    qel_test::ConfigPush p;
    p.revision = rev;
    p.toml = "server = [\"" + server_->tls_tcp_url() + "\"]\ncert_mode = \"" +
             server_->cert_mode_text() + "\"\nmtu = " + std::to_string(mtu) +
             "\nno_punch = true\nnetwork_code = \"ignored\"\n" + std::string(extra);
    p.managed_ip = kManagedIp;
    p.managed_prefix_len = 24;
    p.managed_device_name = std::move(device_name);
    return p;
  }

  void launch() {
    proc_.emplace(dir_.path(),
                  std::vector<std::string>{"--addr", "127.0.0.1:0", "--token", kToken});
    auto port = proc_->wait_listening();
    ASSERT_TRUE(port) << proc_->out() << proc_->err();
    port_ = *port;
  }

  nlohmann::json call(std::string_view method, std::string target, std::string body = {}) {
    std::vector<std::pair<std::string, std::string>> h{
        {"Authorization", std::string("Bearer ") + kToken}};
    if (!body.empty()) h.push_back({"Content-Type", "application/json"});
    auto r = request(port_, method, target, h, body);
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  nlohmann::json post(const std::string& route, const nlohmann::json& body) {
    return call("POST", route, body.dump());
  }
  nlohmann::json post_file(const std::string& route) {
    return post(route, {{"file_name", "sub.toml"}});
  }
  std::string status() {
    auto r = call("GET", "/api/start/status?file_name=sub.toml");
    return r.is_object() ? r["data"]["status"].get<std::string>() : "";
  }
  bool running() {
    return support::eventually([&] { return status() == "running"; }, 30s, 20ms);
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    auto r = call("GET", "/api/instance/logs?file_name=sub.toml");
    if (r.is_object())
      for (auto& e : r["data"]) out.push_back(e["message"].get<std::string>());
    return out;
  }
  std::string effective() {
    auto r = call("GET", "/api/instance/config?file_name=sub.toml");
    return r.is_object() && r["data"].is_string() ? r["data"].get<std::string>() : "";
  }
  nlohmann::json subscription_status() {
    return call("GET", "/api/subscription/status?file_name=sub.toml")["data"];
  }
  // The status once its `field` reads `rev`, or the last one read when it
  // never does, for the failed check to show.
  nlohmann::json status_at(const char* field, uint64_t rev) {
    nlohmann::json st;
    support::eventually(
        [&] {
          st = subscription_status();
          return st.is_object() && st[field] == rev;
        },
        30s, 20ms);
    return st;
  }
  nlohmann::json info() { return call("GET", "/api/info?file_name=sub.toml")["data"]; }
  nlohmann::json peers() { return call("GET", "/api/peers?file_name=sub.toml")["data"]; }
  size_t count(const std::vector<std::string>& lines, std::string_view line) {
    return size_t(std::count(lines.begin(), lines.end(), line));
  }
  // The instance shows the core that runs `rev` named `name`: the info view
  // with its address and its server connected, the status applied and
  // verified, the state file applied at `rev`.
  // A later revision that fits is applied, and the status names no error
  // any more. The error goes once the revision is both applied and
  // acknowledged, in whichever order those land: the status may show it
  // applied a moment before its acknowledgement clears the error.
  void expect_cleared_by_revision_3() {
    ASSERT_TRUE(shows(3, "office-node")) << subscription_status().dump() << read_file(state_path());
    nlohmann::json st;
    EXPECT_TRUE(support::eventually(
        [&] {
          st = subscription_status();
          return st.is_object() && st["failed_revision"].is_null() && st["last_error"].is_null() &&
                 st["target_revision"] == 3;
        },
        30s, 20ms))
        << st.dump();
  }

  bool shows(uint64_t rev, const std::string& name) {
    return support::eventually(
        [&] {
          auto i = info();
          auto st = subscription_status();
          auto sf = state_file();
          return i.is_object() && i["name"] == name && i["ip"] == kManagedIp.to_string() &&
                 i["server_info"].size() == 1 && i["server_info"][0]["connected"] == true &&
                 st.is_object() && st["applied_revision"] == rev &&
                 st["acknowledged_revision"] == rev && st["config_sync_verified"] == true &&
                 sf.is_object() && sf["applied_revision"] == rev &&
                 sf["last_good_config"].is_object() &&
                 sf["last_good_config"]["device_name"] == name;
        },
        30s, 20ms);
  }
  // The console holds `needle` at least `times` times.
  bool in_output(const std::string& needle, size_t times = 1) {
    return support::eventually(
        [&] {
          const auto out = proc_->out();
          size_t n = 0;
          for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1))
            ++n;
          return n >= times;
        },
        30s, 20ms);
  }
  std::vector<qel_test::JoinEvent> events(Kind kind) {
    std::vector<qel_test::JoinEvent> out;
    for (auto& e : server_->join_events(kJoin))
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  fs::path state_path() { return dir_.path() / "qel_config/.managed/sub.toml.json"; }
  nlohmann::json state_file() {
    return nlohmann::json::parse(read_file(state_path()), nullptr, false);
  }
  // The registration requests the server received, in order.
  std::vector<qel::control::RegRequestMsg> registrations() {
    std::vector<qel::control::RegRequestMsg> out;
    for (auto& f : server_->frames()) {
      if (!f.bare) continue;
      auto req = qel_core::protocol::decode_message<qel::control::RequestMessage>(f.bytes);
      if (req && req->has_reg()) out.push_back(req->reg());
    }
    return out;
  }
  // Saves sub.toml following the join (device mode "no") over `link_kind`
  // and starts it at revision `rev`.
  void start_subscribed(uint64_t rev = 1,
                        qel_test::LinkKind link_kind = qel_test::LinkKind::TlsTcp) {
    const auto link = server_->join_link(kJoin, link_kind);
    ASSERT_EQ(post("/api/config", {{"file_name", "sub.toml"},
                                   {"config", "subscription = \"" + link +
                                                  "\"\nnetwork_code = \"local\"\n"
                                                  "device_mode = \"no\"\n"}})["code"],
              0);
    ASSERT_EQ(post_file("/api/start")["code"], 0);
    ASSERT_TRUE(running()) << proc_->out() << nlohmann::json(log_lines()).dump();
    ASSERT_TRUE(shows(rev, "office-node"))
        << info().dump() << subscription_status().dump() << read_file(state_path());
  }
  // The detached file starts, and registers without the managed credential.
  void starts_plain() {
    const auto before = registrations().size();
    ASSERT_EQ(post_file("/api/start")["code"], 0);
    ASSERT_TRUE(running()) << nlohmann::json(log_lines()).dump();
    std::vector<qel::control::RegRequestMsg> regs;
    ASSERT_TRUE(support::eventually([&] { return (regs = registrations()).size() > before; }));
    EXPECT_FALSE(regs.back().has_subscription());
    EXPECT_EQ(regs.back().network_code(), "m-net");
  }
  std::string running_record() { return read_file(dir_.path() / "qel_current_config.txt"); }
  std::optional<qel_test::ClientEntry> managed_entry() {
    for (auto& c : server_->clients("m-net"))
      if (c.ip == kManagedIp) return c;
    return std::nullopt;
  }

  bool wss_ = false;  // the server listens for WebSocket too
  TempDir dir_;
  std::optional<qel_test::TestServer> server_;
  std::optional<Qel2> proc_;
  uint16_t port_ = 0;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(SubscribedInstance, FromTheJoinLinkToDetach) {
  ASSERT_NO_FATAL_FAILURE(launch());

  // 1. Preview the link; save what it shows, with the link and a local device mode.
  const auto link = server_->join_link(kJoin);
  auto preview = post("/api/subscription/preview", {{"subscription", link}});
  ASSERT_EQ(preview["code"], 0) << preview.dump();
  EXPECT_EQ(preview["data"]["network_code"], "m-net");
  EXPECT_EQ(preview["data"]["device_id"], "m-dev");
  EXPECT_EQ(preview["data"]["revision"], 1);
  const auto config = preview["data"]["config"].get<std::string>();
  EXPECT_EQ(config.find("ignored"), std::string::npos) << config;
  ASSERT_EQ(events(Kind::Preview).size(), 1u);
  EXPECT_FALSE(events(Kind::Preview)[0].has_field_6);
  auto saved =
      post("/api/config",
           {{"file_name", "sub.toml"},
            {"config", config + "subscription = \"" + link + "\"\ndevice_mode = \"no\"\n"}});
  ASSERT_EQ(saved["code"], 0) << saved.dump();

  // 2. Start: the join registers with revision 0 and acknowledges revision 1;
  // the relay registration carries the verified managed identity.
  ASSERT_EQ(post_file("/api/start")["code"], 0);
  ASSERT_TRUE(running()) << proc_->out() << nlohmann::json(log_lines()).dump();
  ASSERT_FALSE(events(Kind::Register).empty());
  EXPECT_EQ(events(Kind::Register)[0].value, 0u);
  EXPECT_TRUE(events(Kind::Register)[0].proof_ok);
  ASSERT_TRUE(support::eventually([&] { return !events(Kind::Ack).empty(); }));
  EXPECT_EQ(events(Kind::Ack)[0].value, 1u);
  // A fixed address counts as registered at once; the relay registration follows.
  std::optional<qel_test::ClientEntry> entry;
  ASSERT_TRUE(support::eventually([&] { return (entry = managed_entry()) && entry->online; }))
      << "no client " << kManagedIp.to_string() << " in m-net" << proc_->out();
  EXPECT_TRUE(entry->subscription_verified);
  const auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "注册成功 10.26.0.7/24"), lines.end())
      << nlohmann::json(lines).dump();
  auto text = effective();
  EXPECT_NE(text.find("已应用 revision 1"), std::string::npos) << text;
  EXPECT_NE(text.find("mtu = 1300"), std::string::npos) << text;
  nlohmann::json st;
  ASSERT_TRUE(support::eventually([&] {
    st = subscription_status();
    return st.is_object() && st["config_sync_verified"] == true && st["applied_revision"] == 1;
  })) << st.dump();
  EXPECT_EQ(st["network_code"], "m-net");
  EXPECT_EQ(st["device_id"], "m-dev");
  ASSERT_TRUE(support::eventually([&] { return fs::exists(state_path()); }));
  EXPECT_EQ(mode_of(state_path()), 0600u);

  // 3. Revision 2 is acknowledged into the state file; a restart runs it.
  ASSERT_EQ(server_->push_join(kJoin, revision(2, 1280)), 1u);
  ASSERT_TRUE(support::eventually([&] {
    auto s = state_file();
    return s.is_object() && s["acknowledged_revision"] == 2 && s["target_revision"] == 2;
  })) << read_file(state_path())
      << proc_->out() << events(Kind::Ack).size() << nlohmann::json(log_lines()).dump();
  ASSERT_EQ(post_file("/api/restart")["code"], 0);
  ASSERT_TRUE(support::eventually(
      [&] {
        return status() == "running" && effective().find("已应用 revision 2") != std::string::npos;
      },
      30s, 20ms))
      << effective();
  EXPECT_NE(effective().find("mtu = 1280"), std::string::npos) << effective();
  st = status_at("applied_revision", 2);
  ASSERT_EQ(st["applied_revision"], 2) << st.dump();

  // 4. Each tampered control push ends the connection with its reason; the
  // next one registers again at the revision it runs.
  struct Tamper {
    const char* name;
    bool qel_test::ConfigPush::*knob;
    std::string_view text;
  };
  const std::vector<Tamper> tampers = {
      {"wrong hash", &qel_test::ConfigPush::wrong_hash, qel_core::managed_config::kHashMismatch},
      {"bad proof", &qel_test::ConfigPush::bad_proof, qel_core::managed_config::kProofInvalid},
      {"wrong identity", &qel_test::ConfigPush::wrong_identity,
       qel_core::managed_config::kIdentityMismatch},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    const auto registered = events(Kind::Register).size();
    ASSERT_TRUE(support::eventually([&] { return server_->join_sessions(kJoin) == 1; }));
    auto push = revision(3, 1200);
    push.*t.knob = true;
    ASSERT_EQ(server_->push_join(kJoin, push), 1u);
    EXPECT_TRUE(in_output("subscription control connection closed: "));
    EXPECT_TRUE(in_output(std::string(t.text))) << proc_->out();
    ASSERT_TRUE(
        support::eventually([&] { return events(Kind::Register).size() > registered; }, 30s));
    EXPECT_EQ(events(Kind::Register).back().value, 2u);
  }
  EXPECT_EQ(subscription_status()["applied_revision"], 2);
  // Pushes over the relay connection: the same checks, logged and dropped.
  auto hashed = revision(3, 1200);
  hashed.wrong_hash = true;
  ASSERT_TRUE(server_->push_config(kManagedIp, hashed));
  EXPECT_TRUE(in_output("的订阅配置 revision 3：内容哈希不匹配")) << proc_->out();
  auto other = revision(3, 1200);
  other.wrong_identity = true;
  ASSERT_TRUE(server_->push_config(kManagedIp, other));
  EXPECT_TRUE(in_output("下发了不匹配的订阅链接管理身份，已忽略")) << proc_->out();
  EXPECT_EQ(subscription_status()["applied_revision"], 2);

  // 5. The end of the process, then auto start at the current revision.
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
  ASSERT_NO_FATAL_FAILURE(launch());
  EXPECT_TRUE(in_output("Auto starting QEL with config: qel_config/sub.toml"));
  ASSERT_TRUE(support::eventually(
      [&] {
        return status() == "running" && effective().find("已应用 revision 2") != std::string::npos;
      },
      30s, 20ms))
      << effective();

  // 6. Stop and detach: a plain file, the state gone; it starts without the
  // managed credential; a second detach has nothing to detach.
  ASSERT_EQ(post_file("/api/stop")["code"], 0);
  auto detached = post_file("/api/subscription/detach");
  ASSERT_EQ(detached["code"], 0) << detached.dump();
  const auto conf_dir = dir_.path() / "qel_config";
  const auto plain = read_file(conf_dir / "sub.toml");
  EXPECT_EQ(plain.find("subscription"), std::string::npos) << plain;
  std::vector<std::string> keys;
  std::istringstream in(plain);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find(" = ");
    if (eq != std::string::npos && !line.empty() && line[0] != ' ')
      keys.push_back(line.substr(0, eq));
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << plain;
  // The configuration last applied: revision 2's value, the local device mode.
  EXPECT_NE(plain.find("mtu = 1280\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("device_mode = 'no'\n"), std::string::npos) << plain;
  EXPECT_EQ(mode_of(conf_dir / "sub.toml"), 0600u);
  std::set<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(conf_dir))
    left.insert(fs::relative(e.path(), conf_dir).string());
  EXPECT_EQ(left, (std::set<std::string>{".managed", "sub.toml"}));

  ASSERT_NO_FATAL_FAILURE(starts_plain());
  EXPECT_EQ(post_file("/api/subscription/detach")["msg"], "配置没有订阅链接");
  EXPECT_EQ(post_file("/api/stop")["code"], 0);
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
}

// Pushes that a running instance applies: one that rebuilds it (a new device
// name and password), then one of the policy class. After each, every view
// reads the core that runs, the state file records what it runs, and detach
// keeps it.
TEST_F(SubscribedInstance, RunTimePushesReachEveryViewAndTheStateFile) {
  ASSERT_NO_FATAL_FAILURE(launch());
  const auto link = server_->join_link(kJoin);
  ASSERT_EQ(post("/api/config",
                 {{"file_name", "sub.toml"},
                  {"config", "subscription = \"" + link +
                                 "\"\nnetwork_code = \"local\"\ndevice_mode = \"no\"\n"}})["code"],
            0);
  ASSERT_EQ(post_file("/api/start")["code"], 0);
  ASSERT_TRUE(running()) << proc_->out() << nlohmann::json(log_lines()).dump();
  ASSERT_TRUE(shows(1, "office-node"))
      << info().dump() << subscription_status().dump() << read_file(state_path());

  // 1. A rebuilding push.
  ASSERT_EQ(server_->push_join(kJoin, revision(2, 1300, "password = \"second\"\n", "renamed")), 1u);
  ASSERT_TRUE(shows(2, "renamed")) << info().dump() << subscription_status().dump()
                                   << read_file(state_path()) << nlohmann::json(log_lines()).dump();
  EXPECT_EQ(count(log_lines(), "重建组网实例"), 1u) << nlohmann::json(log_lines()).dump();
  EXPECT_EQ(status(), "running");
  EXPECT_EQ(info()["encrypt"], true);
  EXPECT_EQ(state_file()["last_good_config"]["password"], "second");
  std::cout << "after the rebuilding push:\n/api/info " << info().dump() << "\n"
            << "/api/subscription/status " << subscription_status().dump() << "\n";
  // The peers view reads the new core: a node listed after the rebuild shows.
  const base::Ipv4 other(10, 26, 0, 9);
  server_->add_virtual_client("m-net", other, 2);
  ASSERT_TRUE(support::eventually(
      [&] {
        auto p = peers();
        return p.is_array() && p.dump().find(other.to_string()) != std::string::npos;
      },
      30s, 20ms))
      << peers().dump();

  // 2. Stop and restart reach the rebuilt core.
  ASSERT_EQ(post_file("/api/restart")["code"], 0);
  ASSERT_TRUE(running()) << nlohmann::json(log_lines()).dump();
  ASSERT_TRUE(shows(2, "renamed")) << info().dump();

  // 3. A push of the policy class is applied in place.
  ASSERT_EQ(server_->push_join(
                kJoin, revision(3, 1300, "password = \"second\"\ncompress = true\n", "renamed")),
            1u);
  ASSERT_TRUE(support::eventually([&] { return count(log_lines(), "已应用策略类配置变更") == 1; },
                                  30s, 20ms))
      << nlohmann::json(log_lines()).dump();
  ASSERT_TRUE(shows(3, "renamed")) << subscription_status().dump() << read_file(state_path());
  EXPECT_EQ(info()["compress"], true);
  EXPECT_EQ(count(log_lines(), "重建组网实例"), 0u) << nlohmann::json(log_lines()).dump();
  EXPECT_EQ(state_file()["last_good_config"]["compress"], true);

  // 4. A push the instance refuses is recorded as failed; what runs stays
  // the applied revision.
  ASSERT_EQ(server_->push_join(
                kJoin, revision(4, 1279, "password = \"second\"\ncompress = true\n", "renamed")),
            1u);
  auto st = status_at("failed_revision", 4);
  ASSERT_EQ(st["failed_revision"], 4) << st.dump() << read_file(state_path());
  EXPECT_EQ(st["applied_revision"], 3);
  EXPECT_EQ(st["last_error"], "快照 MTU 1279 低于下限 1280，已拒绝应用");
  EXPECT_EQ(status(), "running");

  // 5. Detach keeps the configuration that runs.
  ASSERT_EQ(post_file("/api/stop")["code"], 0);
  auto detached = post_file("/api/subscription/detach");
  ASSERT_EQ(detached["code"], 0) << detached.dump();
  const auto plain = read_file(dir_.path() / "qel_config" / "sub.toml");
  std::cout << "the detached file:\n" << plain;
  EXPECT_NE(plain.find("device_name = 'renamed'\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("password = 'second'\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("compress = true\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("mtu = 1300\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("subscription"), std::string::npos) << plain;
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
}

// A push with values the core reads leniently (a device mode in capitals, an
// MTU out of range, a peer entry that does not parse) runs, and is recorded
// as the applied revision: the state file and detach keep what the core was
// built from, and the detached file starts.
TEST_F(SubscribedInstance, ALenientPushIsAppliedAndDetachesToAFileThatStarts) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(start_subscribed());
  ASSERT_EQ(server_->push_join(
                kJoin, revision(2, 70000,
                                "device_mode = \"NO\"\n"
                                "peer_address = [\"udp://127.0.0.1:9\", \"not an address\"]\n")),
            1u);
  ASSERT_TRUE(support::eventually([&] { return count(log_lines(), "已应用策略类配置变更") == 1; },
                                  30s, 20ms))
      << nlohmann::json(log_lines()).dump();
  ASSERT_TRUE(shows(2, "office-node")) << subscription_status().dump() << read_file(state_path());
  const auto st = subscription_status();
  EXPECT_TRUE(st["failed_revision"].is_null()) << st.dump();
  EXPECT_TRUE(st["last_error"].is_null()) << st.dump();
  auto good = state_file()["last_good_config"];
  EXPECT_TRUE(good["mtu"].is_null()) << good.dump();
  EXPECT_EQ(good["device_mode"], "no") << good.dump();
  EXPECT_EQ(good["peer_address"], nlohmann::json::array({"udp://127.0.0.1:9"})) << good.dump();
  EXPECT_EQ(count(log_lines(), "重建组网实例"), 0u) << nlohmann::json(log_lines()).dump();
  std::cout << "after the lenient push:\n/api/subscription/status " << st.dump() << "\n"
            << "state file " << read_file(state_path()) << "\n";

  // Detach while it runs: the plain file keeps revision 2, and the instance
  // that still runs never writes the state file again.
  auto detached = post_file("/api/subscription/detach");
  ASSERT_EQ(detached["code"], 0) << detached.dump();
  EXPECT_FALSE(fs::exists(state_path()));
  const auto plain = read_file(dir_.path() / "qel_config" / "sub.toml");
  std::cout << "the detached file:\n" << plain;
  EXPECT_EQ(plain.find("subscription"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("mtu"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("not an address"), std::string::npos) << plain;
  EXPECT_NE(plain.find("device_mode = 'no'\n"), std::string::npos) << plain;
  const auto acks = events(Kind::Ack).size();
  ASSERT_EQ(server_->push_join(kJoin, revision(3, 1300, "compress = true\n")), 1u);
  ASSERT_TRUE(support::eventually([&] { return events(Kind::Ack).size() > acks; }));
  ASSERT_TRUE(support::eventually([&] { return count(log_lines(), "已应用策略类配置变更") == 2; },
                                  30s, 20ms))
      << nlohmann::json(log_lines()).dump();

  ASSERT_EQ(post_file("/api/stop")["code"], 0);
  EXPECT_FALSE(fs::exists(state_path()));
  ASSERT_NO_FATAL_FAILURE(starts_plain());
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_EQ(post_file("/api/stop")["code"], 0);
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
}

// A pushed text that is not TOML is acknowledged but not applied: the node
// keeps running its revision, connected, and the status shows the failure
// until a valid revision applies.
TEST_F(SubscribedInstance, APushThatIsNotTomlKeepsTheRunningRevision) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(start_subscribed());
  auto broken = revision(2, 1300);
  broken.toml = "server = [\"" + server_->tls_tcp_url() + "\"\nmtu = = 1300\n";
  ASSERT_EQ(server_->push_join(kJoin, broken), 1u);
  auto st = status_at("failed_revision", 2);
  ASSERT_EQ(st["failed_revision"], 2) << st.dump() << read_file(state_path()) << proc_->out();
  ASSERT_TRUE(support::eventually([&] {
    auto a = events(Kind::Ack);
    return !a.empty() && a.back().value == 2u;
  }));
  EXPECT_EQ(st["applied_revision"], 1) << st.dump();
  EXPECT_EQ(st["acknowledged_revision"], 2) << st.dump();
  EXPECT_TRUE(st["last_error"].is_string() && !st["last_error"].get<std::string>().empty())
      << st.dump();
  EXPECT_TRUE(in_output("订阅信封配置不是合法 TOML，未应用 revision 2")) << proc_->out();
  EXPECT_EQ(status(), "running");
  const auto i = info();
  EXPECT_EQ(i["ip"], kManagedIp.to_string()) << i.dump();
  ASSERT_EQ(i["server_info"].size(), 1u) << i.dump();
  EXPECT_EQ(i["server_info"][0]["connected"], true) << i.dump();
  EXPECT_NE(effective().find("已应用 revision 1"), std::string::npos) << effective();
  EXPECT_EQ(count(log_lines(), "重建组网实例"), 0u) << nlohmann::json(log_lines()).dump();
  EXPECT_EQ(state_file()["last_good_config"]["mtu"], 1300);
  std::cout << "after the push that is not TOML:\n/api/subscription/status " << st.dump()
            << "\nstate file " << read_file(state_path()) << "\n";

  ASSERT_EQ(server_->push_join(kJoin, revision(3, 1280)), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_cleared_by_revision_3());
  EXPECT_EQ(state_file()["last_good_config"]["mtu"], 1280);
  // Applied in place: the info view shows the new MTU.
  EXPECT_EQ(count(log_lines(), "重建组网实例"), 0u) << nlohmann::json(log_lines()).dump();
  EXPECT_TRUE(support::eventually([&] { return info()["mtu"] == 1280; })) << info().dump();
  EXPECT_EQ(post_file("/api/stop")["code"], 0);
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
}

// A push that needs a rebuild (a new password) and whose device cannot be
// made (a TUN device named as the loopback) ends the instance, and says why:
// the status reads that revision as failed with the device's error, the
// process log and the instance log carry the failure, and the instance is
// stopped and out of the running-configuration record. Once the server
// delivers a valid revision, the user starts it again and it runs that one.
TEST_F(SubscribedInstance, AFailedRebuildIsRecordedAsFailed) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(start_subscribed());
  ASSERT_EQ(server_->push_join(kJoin, revision(2, 1300,
                                               "password = \"second\"\n"
                                               "device_mode = \"tun\"\ntun_name = \"lo\"\n")),
            1u);
  auto st = status_at("failed_revision", 2);
  ASSERT_EQ(st["failed_revision"], 2) << st.dump() << proc_->out();
  EXPECT_EQ(st["applied_revision"], 1) << st.dump();
  const auto error = st["last_error"].is_string() ? st["last_error"].get<std::string>() : "";
  EXPECT_NE(error.find("创建 TUN 失败"), std::string::npos) << st.dump();
  EXPECT_TRUE(support::eventually([&] { return status() == "stopped"; }, 30s, 20ms))
      << status() << nlohmann::json(log_lines()).dump();
  EXPECT_EQ(running_record().find("sub.toml"), std::string::npos) << running_record();
  EXPECT_TRUE(in_output("应用运行期变化失败: " + error)) << proc_->out();
  EXPECT_EQ(count(log_lines(), "应用运行期变化失败: " + error), 1u)
      << nlohmann::json(log_lines()).dump();
  EXPECT_EQ(count(log_lines(), "重建组网实例"), 1u) << nlohmann::json(log_lines()).dump();
  std::cout << "after the failed rebuild:\n/api/subscription/status " << st.dump() << "\n";

  // The subscription ended with the instance. The server mends its
  // configuration; the user starts the instance again.
  ASSERT_TRUE(support::eventually([&] { return server_->join_sessions(kJoin) == 0; }));
  ASSERT_EQ(server_->push_join(kJoin, revision(3, 1280, "password = \"second\"\n")), 0u);
  ASSERT_EQ(post_file("/api/start")["code"], 0);
  ASSERT_TRUE(running()) << nlohmann::json(log_lines()).dump();
  ASSERT_TRUE(shows(3, "office-node")) << subscription_status().dump() << read_file(state_path());
  st = subscription_status();
  EXPECT_TRUE(st["failed_revision"].is_null()) << st.dump();
  EXPECT_TRUE(st["last_error"].is_null()) << st.dump();
  EXPECT_EQ(info()["encrypt"], true) << info().dump();
  EXPECT_NE(running_record().find("sub.toml"), std::string::npos) << running_record();
  EXPECT_EQ(post_file("/api/stop")["code"], 0);
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
}

// A save that gives the file of a running instance another join link: the
// record of the old link goes with it, and the instance, which runs on with
// the old link, acknowledges and applies what its server pushes without
// writing that record again. The status of the file names none of the old
// link's revisions, also after a restart.
TEST_F(SubscribedInstance, ASaveToAnotherLinkEndsTheRecordOfTheOldOne) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(start_subscribed());
  std::array<uint8_t, 32> key;
  key.fill(0x6b);
  server_->add_join({"elsewhere", key, "e-net", "e-dev", revision(1, 1300)});
  const auto saved =
      post("/api/config", {{"file_name", "sub.toml"},
                           {"config", "subscription = \"" + server_->join_link("elsewhere") +
                                          "\"\nnetwork_code = \"local\"\ndevice_mode = \"no\"\n"}});
  ASSERT_EQ(saved["code"], 0) << saved.dump();
  EXPECT_FALSE(fs::exists(state_path()));
  const auto acks = events(Kind::Ack).size();
  ASSERT_EQ(server_->push_join(kJoin, revision(2, 1280)), 1u);
  ASSERT_TRUE(support::eventually([&] { return events(Kind::Ack).size() > acks; }));
  ASSERT_TRUE(support::eventually([&] { return info()["mtu"] == 1280; }, 30s, 20ms))
      << info().dump();
  // A detach waits for the record's writes asked for before it: none
  // brought the old link's record back, and there is nothing to detach.
  EXPECT_EQ(post_file("/api/subscription/detach")["msg"],
            "尚未有可保留的已应用配置；请先成功启动一次，或手动改为普通配置后再解除服务端管理");
  EXPECT_FALSE(fs::exists(state_path())) << read_file(state_path());
  EXPECT_NE(
      read_file(dir_.path() / "qel_config" / "sub.toml").find(server_->join_link("elsewhere")),
      std::string::npos);
  const auto expect_none = [&] {
    const auto st = subscription_status();
    ASSERT_TRUE(st.is_object()) << st.dump();
    EXPECT_EQ(st["applied_revision"], 0) << st.dump();
    EXPECT_EQ(st["acknowledged_revision"], 0) << st.dump();
    EXPECT_EQ(st["target_revision"], 0) << st.dump();
  };
  expect_none();
  EXPECT_EQ(post_file("/api/stop")["code"], 0);
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
  ASSERT_NO_FATAL_FAILURE(launch());
  expect_none();
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
}

// The server's control connection over WebSocket, whose messages may be
// far larger than a TLS frame.
class SubscribedOverWss : public SubscribedInstance {
 protected:
  SubscribedOverWss() { wss_ = true; }
};

// A push the instance runs whose record is over the store's limit (64 MiB;
// a comment of 33 MiB of quotes, each escaped in JSON) cannot be recorded
// whole: the status names that revision and the store's refusal, and calls
// it applied, as the instance runs it; the record keeps the delivered text
// of the revision before. A later push that fits is recorded whole and
// clears it.
TEST_F(SubscribedOverWss, APushTooLargeToRecordIsNamedInTheStatusUntilOneFits) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(start_subscribed(1, qel_test::LinkKind::Wss));
  const std::string quotes(size_t(33) << 20, '"');
  ASSERT_EQ(server_->push_join(kJoin, revision(2, 1290, "# " + quotes + "\n")), 1u);
  auto st = status_at("failed_revision", 2);
  ASSERT_EQ(st["failed_revision"], 2) << st.dump() << proc_->out();
  EXPECT_EQ(st["applied_revision"], 2) << st.dump();
  EXPECT_EQ(st["acknowledged_revision"], 2) << st.dump();
  EXPECT_EQ(st["target_revision"], 2) << st.dump();
  const auto error = st["last_error"].is_string() ? st["last_error"].get<std::string>() : "";
  EXPECT_TRUE(error.starts_with("写入订阅状态文件失败: larger than the limit of 67108864 bytes ("))
      << st.dump();
  EXPECT_TRUE(in_output("写入订阅状态文件失败 sub.toml: larger than the limit")) << proc_->out();
  EXPECT_TRUE(support::eventually([&] { return info()["mtu"] == 1290; })) << info().dump();
  // Written so on disk, without the delivered text.
  const auto sf = state_file();
  EXPECT_EQ(sf["applied_revision"], 2);
  EXPECT_EQ(sf["failed_revision"], 2);
  EXPECT_EQ(sf["last_error"], error);
  EXPECT_EQ(sf["remote_toml"].get<std::string>().find(quotes.substr(0, 16)), std::string::npos);
  std::cout << "after the push too large to record:\n/api/subscription/status " << st.dump()
            << "\n";

  ASSERT_EQ(server_->push_join(kJoin, revision(3, 1280)), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_cleared_by_revision_3());
  EXPECT_EQ(state_file()["last_good_config"]["mtu"], 1280);
  EXPECT_EQ(post_file("/api/stop")["code"], 0);
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
}

// A push over the TLS frame limit (8 MiB) is not read: the control
// connection ends, and each registration answered with it ends the same
// way. The status names the refusal, of no revision (none was read), while
// the instance runs the revision it had; once the server's configuration
// fits again, it is applied and the status is clear.
TEST_F(SubscribedInstance, APushOverTheFrameLimitIsNamedInTheStatusUntilOneFits) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(start_subscribed());
  const std::string big(size_t(17) << 20, 'x');
  ASSERT_EQ(server_->push_join(kJoin, revision(2, 1290, "# " + big + "\n")), 1u);
  nlohmann::json st;
  ASSERT_TRUE(support::eventually(
      [&] {
        st = subscription_status();
        return st.is_object() && st["last_error"].is_string();
      },
      30s, 20ms))
      << st.dump() << proc_->out();
  EXPECT_EQ(
      st["last_error"],
      "服务端下发的订阅消息超过大小上限，未接收: receive from server failed: frame size too big");
  EXPECT_TRUE(st["failed_revision"].is_null()) << st.dump();
  EXPECT_EQ(st["applied_revision"], 1) << st.dump();
  EXPECT_EQ(st["acknowledged_revision"], 1) << st.dump();
  EXPECT_EQ(status(), "running");
  EXPECT_EQ(info()["mtu"], 1300) << info().dump();
  EXPECT_TRUE(
      in_output("subscription control connection closed: receive from server failed: "
                "frame size too big"))
      << proc_->out();
  std::cout << "after the push over the frame limit:\n/api/subscription/status " << st.dump()
            << "\n";

  // Pushed at once when a control connection is up, else the answer to the
  // next registration.
  ASSERT_LE(server_->push_join(kJoin, revision(3, 1280)), 1u);
  ASSERT_NO_FATAL_FAILURE(expect_cleared_by_revision_3());
  EXPECT_EQ(post_file("/api/stop")["code"], 0);
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
}

// A stop sent at the moment a push rebuilds the instance wins: it answers
// success, the instance reads stopped at once and leaves the running-
// configuration record, and no rebuilt core stays behind.
TEST_F(SubscribedInstance, AStopDuringARebuildStopsTheInstance) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(start_subscribed());
  const std::vector<std::chrono::microseconds> delays = {0us, 0us, 0us, 0us, 0us, 500us,
                                                         1ms, 2ms, 3ms, 5ms, 8ms, 12ms};
  uint64_t rev = 1;
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(fmt::format("delay {} us", delays[i].count()));
    if (i > 0) {
      ASSERT_EQ(post_file("/api/start")["code"], 0);
      ASSERT_TRUE(running()) << nlohmann::json(log_lines()).dump();
      ASSERT_TRUE(shows(rev, "office-node")) << subscription_status().dump();
      ASSERT_TRUE(support::eventually([&] { return server_->join_sessions(kJoin) == 1; }));
    }
    ++rev;
    ASSERT_EQ(
        server_->push_join(kJoin, revision(rev, 1300, fmt::format("password = \"p{}\"\n", rev))),
        1u);
    std::this_thread::sleep_for(delays[i]);  // the race's offset, not a wait for a condition
    auto stopped = post_file("/api/stop");
    EXPECT_EQ(stopped["code"], 0) << stopped.dump() << nlohmann::json(log_lines()).dump();
    EXPECT_EQ(status(), "stopped") << nlohmann::json(log_lines()).dump();
    EXPECT_EQ(running_record().find("sub.toml"), std::string::npos) << running_record();
    std::optional<qel_test::ClientEntry> entry;
    EXPECT_TRUE(support::eventually([&] { return !(entry = managed_entry()) || !entry->online; },
                                    30s, 20ms))
        << "a core still runs" << nlohmann::json(log_lines()).dump();
    EXPECT_EQ(status(), "stopped");
    if (HasFailure()) break;
  }
  EXPECT_EQ(proc_->signal_and_wait(SIGTERM).code, 0);
}

}  // namespace
}  // namespace subscribed_instance_test
