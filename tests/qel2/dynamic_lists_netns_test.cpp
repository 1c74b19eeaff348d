// Dynamic server lists end to end: nodes in the lab's namespaces read their
// server list from a list host (qel-test-lists on pub, HTTPS with a test CA
// and DNS TXT), register with the server it names and follow the list when
// that server goes away. Credentials in the list URL reach no log line.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/nat_lab.h"
#include "support/netns_topology.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

using support::LabHost;
using support::NatLab;
namespace lab = support::nat_lab;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kListHost = "11.0.0.50";  // pub

void write_file(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".new";
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);  // the list server never reads half a file
}

class DynamicServerList : public ::testing::Test {
 protected:
  void SetUp() override {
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
    write_file(list_, std::string("tcp://") + lab::kRelay + ":29872\n");
    // The nodes started below trust the test CA only.
    ca_file_ = std::make_unique<test_support::ScopedEnv>("SSL_CERT_FILE",
                                                         (dir_.path() / "ca.pem").c_str());
    ca_dir_ = std::make_unique<test_support::ScopedEnv>("SSL_CERT_DIR", "/nonexistent");

    server1_ctl_ = dir_.path() / "server1.sock";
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

  static int online(const fs::path& control) {
    const auto answer = support::unix_command(control, "status");
    const auto v = support::word_value(answer, "online");
    return v.empty() ? -1 : std::atoi(v.c_str());
  }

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
  const std::string url = std::string("https://u:secret@") + kListHost + ":8443/servers";
  auto a = start_node(LabHost::HostA1, "dynamic://" + url, "a");
  ASSERT_TRUE(a->wait_line("ready ", 30s)) << a->output();
  EXPECT_EQ(online(server1_ctl_), 1);

  // The list now names server 2 (WebSocket), and server 1 goes away.
  write_file(list_, std::string("wss://") + lab::kStunPrimary + ":29873\n");
  server1_.reset();
  EXPECT_TRUE(support::eventually([&] { return online(server2_ctl_) == 1; }, 60s)) << a->output();

  // The same list published in TXT records.
  auto b = start_node(LabHost::HostA2, "dynamic://lists.test", "b");
  ASSERT_TRUE(b->wait_line("ready ", 30s)) << b->output();
  EXPECT_TRUE(support::eventually([&] { return online(server2_ctl_) == 2; }, 30s));

  // Wrong credentials: the fetch fails with the status, the URL shown plainly.
  auto c = start_node(LabHost::HostB,
                      std::string("dynamic://https://u:wrong@") + kListHost + ":8443/servers", "c");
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
    node->terminate();
    const auto out = node->output();
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_EQ(out.find("wrong"), std::string::npos) << out;
  }
}

}  // namespace
