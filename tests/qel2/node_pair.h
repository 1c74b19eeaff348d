#pragma once
// Two nodes relayed by a test server, each a qel-test-node with a TUN
// device in a namespace of its own (srv 11.0.0.1, a 11.0.0.2, b 11.0.0.3 on
// the topology's bridge), and the services of a test host (qel-test-lan)
// where a test wants them: on a node's namespace or on a LAN behind B
// (192.168.77.0/24, B at .1, the host at .20; B's kernel forwards nothing).
//
// A fixture derives from NodePair and names its topology and the lines every
// node's configuration carries besides the network, server, device id,
// virtual address and password.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/netns_topology.h"
#include "support/netns_util.h"
#include "support/temp_dir.h"

namespace qel2_test {

inline constexpr const char* kA = "10.26.0.10";
inline constexpr const char* kB = "10.26.0.20";
inline constexpr const char* kLanHost = "192.168.77.20";
inline constexpr uint16_t kTcpPort = 9000;
inline constexpr uint16_t kUdpPort = 9001;
// Overlay packet types the server counts (`relayed`): plain data, QUIC.
inline constexpr uint8_t kData = 1;
inline constexpr uint8_t kQuic = 17;

class NodePair : public ::testing::Test {
 protected:
  NodePair(std::string name, std::string common)
      : name_(std::move(name)), common_(std::move(common)) {}

  void SetUp() override {
    QEL_REQUIRE_NETNS();
    auto topo = support::Topology::create(name_);
    ASSERT_TRUE(topo) << topo.error().full();
    topo_.emplace(std::move(*topo));
    for (auto [name, ip] :
         {std::pair{"srv", base::Ipv4(11, 0, 0, 1)}, std::pair{"a", base::Ipv4(11, 0, 0, 2)},
          std::pair{"b", base::Ipv4(11, 0, 0, 3)}}) {
      auto h = topo_->add_host(name, ip);
      ASSERT_TRUE(h) << h.error().full();
    }
    control_ = dir_.path() / "control.sock";
    server_ = std::make_unique<support::NsProcess>(
        topo_->host("srv")->ns,
        std::vector<std::string>{QEL_TEST_SERVER_BINARY, "--listen", "0.0.0.0", "--tls", "29872",
                                 "--control", control_.string()},
        dir_.path() / "server.log");
    ASSERT_TRUE(server_->wait_line("ready ")) << server_->output();
  }

  void TearDown() override {
    for (auto* p : {&node_a_, &node_b_}) {
      if (*p) {
        EXPECT_EQ((*p)->terminate(), 0) << (*p)->output();
      }
    }
    lan_.reset();
    server_.reset();
  }

  // B, then A; both ready. `args` are further qel-test-node options.
  void start_nodes(const std::string& b_extra = "", const std::string& a_extra = "",
                   const std::vector<std::string>& args = {}) {
    node_b_ = start_node(b(), "b", kB, b_extra, args);
    ASSERT_TRUE(node_b_->wait_line("ready ")) << node_b_->output();
    node_a_ = start_node(a(), "a", kA, a_extra, args);
    ASSERT_TRUE(node_a_->wait_line("ready ")) << node_a_->output();
  }

  // The LAN behind B: its namespace, or null (the failure recorded).
  support::NetNs* add_lan() {
    auto lan = topo_->add_namespace("lan");
    if (!lan) {
      ADD_FAILURE() << lan.error().full();
      return nullptr;
    }
    auto linked = support::Topology::link(b(), "lan0", **lan, "eth1");
    if (linked) linked = b().ip({"addr", "add", "192.168.77.1/24", "dev", "lan0"});
    if (linked) linked = (*lan)->ip({"addr", "add", std::string(kLanHost) + "/24", "dev", "eth1"});
    if (!linked) {
      ADD_FAILURE() << linked.error().full();
      return nullptr;
    }
    // B routes nothing itself: what reaches the LAN went through B's node.
    if (b().exec({"sysctl", "-qw", "net.ipv4.ip_forward=0"}) != 0) {
      ADD_FAILURE() << "ip_forward stays on in B";
      return nullptr;
    }
    return *lan;
  }

  // The TCP and UDP echo service at `ip` inside `ns`.
  void start_lan(const support::NetNs& ns, const std::string& ip) {
    lan_ = std::make_unique<support::NsProcess>(
        ns,
        std::vector<std::string>{QEL_TEST_LAN_BINARY, "--tcp", ip + ":" + std::to_string(kTcpPort),
                                 "--udp", ip + ":" + std::to_string(kUdpPort)},
        dir_.path() / "lan.log");
    ASSERT_TRUE(lan_->wait_line("ready")) << lan_->output();
  }

  const support::NetNs& a() { return topo_->host("a")->ns; }
  const support::NetNs& b() { return topo_->host("b")->ns; }

  // A node named `name` (`ip` empty: the server assigns its address).
  std::unique_ptr<support::NsProcess> start_node(const support::NetNs& ns, const std::string& name,
                                                 const std::string& ip, const std::string& extra,
                                                 const std::vector<std::string>& args = {}) {
    const auto conf = dir_.path() / (name + ".toml");
    std::ofstream(conf) << "network_code = \"" << name_
                        << "\"\nserver = [\"tcp://11.0.0.1:29872\"]\n"
                        << "device_id = \"node-" << name << "\"\n"
                        << (ip.empty() ? "" : "ip = \"" + ip + "\"\n") << "password = \"" << name_
                        << "-secret\"\n"
                        << common_ << extra;
    std::vector<std::string> argv{QEL_TEST_NODE_BINARY, conf.string(),
                                  "--threads",          "2",
                                  "--control",          control_of(name).string()};
    argv.insert(argv.end(), node_args_.begin(), node_args_.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<support::NsProcess>(ns, std::move(argv), dir_.path() / (name + ".log"));
  }

  // Whether A's pings reach `ip`: tried until one is answered, since the
  // first packets may meet routes still settling.
  bool a_reaches(const std::string& ip) {
    return support::eventually([&] { return a().exec({"ping", "-c", "1", "-W", "1", ip}) == 0; });
  }

  // The control socket of node `name`.
  std::filesystem::path control_of(const std::string& name) {
    return dir_.path() / (name + ".sock");
  }

  // A route of node `name` to `peer` (a virtual address) with one hop over
  // `proto`, whose address starts with `addr_prefix`.
  bool has_direct_route(const std::string& name, const std::string& peer, const std::string& proto,
                        const std::string& addr_prefix) {
    const auto answer = support::unix_command(control_of(name), "routes");
    if (answer.rfind("ok", 0) != 0) return false;
    for (size_t at = 2; at < answer.size();) {
      auto end = answer.find(" | ", at);
      if (end == std::string::npos) end = answer.size();
      const auto record = answer.substr(at, end - at);
      at = end + 3;
      if (support::word_value(record, "peer") == peer &&
          support::word_value(record, "proto") == proto &&
          support::word_value(record, "hops") == "1" &&
          support::word_value(record, "addr").rfind(addr_prefix, 0) == 0)
        return true;
    }
    return false;
  }

  // Packets of `type` the server relayed from one virtual address to another.
  uint64_t relayed(const char* from, const char* to, uint8_t type) {
    const auto line = support::unix_command(
        control_, std::string("relayed ") + from + " " + to + " " + std::to_string(type));
    const auto v = support::word_value(line, "packets");
    return v.empty() ? 0 : std::stoull(v);
  }

  const std::string name_;
  const std::string common_;
  support::TempDir dir_;
  // Options every node started from now on gets.
  std::vector<std::string> node_args_;
  std::optional<support::Topology> topo_;
  std::filesystem::path control_;
  std::unique_ptr<support::NsProcess> server_, lan_, node_a_, node_b_;
};

}  // namespace qel2_test
