// The live views of the management API on real nodes: qel2 on hA1 behind
// natA's cone mapping and on pub, the relay and STUN programs of the NAT lab
// on the public side. hA1's info view shows what its NAT test found; pub's
// peers view shows the NAT description hA1 sent and their direct route.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.h"
#include "support/nat_lab.h"
#include "support/netns_topology.h"
#include "support/netns_util.h"
#include "support/temp_dir.h"

namespace live_views_test {
namespace {

namespace fs = std::filesystem;
namespace lab = support::nat_lab;
using namespace std::chrono_literals;
using support::LabHost;
using support::NatLab;
using support::NatMode;

// Loopback port for both the qel2 API listener (given as --addr by start_qel2) and http_get. Each
// node runs in its own namespace, so both nodes can use the same port.
constexpr uint16_t kApiPort = 18080;
// Given to each qel2 as --token and sent back by http_get as a Bearer header, so both sides always
// use the same value.
constexpr const char* kToken = "live-views-token-0123456789";

// One GET on 127.0.0.1 inside `ns`, answered by the body ("" on failure).
std::string http_get(const support::NetNs& ns, const std::string& target) {
  // Stays empty on any failure: no socket, no connection, a short write, or an answer without a
  // header/body separator. api_data then fails to parse it and returns none.
  std::string body;
  ns.run_inside([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // A 10 s receive timeout bounds each read, so a node that keeps the connection open cannot
    // hang a polling loop.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kApiPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return;
    }
    // Connection: close makes the server end the stream after one answer; the EOF that follows is
    // what ends the read loop below.
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                            "Authorization: Bearer " +
                            kToken + "\r\n\r\n";
    // A partial write counts as a failure and is not retried.
    if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) {
      ::close(fd);
      return;
    }
    std::string answer;
    char buf[8192];
    // Reads until EOF, an error or the 10 s timeout; on a timeout it keeps whatever arrived before
    // it.
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, size_t(n));
    }
    ::close(fd);
    // Drops the status line and headers by cutting at the first blank line; everything after it is
    // the body.
    if (auto at = answer.find("\r\n\r\n"); at != std::string::npos) body = answer.substr(at + 4);
  });
  return body;
}

// The `data` of a successful API answer, or none.
std::optional<nlohmann::json> api_data(const support::NetNs& ns, const std::string& target) {
  // Parsing runs with no callback and exceptions off, so an empty or broken body gives a discarded
  // value instead of throwing.
  auto j = nlohmann::json::parse(http_get(ns, target), nullptr, false);
  // Only an object whose code is 0 counts as success; a missing code reads as -1 and is rejected.
  // For example, {"code":0,"data":{...}} yields its data, while {"code":401} yields none.
  if (j.is_discarded() || !j.is_object() || j.value("code", -1) != 0) return std::nullopt;
  return j["data"];
}

// Fixture shared by the test: one NAT lab with both routers cone, plus the STUN responder and
// relay running before the test body. Nodes are started per test and kept in nodes_.
class LiveViewsNatLab : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_NAT_LAB();
    auto made = NatLab::create(NatMode::Cone, NatMode::Cone);
    ASSERT_TRUE(made) << made.error().full();
    lab_ = std::move(*made);
    // When NAT inside namespaces cannot be proven, CI fails hard while other machines skip the
    // test.
    if (auto proof = lab_->prove_nat(); !proof) {
      if (support::running_in_ci())
        FAIL() << "NAT does not work in a namespace: " << proof.error().full();
      GTEST_SKIP() << "NAT does not work in a namespace here: " << proof.error().full();
    }
    // The UDP primary address and both TCP addresses are the ones start_qel2 writes into udp_stun
    // and tcp_stun.
    stun_ = std::make_unique<support::NsProcess>(
        lab_->ns(LabHost::Stun),
        std::vector<std::string>{QEL_TEST_STUN_BINARY, "--udp",
                                 std::string(lab::kStunPrimary) + ":3478", "--alternate",
                                 std::string(lab::kStunAlternate) + ":3478", "--tcp",
                                 std::string(lab::kStunPrimary) + ":3478", "--tcp",
                                 std::string(lab::kStunTcpSecond) + ":3478"},
        dir_.path() / "stun.log");
    // The "ready " line shows the STUN program is up before any node starts its NAT test.
    ASSERT_TRUE(stun_->wait_line("ready ")) << stun_->output();
    // The relay serves TLS on 29872, the port named in node.toml's server URL.
    relay_ = std::make_unique<support::NsProcess>(
        lab_->ns(LabHost::Relay),
        std::vector<std::string>{QEL_TEST_SERVER_BINARY, "--listen", "0.0.0.0", "--tls", "29872",
                                 "--no-wss"},
        dir_.path() / "relay.log");
    ASSERT_TRUE(relay_->wait_line("ready ")) << relay_->output();
  }

  // qel2 in `host`'s namespace, in a directory of its own, starting
  // qel_config/node.toml at once.
  void start_qel2(LabHost host) {
    // The host name is used as config name, device id and device name; the test later expects
    // "hA1" back as the node's name.
    const std::string name = support::to_string(host);
    const auto home = dir_.path() / name;
    // qel2 runs with home as its working directory (env -C) and gets the relative path
    // qel_config/node.toml, so the file must sit under home.
    fs::create_directories(home / "qel_config");
    // The temporary stream is flushed and closed at the end of this statement, before the process
    // below starts.
    std::ofstream(home / "qel_config" / "node.toml")
        << "config_name = \"" << name << "\"\n"
        << "network_code = \"live-views\"\n"
        << "server = [\"tcp://" << lab::kRelay << ":29872\"]\n"
        << "device_id = \"" << name << "\"\n"
        << "device_name = \"" << name << "\"\n"
        << "device_mode = \"no\"\n"
        << "udp_stun = [\"" << lab::kStunPrimary << ":3478\"]\n"
        << "tcp_stun = [\"" << lab::kStunPrimary << ":3478\", \"" << lab::kStunTcpSecond
        << ":3478\"]\n";
    // Nothing waits for readiness here; the tests poll the API until it answers.
    nodes_.push_back(std::make_unique<support::NsProcess>(
        lab_->ns(host),
        std::vector<std::string>{"env", "-C", home.string(), QEL2_BINARY, "--addr",
                                 "127.0.0.1:" + std::to_string(kApiPort), "--token", kToken,
                                 "--conf", "qel_config/node.toml"},
        dir_.path() / (name + ".log")));
  }

  std::string logs() const {
    std::string out;
    for (const auto& n : nodes_) out += n->output() + "\n----\n";
    return out;
  }

  // Declared first, so it is destroyed last: the node, relay and STUN processes and the lab go
  // before the directory holding their logs.
  support::TempDir dir_{"liveviews"};
  std::unique_ptr<NatLab> lab_;
  std::unique_ptr<support::NsProcess> stun_;
  std::unique_ptr<support::NsProcess> relay_;
  std::vector<std::unique_ptr<support::NsProcess>> nodes_;
};

TEST_F(LiveViewsNatLab, InfoShowsTheNatAndPeersTheDirectRoute) {
  start_qel2(LabHost::HostA1);
  start_qel2(LabHost::Pub);
  const auto& a1 = lab_->ns(LabHost::HostA1);
  const auto& pub = lab_->ns(LabHost::Pub);
  // file_name names the configuration file that start_qel2 wrote.
  const std::string info = "/api/info?file_name=node.toml";

  std::optional<nlohmann::json> a1_info;
  // Polls every 250 ms for up to 90 s. hA1 must be running with an address, a cone NAT result, at
  // least one public IPv4 and its single server connected.
  ASSERT_TRUE(support::eventually(
      [&] {
        a1_info = api_data(a1, info);
        // The server's task marks it connected just after the start ends.
        return a1_info && (*a1_info)["status"] == "running" && (*a1_info)["ip"].is_string() &&
               (*a1_info)["nat_type"] == "Cone" && !(*a1_info)["public_ipv4s"].empty() &&
               (*a1_info)["server_info"].size() == 1 &&
               (*a1_info)["server_info"][0]["connected"] == true;
      },
      90s, 250ms))
      << http_get(a1, info) << "\n"
      << logs();
  // The only public address hA1 learns must be natA's WAN address.
  EXPECT_EQ((*a1_info)["public_ipv4s"], nlohmann::json::array({lab::kNatAWan}));
  EXPECT_EQ((*a1_info)["name"], "hA1");
  EXPECT_EQ((*a1_info)["config_changed"], false);
  // hA1's virtual address, used to find it among pub's peers.
  const std::string a1_ip = (*a1_info)["ip"];

  // pub learns hA1's NAT description from its punch and then goes direct.
  const std::string peers = "/api/peers?file_name=node.toml";
  nlohmann::json record;
  // Up to 120 s: pub must list hA1 with a NAT description and a route of metric 1.
  ASSERT_TRUE(support::eventually(
      [&] {
        auto list = api_data(pub, peers);
        if (!list) return false;
        for (const auto& p : *list) {
          if (p["ip"] != a1_ip) continue;
          // Keeps the latest hA1 entry even when it does not qualify yet, so the failure message
          // shows how far it got.
          record = p;
          return p["nat_info"].is_object() && p["route"].is_object() && p["route"]["metric"] == 1;
        }
        return false;
      },
      120s, 250ms))
      << record.dump() << "\n"
      << http_get(pub, "/api/routes?file_name=node.toml") << "\n"
      << logs();
  EXPECT_EQ(record["nat_info"]["nat_type"], "Cone");
  EXPECT_EQ(record["nat_info"]["public_ips"], nlohmann::json::array({lab::kNatAWan}));
  EXPECT_EQ(record["online"], true);
  EXPECT_EQ(record["name"], "hA1");
  EXPECT_EQ(record["key_equal"], 2);
  const std::string addr = record["route"]["addr"];
  // rfind(..., 0) == 0 checks that addr starts with "<protocol>://<natA WAN>:", so the direct
  // route goes to natA's public address on any port.
  EXPECT_EQ(addr.rfind(std::string(record["route"]["protocol"]) + "://" + lab::kNatAWan + ":", 0),
            0u)
      << addr;
  // The route list says the same.
  auto routes = api_data(pub, "/api/routes?file_name=node.toml");
  ASSERT_TRUE(routes);
  bool listed = false;
  for (const auto& item : *routes) {
    if (item["ip"] != a1_ip) continue;
    // Any route to hA1 with the same address and metric 1 sets listed; entries for other peers are
    // skipped.
    for (const auto& r : item["routes"]) listed = listed || (r["addr"] == addr && r["metric"] == 1);
  }
  EXPECT_TRUE(listed) << routes->dump();
}

}  // namespace
}  // namespace live_views_test
