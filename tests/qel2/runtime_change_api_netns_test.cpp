// Changes pushed to a running, server-managed instance of the qel2 program:
// policy, server list, MTU and device name, a device restart, subnet routes,
// a refused MTU and a rebuild, while the node keeps pinging its peer. Node A
// (qel2, TUN) runs in one namespace beside two test servers that hold its
// join; node B (qel-test-node, a plain configuration on both servers) in
// another, joined by a veth pair.

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "qel-web/http_client.h"
#include "qel2/qel2_process.h"
#include "support/eventually.h"
#include "support/netns_util.h"
#include "support/test_certs.h"
#include "support/test_server/test_server.h"

namespace runtime_change_api_test {
namespace {

using namespace qel2_test;
using test_http::request;

// Drives a running qel2 instance through its HTTP API and through configurations pushed by a test
// server, checking that each change takes effect while A can still ping B. SetUp builds two
// namespaces joined by a veth pair and starts both test servers inside A with one shared key. It
// then starts B in its own namespace, pointed at both servers, and finally starts qel2 in A and
// records its API port. The test saves and starts a.toml through the API. Each later push raises
// the revision and is confirmed by log lines read back over the API, by qel2's output or by `ip`
// inside A.
constexpr const char* kToken = "runtime-change-token-0123456789";
constexpr const char* kJoin = "ja";
constexpr const char* kNodeB = "10.26.0.8";

class RuntimeChangeApi : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_NETNS();
    for (const char* role : {"rca-a", "rca-b"}) {
      auto ns = support::NetNs::create(role);
      ASSERT_TRUE(ns) << ns.error().full();
      namespaces_.push_back(std::move(*ns));
    }
    ASSERT_EQ(support::run_command({"ip", "link", "add", "rca0", "netns", a().name(), "type",
                                    "veth", "peer", "name", "rca0", "netns", b().name()}),
              0);
    // Both veth ends are named rca0 without clashing because each sits in its own namespace;
    // loopback must be up because qel2's API and A's server URLs use 127.0.0.1.
    for (auto [ns, addr] : {std::pair{&a(), "10.98.1.1/24"}, std::pair{&b(), "10.98.1.2/24"}}) {
      ASSERT_TRUE(ns->ip({"addr", "add", addr, "dev", "rca0"}));
      ASSERT_TRUE(ns->ip({"link", "set", "rca0", "up"}));
      ASSERT_TRUE(ns->ip({"link", "set", "lo", "up"}));
    }
    key_.fill(7);
    auto cert = test_support::make_self_signed();
    ASSERT_TRUE(a().run_inside([&] {
      qel_test::TestServerOptions o;
      o.bind_address = "0.0.0.0";
      o.wss = false;
      o.quic = false;
      o.cert = cert;
      s1_.emplace(o);
      s2_.emplace(o);
    }));
    // S1 holds A's join with revision 1, while S2 only knows the subscription key, so A can
    // connect to S2 once a pushed server list names it.
    s1_->add_join({kJoin, key_, "rca", "dev-a", push(1, "")});
    s2_->add_subscription_key("rca", "dev-a", key_);

    // B: plain, on both servers, a fixed address and a tunnel port, serving a subnet.
    write_file(dir_.path() / "b.toml",
               "network_code = \"rca\"\ndevice_id = \"dev-b\"\nip = \"" + std::string(kNodeB) +
                   "\"\ntunnel_port = 23333\nno_punch = true\nudp_stun = []\ntcp_stun = []\n"
                   "output = [\"192.168.77.0/24\"]\nserver = [\"" +
                   url_for_b(*s1_) + "\", \"" + url_for_b(*s2_) + "\"]\n");
    ASSERT_TRUE(b().run_inside([&] {
      node_b_.emplace(dir_.path(),
                      std::vector<std::string>{(dir_.path() / "b.toml").string(), "--threads", "2"},
                      std::vector<std::pair<std::string, std::string>>{}, QEL_TEST_NODE_BINARY);
    }));
    // B must be up before qel2 starts, so that the first pings_b() has a peer to answer.
    ASSERT_TRUE(support::eventually([&] {
      return node_b_->out().find("ready ") != std::string::npos;
    })) << node_b_->out()
        << node_b_->err();

    ASSERT_TRUE(a().run_inside([&] {
      proc_.emplace(dir_.path(),
                    std::vector<std::string>{"--addr", "127.0.0.1:0", "--token", kToken});
      // Port 0 lets the kernel pick the API port; if wait_listening fails, port_ stays 0 and the
      // assertion below fails with qel2's output.
      auto port = proc_->wait_listening();
      if (port) port_ = *port;
    }));
    ASSERT_NE(port_, 0) << proc_->out() << proc_->err();
  }

  const support::NetNs& a() const { return namespaces_[0]; }
  const support::NetNs& b() const { return namespaces_[1]; }

  static std::string url_for_b(const qel_test::TestServer& s) {
    // B dials A's veth address, since the servers live in A's namespace.
    return "tcp://10.98.1.1:" + std::to_string(s.tls_tcp_port());
  }
  std::string url_for_a(const qel_test::TestServer& s) const {
    return "tcp://127.0.0.1:" + std::to_string(s.tls_tcp_port());
  }

  // The managed configuration of revision `r`: S1 only, the shared
  // certificate, no public STUN servers, plus `extra`.
  qel_test::ConfigPush push(uint64_t r, const std::string& extra,
                            std::optional<std::string> servers = std::nullopt) const {
    qel_test::ConfigPush p;
    p.revision = r;
    p.toml = "server = [" + servers.value_or("\"" + url_for_a(*s1_) + "\"") + "]\ncert_mode = \"" +
             s1_->cert_mode_text() + "\"\nno_punch = true\nudp_stun = []\ntcp_stun = []\n" + extra;
    p.managed_ip = base::Ipv4(10, 26, 0, 7);
    p.managed_device_name = "node-a";
    return p;
  }
  void send(uint64_t r, const std::string& extra,
            std::optional<std::string> servers = std::nullopt) {
    auto p = push(r, extra, std::move(servers));
    // A result of zero fails the test at once, instead of leaving later waits to time out.
    ASSERT_GE(s1_->push_join(kJoin, p), 1u);
  }

  // Returns a null JSON value on a transport failure or a non-200 status, and a discarded value on
  // an unparsable body (parse runs without exceptions); callers therefore test is_object() before
  // reading fields.
  nlohmann::json call(std::string_view method, std::string target, std::string body = {}) {
    nlohmann::json out;
    a().run_inside([&] {
      std::vector<std::pair<std::string, std::string>> h{
          {"Authorization", std::string("Bearer ") + kToken}};
      if (!body.empty()) h.push_back({"Content-Type", "application/json"});
      auto r = request(port_, method, target, h, body);
      if (r && r->status == 200) out = nlohmann::json::parse(r->body, nullptr, false);
    });
    return out;
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    auto r = call("GET", "/api/instance/logs?file_name=a.toml");
    // Anything other than an object with a `data` array yields no lines, so count_lines reads
    // zero.
    if (r.is_object() && r["data"].is_array())
      for (auto& e : r["data"]) out.push_back(e["message"].get<std::string>());
    return out;
  }
  size_t count_lines(const std::string& part) {
    size_t n = 0;
    // Each log line counts at most once, however often `part` occurs in it.
    for (const auto& l : log_lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  // With `times`, waits for that many matching lines; the server-list step needs two, one for
  // revision 3 and one for revision 4.
  bool logged(const std::string& part, size_t times = 1) {
    return support::eventually([&] { return count_lines(part) >= times; });
  }
  bool in_output(const std::string& part) {
    return support::eventually([&] { return proc_->out().find(part) != std::string::npos; });
  }
  std::string sh_a(std::vector<std::string> argv) {
    std::string out;
    a().exec(std::move(argv), &out);
    return out;
  }
  bool pings_b() {
    // Single-packet pings with a one-second wait, retried until eventually gives up, so a brief
    // gap while a change applies does not fail the check.
    return support::eventually([&] {
      return a().exec({"ping", "-c", "1", "-W", "1", kNodeB}) == 0;
    });
  }

  std::vector<support::NetNs> namespaces_;
  TempDir dir_;
  std::array<uint8_t, 32> key_{};
  std::optional<qel_test::TestServer> s1_, s2_;
  std::optional<Qel2> node_b_;
  std::optional<Qel2> proc_;
  uint16_t port_ = 0;
};

TEST_F(RuntimeChangeApi, PushedChangesApplyWhileTheNodeRuns) {
  auto saved = call("POST", "/api/config",
                    nlohmann::json{{"file_name", "a.toml"},
                                   {"config", "subscription = \"" + s1_->join_link(kJoin) +
                                                  "\"\nnetwork_code = \"local\"\n"}}
                        .dump());
  ASSERT_TRUE(saved.is_object()) << proc_->out();
  ASSERT_EQ(saved["code"], 0) << saved.dump();
  auto started = call("POST", "/api/start", nlohmann::json{{"file_name", "a.toml"}}.dump());
  ASSERT_TRUE(started.is_object()) << proc_->out();
  ASSERT_EQ(started["code"], 0) << started.dump() << proc_->out();
  // The starting state must already reach B before any push, so every later failure belongs to a
  // specific change.
  ASSERT_TRUE(pings_b()) << proc_->out();

  // 1. Policy: B's direct address.
  send(2, "peer_address = [\"udp://10.98.1.2:23333\"]\n");
  EXPECT_TRUE(logged("已应用策略类配置变更")) << proc_->out();
  EXPECT_TRUE(logged("已应用运行期变化（入栈路由")) << proc_->out();
  EXPECT_TRUE(pings_b());

  // 3. Servers: S2 joins, then S1 leaves (the control connection stays on S1's join).
  const std::string both = "\"" + url_for_a(*s1_) + "\", \"" + url_for_a(*s2_) + "\"";
  // Revision 3 keeps S1 and adds S2; the number in the expected output line identifies the new
  // server's task.
  send(3, "", both);
  EXPECT_TRUE(in_output("已为新增服务端创建连接任务: 1 ")) << proc_->out();
  EXPECT_TRUE(support::eventually([&] {
    for (const auto& c : s2_->clients("rca"))
      if (c.ip == base::Ipv4(10, 26, 0, 7) && c.online) return true;
    return false;
  }));
  // Revision 4 drops S1, yet pushes still go through S1's join, whose control connection stays up.
  send(4, "", "\"" + url_for_a(*s2_) + "\"");
  EXPECT_TRUE(in_output("已停止服务端连接任务: 0 ")) << proc_->out();
  EXPECT_TRUE(logged("已应用服务端地址变更", 2));
  EXPECT_TRUE(pings_b());
  const std::string s2_only = "\"" + url_for_a(*s2_) + "\"";

  // 4. MTU, a device name, then no name: the device comes back under the default.
  send(5, "mtu = 1420\n", s2_only);
  EXPECT_TRUE(logged("已应用网络变更")) << proc_->out();
  EXPECT_TRUE(support::eventually([&] {
    return sh_a({"ip", "link"}).find("mtu 1420") != std::string::npos;
  }));
  send(6, "mtu = 1420\ntun_name = \"qelx\"\n", s2_only);
  EXPECT_TRUE(support::eventually([&] {
    return sh_a({"ip", "link", "show", "qelx"}).find("qelx") != std::string::npos;
  })) << sh_a({"ip", "link"});
  EXPECT_TRUE(pings_b());
  // Revision 7 omits tun_name, so the device returns under its default name and qelx must vanish.
  send(7, "mtu = 1420\n", s2_only);
  EXPECT_TRUE(logged("已重启虚拟网卡")) << proc_->out();
  EXPECT_TRUE(support::eventually([&] {
    return sh_a({"ip", "link", "show", "qelx"}).find("does not exist") != std::string::npos;
  }));
  EXPECT_TRUE(pings_b()) << proc_->out();

  // 5. Subnet routes from the servers.
  send(8, "mtu = 1420\nauto_sync_subnet = true\n", s2_only);
  EXPECT_TRUE(support::eventually([&] {
    return sh_a({"ip", "route"}).find("192.168.77.0/24") != std::string::npos;
  })) << sh_a({"ip", "route"})
      << proc_->out();
  EXPECT_TRUE(logged("已应用运行期变化（入栈路由 1 条）")) << proc_->out();
  // Everything pushed so far was applied in place; the rebuild message must not appear before
  // revision 10.
  EXPECT_EQ(count_lines("重建组网实例"), 0u) << "nothing so far needed a new instance";

  // 6. A refused MTU, then a change that needs a new instance.
  send(9, "mtu = 1279\nauto_sync_subnet = true\n", s2_only);
  // 1279 is one below the 1280 floor, so the snapshot is refused as a whole.
  EXPECT_TRUE(logged("应用运行期变化失败: 快照 MTU 1279 低于下限 1280，已拒绝应用"))
      << proc_->out();
  auto p = push(10, "mtu = 1420\nauto_sync_subnet = true\n", s2_only);
  // Changing the managed device name is the change that needs a new instance, and the test expects
  // the rebuild message for it.
  p.managed_device_name = "node-a2";
  ASSERT_GE(s1_->push_join(kJoin, p), 1u);
  EXPECT_TRUE(logged("重建组网实例")) << proc_->out();
  EXPECT_TRUE(pings_b()) << proc_->out();
}

}  // namespace
}  // namespace runtime_change_api_test
