// Dynamic server lists end to end: nodes in the lab's namespaces read their
// server list from a list host (qel-test-lists on pub, HTTPS with a test CA
// and DNS TXT), register with the server it names and follow the list when
// that server goes away. Credentials in the list URL reach no log line.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/nat_lab.h"
#include "support/netns_topology.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace dynamic_lists_test {
namespace {

using support::LabHost;
using support::NatLab;
namespace lab = support::nat_lab;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The nodes also use this address as their DNS resolver, so "lists.test" and the TXT records are
// answered by the list host.
constexpr const char* kListHost = "11.0.0.50";  // pub

// The temporary file sits beside the target, so the rename replaces the target in one step on the
// same filesystem.
void write_file(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".new";
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);  // the list server never reads half a file
}

// SetUp builds the lab, a PKI whose leaf names both lists.test and kListHost, the initial list,
// then two servers and the list host, waiting for each "ready " line before starting the next.
class DynamicServerList : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT here only leaves SetUp, which is why each test body checks
    // IsSkipped and HasFatalFailure first.
    QEL_REQUIRE_NAT_LAB();
    auto made = NatLab::create();
    ASSERT_TRUE(made) << made.error().full();
    lab_ = std::move(*made);
    test_support::CertOptions names;
    names.dns_names = {"lists.test"};
    names.ip_addresses = {kListHost};
    pki_ = test_support::make_test_pki(names);
    std::ofstream(dir_.path() / "ca.pem") << pki_.ca.cert_pem;
    std::ofstream(dir_.path() / "leaf.pem") << pki_.leaf.cert_pem;
    std::ofstream(dir_.path() / "leaf.key") << pki_.leaf.key_pem;
    list_ = dir_.path() / "servers.txt";
    // The initial list names server 1 on the relay, TLS on 29872.
    write_file(list_, std::string("tcp://") + lab::kRelay + ":29872\n");
    // The nodes started below trust the test CA only.
    ca_file_ = std::make_unique<test_support::ScopedEnv>("SSL_CERT_FILE",
                                                         (dir_.path() / "ca.pem").c_str());
    ca_dir_ = std::make_unique<test_support::ScopedEnv>("SSL_CERT_DIR", "/nonexistent");

    server1_ctl_ = dir_.path() / "server1.sock";
    // Server 1 runs TLS only on 29872 and server 2 runs WSS only on 29873, so a node can reach
    // each only through the scheme the list names; the control sockets feed online().
    server1_ = std::make_unique<support::NsProcess>(
        lab_->ns(LabHost::Relay),
        std::vector<std::string>{QEL_TEST_SERVER_BINARY, "--listen", "0.0.0.0", "--tls", "29872",
                                 "--no-wss", "--control", server1_ctl_.string()},
        dir_.path() / "server1.log");
    ASSERT_TRUE(server1_->wait_line("ready ")) << server1_->output();
    server2_ctl_ = dir_.path() / "server2.sock";
    server2_ = std::make_unique<support::NsProcess>(
        lab_->ns(LabHost::Stun),
        std::vector<std::string>{QEL_TEST_SERVER_BINARY, "--listen", "0.0.0.0", "--wss", "29873",
                                 "--no-tls", "--control", server2_ctl_.string()},
        dir_.path() / "server2.log");
    ASSERT_TRUE(server2_->wait_line("ready ")) << server2_->output();
    // Serves the list file over HTTPS on 8443, behind user u:secret, and as DNS records on port 53
    // of the same address.
    lists_ = std::make_unique<support::NsProcess>(
        lab_->ns(LabHost::Pub),
        std::vector<std::string>{QEL_TEST_LISTS_BINARY, "--list", list_.string(), "--https",
                                 std::string(kListHost) + ":8443", "--cert",
                                 (dir_.path() / "leaf.pem").string(), "--key",
                                 (dir_.path() / "leaf.key").string(), "--user", "u:secret", "--dns",
                                 std::string(kListHost) + ":53"},
        dir_.path() / "lists.log");
    ASSERT_TRUE(lists_->wait_line("ready ")) << lists_->output();
  }

  // The dynamic source goes in as the only server entry; --dns-resolver sends name lookups to the
  // list host.
  std::unique_ptr<support::NsProcess> start_node(LabHost host, const std::string& server,
                                                 const std::string& name) {
    const auto conf = dir_.path() / (name + ".toml");
    std::ofstream(conf) << "network_code = \"lists\"\n"
                        << "server = [\"" << server << "\"]\n"
                        << "device_id = \"" << name
                        << "\"\n"
                        // Lab addresses instead of the public STUN servers.
                        << "udp_stun = [\"" << lab::kStunPrimary << ":3478\"]\n"
                        << "tcp_stun = [\"" << lab::kStunPrimary << ":3478\"]\n";
    return std::make_unique<support::NsProcess>(
        lab_->ns(host),
        std::vector<std::string>{QEL_TEST_NODE_BINARY, conf.string(), "--threads", "2",
                                 "--dns-resolver", std::string(kListHost) + ":53"},
        dir_.path() / (name + ".log"));
  }

  // -1 when the status answer has no online word, so checks against 1 or 2 fail instead of passing
  // on a missing answer.
  static int online(const fs::path& control) {
    const auto answer = support::unix_command(control, "status");
    const auto v = support::word_value(answer, "online");
    return v.empty() ? -1 : std::atoi(v.c_str());
  }

  // Declared first, so it is destroyed last, after the processes whose logs and sockets live in
  // it.
  support::TempDir dir_{"dynlist"};
  std::unique_ptr<NatLab> lab_;
  test_support::TestPki pki_;
  fs::path list_;
  std::unique_ptr<test_support::ScopedEnv> ca_file_, ca_dir_;
  fs::path server1_ctl_, server2_ctl_;
  std::unique_ptr<support::NsProcess> server1_, server2_, lists_;
};

TEST_F(DynamicServerList, FollowsTheListOverHttpsAndTxt) {
  if (IsSkipped() || HasFatalFailure()) return;
  // The credentials match the list host's --user, and "secret" is the word the log check at the
  // end looks for.
  const std::string url = std::string("https://u:secret@") + kListHost + ":8443/servers";
  auto a = start_node(LabHost::HostA1, "dynamic://" + url, "a");
  ASSERT_TRUE(a->wait_line("ready ", 30s)) << a->output();
  EXPECT_EQ(online(server1_ctl_), 1);

  // The list now names server 2 (WebSocket), and server 1 goes away.
  write_file(list_, std::string("wss://") + lab::kStunPrimary + ":29873\n");
  // The list is rewritten before server 1 goes away, so the node's next fetch already names server
  // 2.
  server1_.reset();
  EXPECT_TRUE(support::eventually([&] { return online(server2_ctl_) == 1; }, 60s)) << a->output();

  // The same list published in TXT records.
  auto b = start_node(LabHost::HostA2, "dynamic://lists.test", "b");
  ASSERT_TRUE(b->wait_line("ready ", 30s)) << b->output();
  // b resolves lists.test through the list host's DNS and lands on server 2 too, raising its count
  // to 2.
  EXPECT_TRUE(support::eventually([&] { return online(server2_ctl_) == 2; }, 30s));

  // Wrong credentials: the fetch fails with the status, the URL shown plainly.
  auto c = start_node(LabHost::HostB,
                      std::string("dynamic://https://u:wrong@") + kListHost + ":8443/servers", "c");
  // The expected failure line carries the URL without the user:password part.
  const std::string failure = std::string("request https://") + kListHost + ":8443/servers failed";
  EXPECT_TRUE(support::eventually(
      [&] {
        const auto out = c->output();
        return out.find(failure) != std::string::npos &&
               out.find("HTTP status client error (401") != std::string::npos;
      },
      30s))
      << c->output();

  // Stopped, each node writes its instance log too: no password anywhere.
  for (auto* node : {a.get(), b.get(), c.get()}) {
    // Terminated before its output is read, so the instance log written on stop is checked too;
    // neither the good nor the wrong password may appear.
    node->terminate();
    const auto out = node->output();
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_EQ(out.find("wrong"), std::string::npos) << out;
  }
}

using Record = std::map<std::string, std::string>;

// "ok k=v k=v | k=v ..." as records; nothing for an error answer.
std::vector<Record> records(const std::string& answer) {
  std::vector<Record> out;
  if (answer.rfind("ok", 0) != 0) return out;
  std::istringstream in(answer.substr(2));
  Record current;
  for (std::string w; in >> w;) {
    if (w == "|") {
      out.push_back(std::move(current));
      current.clear();
      continue;
    }
    const auto eq = w.find('=');
    if (eq != std::string::npos) current[w.substr(0, eq)] = w.substr(eq + 1);
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// A node reads the peers it probes from a list: B's UDP address first, then
// C's TCP address; when the list fails, the last good list stays in use.
class DynamicPeers : public ::testing::Test {
 protected:
  // vip is the node's virtual address without its prefix length, compared with the peer field of
  // route and identity records.
  struct Node {
    std::unique_ptr<support::NsProcess> process;
    fs::path control;
    std::string vip;
    std::vector<Record> ask(const std::string& command) const {
      return records(support::unix_command(control, command));
    }
  };

  void SetUp() override {
    QEL_REQUIRE_NAT_LAB();
    auto made = NatLab::create();
    ASSERT_TRUE(made) << made.error().full();
    lab_ = std::move(*made);
    list_ = dir_.path() / "peers.txt";
    // The initial list names B: HostA2's address and the tunnel_port B is started with.
    write_file(list_, std::string("udp://") + lab::kHostA2 + ":41000\n");
    server_ = std::make_unique<support::NsProcess>(
        lab_->ns(LabHost::Relay),
        std::vector<std::string>{QEL_TEST_SERVER_BINARY, "--listen", "0.0.0.0", "--tls", "29872",
                                 "--no-wss"},
        dir_.path() / "server.log");
    ASSERT_TRUE(server_->wait_line("ready ")) << server_->output();
    lists_ = std::make_unique<support::NsProcess>(
        lab_->ns(LabHost::Pub),
        std::vector<std::string>{QEL_TEST_LISTS_BINARY, "--list", list_.string(), "--http",
                                 std::string(kListHost) + ":8080"},
        dir_.path() / "lists.log");
    ASSERT_TRUE(lists_->wait_line("ready ")) << lists_->output();
  }

  // no_punch is set for every node, so a direct route can come only from probing the listed
  // addresses; extra adds each node's own keys.
  void start(Node& n, LabHost host, const std::string& name, const std::string& extra) {
    const auto conf = dir_.path() / (name + ".toml");
    std::ofstream(conf) << "network_code = \"peers\"\n"
                        << "server = [\"tcp://" << lab::kRelay << ":29872\"]\n"
                        << "device_id = \"" << name << "\"\n"
                        << "device_name = \"node-" << name << "\"\n"
                        << "udp_stun = [\"" << lab::kStunPrimary << ":3478\"]\n"
                        << "tcp_stun = [\"" << lab::kStunPrimary << ":3478\"]\n"
                        << "no_punch = true\n"
                        << extra;
    n.control = dir_.path() / (name + ".sock");
    n.process = std::make_unique<support::NsProcess>(
        lab_->ns(host),
        std::vector<std::string>{QEL_TEST_NODE_BINARY, conf.string(), "--threads", "2", "--control",
                                 n.control.string(), "--probe-interval", "300", "--route-expiry",
                                 "3000", "--idle", "5000", "--peer-pass", "500", "--peer-refresh",
                                 "1000"},
        dir_.path() / (name + ".log"));
    auto line = n.process->wait_line("ready ", 30s);
    ASSERT_TRUE(line) << n.process->output();
    const auto ip = support::word_value(*line, "ip");
    // The ready line's ip word carries a prefix, e.g. "10.x.y.z/24"; only the part before '/' is
    // kept.
    n.vip = ip.substr(0, ip.find('/'));
  }

  // hops "1" marks a direct route; a relayed route to the same peer does not count.
  bool has_direct_route(const Node& from, const Node& to, const std::string& proto) const {
    for (auto& r : from.ask("routes"))
      if (r["peer"] == to.vip && r["proto"] == proto && r["hops"] == "1") return true;
    return false;
  }

  support::TempDir dir_{"dynpeers"};
  std::unique_ptr<NatLab> lab_;
  fs::path list_;
  std::unique_ptr<support::NsProcess> server_, lists_;
};

TEST_F(DynamicPeers, ProbesWhatTheListNames) {
  if (IsSkipped() || HasFatalFailure()) return;
  // B and C start first on the fixed ports the list entries name, so A finds them listening when
  // it reads the list.
  Node b, c, a;
  ASSERT_NO_FATAL_FAILURE(start(b, LabHost::HostA2, "b", "tunnel_port = 41000\n"));
  ASSERT_NO_FATAL_FAILURE(start(c, LabHost::Pub, "c", "tunnel_port = 41001\n"));
  const std::string source = std::string("dynamic://http://") + kListHost + ":8080/peers";
  ASSERT_NO_FATAL_FAILURE(start(a, LabHost::HostA1, "a", "peer_address = [\"" + source + "\"]\n"));

  // B's UDP address: a direct route and B's identity.
  EXPECT_TRUE(support::eventually([&] { return has_direct_route(a, b, "udp"); }, 30s))
      << a.process->output();
  EXPECT_TRUE(support::eventually(
      [&] {
        for (auto& r : a.ask("identities"))
          if (r["peer"] == b.vip && r["name"] == "node-b") return true;
        return false;
      },
      30s));

  // The list now names C over TCP.
  write_file(list_, std::string("tcp://") + kListHost + ":41001\n");
  EXPECT_TRUE(support::eventually([&] { return has_direct_route(a, c, "tcp"); }, 30s))
      << a.process->output();
  // No UDP route to C, so A probes only what the current list names.
  EXPECT_FALSE(has_direct_route(a, c, "udp"));

  // The list fails: the last good list is probed on, and the failure logged.
  fs::remove(list_);
  EXPECT_TRUE(support::eventually(
      [&] {
        return a.process->output().find("failed to refresh dynamic peer " + source) !=
               std::string::npos;
      },
      30s));
  // C comes back: only the cached entry can lead A to it again.
  const Node old_c = {nullptr, c.control, c.vip};
  c.process.reset();
  EXPECT_TRUE(support::eventually([&] { return !has_direct_route(a, old_c, "tcp"); }, 30s));
  ASSERT_NO_FATAL_FAILURE(start(c, LabHost::Pub, "c", "tunnel_port = 41001\n"));
  EXPECT_TRUE(support::eventually([&] { return has_direct_route(a, c, "tcp"); }, 30s))
      << a.process->output();
}

}  // namespace
}  // namespace dynamic_lists_test
