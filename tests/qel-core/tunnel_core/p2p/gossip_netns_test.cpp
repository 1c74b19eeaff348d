// Nodes that find each other without any server: three lab nodes with fixed
// virtual addresses, each in a namespace of its own on one bridge, and a STUN
// host. A and C list only B's udp:// address, the underlay path between A
// and C is cut and A and B meet over UDP only. Through B's announcements A learns a route to C over
// B, C's identity and the subnet C routes; the kernel's pings from A to C cross B. Once the path is
// back, the gossip punch (asked through B) gives A and C a direct path and the pings stop crossing
// B. The nodes run with short peer Timings and announce every 300 ms.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns_topology.h"
#include "support/temp_dir.h"

// A named namespace: its lab fixture shares names with other lab tests.
namespace gossip_lab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Ipv4;

constexpr uint16_t kPeerPort = 29900;
constexpr uint16_t kStunPort = 3478;
const Ipv4 kStunAddr(11, 0, 0, 10);

const std::vector<std::string> kShortTimings = {
    "--probe-interval", "300", "--route-expiry", "1500", "--idle",     "3000",
    "--peer-pass",      "500", "--punch-pass",   "500",  "--announce", "300"};

fs::path program(const char* name) {
  return fs::read_symlink("/proc/self/exe").parent_path() / name;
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

std::string describe(const std::vector<Record>& rs) {
  std::string out;
  for (const auto& r : rs) {
    out += "\n ";
    for (const auto& [k, v] : r) out += " " + k + "=" + v;
  }
  return out;
}

struct LabNode {
  std::string name;
  Ipv4 underlay;
  Ipv4 vip;
  support::Host* host = nullptr;
  fs::path control;
  std::unique_ptr<support::NsProcess> process;

  std::vector<Record> ask(const std::string& command) const {
    return records(support::unix_command(control, command));
  }
  std::vector<Record> routes_to(Ipv4 peer) const {
    std::vector<Record> out;
    for (auto& r : ask("routes"))
      if (r["peer"] == peer.to_string()) out.push_back(r);
    return out;
  }
};

bool has_route(const std::vector<Record>& routes, const std::string& hops) {
  for (const auto& r : routes)
    if (r.at("hops") == hops) return true;
  return false;
}

class GossipNoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_NETNS();
    if (auto why = support::nft_unavailable()) {
      if (support::running_in_ci()) FAIL() << *why;
      GTEST_SKIP() << *why;
    }
    for (const char* p : {"qel-test-node", "qel-test-stun"})
      ASSERT_TRUE(fs::exists(program(p))) << p << " is not built next to the test";
    auto topo = support::Topology::create("gsp");
    ASSERT_TRUE(topo) << topo.error().full();
    topo_.emplace(std::move(*topo));
    auto stun = topo_->add_host("stun", kStunAddr);
    ASSERT_TRUE(stun) << stun.error().full();
    const std::string stun_at = kStunAddr.to_string() + ":" + std::to_string(kStunPort);
    stun_ = std::make_unique<support::NsProcess>(
        (*stun)->ns,
        std::vector<std::string>{program("qel-test-stun"), "--udp", stun_at, "--tcp", stun_at},
        dir_.path() / "stun.log");
    ASSERT_TRUE(stun_->wait_line("ready ")) << stun_->output();

    for (auto [n, name, last] : {std::tuple{&a_, "a", 2}, {&b_, "b", 3}, {&c_, "c", 4}}) {
      n->name = name;
      n->underlay = Ipv4(11, 0, 0, uint8_t(last));
      n->vip = Ipv4(10, 26, 0, uint8_t(last));
    }
    for (auto* n : {&a_, &b_, &c_}) {
      auto host = topo_->add_host(n->name, n->underlay);
      ASSERT_TRUE(host) << host.error().full();
      n->host = *host;
    }
    // A and C never meet on the underlay until the test says so. A and B
    // meet over UDP only, so B's count of A's UDP datagrams sees everything
    // A sends through B.
    ASSERT_NO_FATAL_FAILURE(cut(true));
    for (auto [chain, rule] : {std::pair{support::NftChain::Input, "ip saddr "},
                               std::pair{support::NftChain::Output, "ip daddr "}}) {
      auto r = support::nft_add_rule(b_.host->ns, chain,
                                     rule + a_.underlay.to_string() + " meta l4proto tcp drop");
      ASSERT_TRUE(r) << r.error().full();
    }
    const std::string b_addr = "udp://" + b_.underlay.to_string() + ":" + std::to_string(kPeerPort);
    ASSERT_NO_FATAL_FAILURE(
        start(a_, "peer_address = [\"" + b_addr + "\"]\nauto_sync_subnet = true\n"));
    ASSERT_NO_FATAL_FAILURE(start(b_, ""));
    ASSERT_NO_FATAL_FAILURE(
        start(c_, "peer_address = [\"" + b_addr + "\"]\noutput = [\"192.168.77.0/24\"]\n"));
    for (auto* n : {&a_, &b_, &c_}) {
      auto line = n->process->wait_line("ready ");
      ASSERT_TRUE(line) << n->process->output();
      EXPECT_NE(line->find("ip=" + n->vip.to_string() + "/24"), std::string::npos) << *line;
    }
  }

  void TearDown() override {
    for (auto* n : {&a_, &b_, &c_}) {
      if (!n->process) continue;
      if (HasFailure()) std::cerr << "--- node " << n->name << ":\n" << n->process->output();
      EXPECT_EQ(n->process->terminate(), 0) << n->process->output();
      n->process.reset();
    }
    stun_.reset();
    topo_.reset();
  }

  void start(LabNode& n, const std::string& extra) {
    n.control = dir_.path() / (n.name + ".sock");
    const auto conf = dir_.path() / (n.name + ".toml");
    const std::string stun = kStunAddr.to_string() + ":" + std::to_string(kStunPort);
    std::ofstream(conf) << "network_code = \"gossip-lab\"\n"
                        << "ip = \"" << n.vip.to_string() << "/24\"\n"
                        << "device_id = \"node-" << n.name << "\"\n"
                        << "device_name = \"node-" << n.name << "\"\n"
                        << "tunnel_port = " << kPeerPort << "\n"
                        << "udp_stun = [\"" << stun << "\"]\n"
                        << "tcp_stun = [\"" << stun << "\"]\n"
                        << extra;
    std::vector<std::string> argv{
        program("qel-test-node"), conf.string(), "--threads", "2", "--control", n.control.string()};
    argv.insert(argv.end(), kShortTimings.begin(), kShortTimings.end());
    n.process =
        std::make_unique<support::NsProcess>(n.host->ns, argv, dir_.path() / (n.name + ".log"));
  }

  // Cuts or restores everything between A and C (both directions, at C).
  void cut(bool on) {
    if (on) {
      auto in = support::nft_add_rule(c_.host->ns, support::NftChain::Input,
                                      "ip saddr " + a_.underlay.to_string() + " counter drop");
      ASSERT_TRUE(in) << in.error().full();
      auto out = support::nft_add_rule(c_.host->ns, support::NftChain::Output,
                                       "ip daddr " + a_.underlay.to_string() + " counter drop");
      ASSERT_TRUE(out) << out.error().full();
      cut_ = {*in, *out};
    } else {
      ASSERT_TRUE(support::nft_delete_rule(c_.host->ns, support::NftChain::Input, cut_.first));
      ASSERT_TRUE(support::nft_delete_rule(c_.host->ns, support::NftChain::Output, cut_.second));
    }
  }

  // Data packets (overlay type Turn, byte 0 = 0x81) B's kernel received from
  // A: none is for B itself, so each is one B relays.
  uint64_t data_from_a_at_b() {
    if (!counter_) {
      auto rule = support::nft_add_rule(b_.host->ns, support::NftChain::Input,
                                        "ip saddr " + a_.underlay.to_string() + " udp dport " +
                                            std::to_string(kPeerPort) + " @th,64,8 0x81 counter");
      EXPECT_TRUE(rule) << rule.error().full();
      if (!rule) return 0;
      counter_ = *rule;
    }
    auto n = support::nft_rule_packets(b_.host->ns, support::NftChain::Input, *counter_);
    EXPECT_TRUE(n) << n.error().full();
    return n ? *n : 0;
  }

  // `count` pings from A to C through the TUN devices, all answered (checked
  // by sequence number; see the direct path test for why).
  bool ping_a_to_c(int count, std::string* out) {
    std::string text;
    a_.host->ns.exec(
        {"ping", "-n", "-c", std::to_string(count), "-i", "0.01", "-w", "20", c_.vip.to_string()},
        &text);
    std::set<int> answered;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("icmp_seq=");
      if (at != std::string::npos && line.find(" bytes from ") != std::string::npos)
        answered.insert(std::atoi(line.c_str() + at + 9));
    }
    std::string missing;
    for (int seq = 1; seq <= count; ++seq)
      if (!answered.contains(seq)) missing += " " + std::to_string(seq);
    *out = text + (missing.empty() ? "" : "unanswered:" + missing + "\n");
    return missing.empty();
  }

  support::TempDir dir_{"gossip"};
  std::optional<support::Topology> topo_;
  std::unique_ptr<support::NsProcess> stun_;
  LabNode a_, b_, c_;
  std::pair<uint64_t, uint64_t> cut_;
  std::optional<uint64_t> counter_;
};

TEST_F(GossipNoServer, NodesLearnEachOtherThroughANeighbourThenPunchADirectPath) {
  // A learns C through B: a route of two hops, C's identity and its subnet.
  std::vector<Record> routes;
  EXPECT_TRUE(support::eventually(
      [&] {
        routes = a_.routes_to(c_.vip);
        return has_route(routes, "2");
      },
      30s))
      << describe(routes);
  EXPECT_TRUE(support::eventually([&] {
    for (auto& id : a_.ask("identities"))
      if (id["peer"] == c_.vip.to_string() && id["name"] == "node-c" &&
          id["subnets"] == "192.168.77.0/24")
        return true;
    return false;
  })) << support::unix_command(a_.control, "identities");
  EXPECT_TRUE(support::eventually([&] {
    for (auto& r : a_.ask("subnets"))
      if (r["net"] == "192.168.77.0/24" && r["via"] == c_.vip.to_string()) return true;
    return false;
  })) << support::unix_command(a_.control, "subnets");
  ASSERT_FALSE(HasFailure());

  // The pings cross B: A has no other way to C. (Counted at B's input,
  // datagrams a receive offload merged count once.)
  const uint64_t via_b = data_from_a_at_b();
  std::string out;
  EXPECT_TRUE(ping_a_to_c(100, &out)) << out;
  EXPECT_GT(data_from_a_at_b(), via_b);

  // The path back: the gossip punch opens a direct path between A and C.
  ASSERT_NO_FATAL_FAILURE(cut(false));
  EXPECT_TRUE(support::eventually(
      [&] {
        routes = a_.routes_to(c_.vip);
        return has_route(routes, "1");
      },
      60s))
      << describe(routes);
  ASSERT_FALSE(HasFailure());
  // Once the new path is measured the pings take it and no longer cross B.
  // (Which path wins follows the measured round trips: on a loaded machine
  // the relayed one may now and then measure better, so a single quiet
  // round is what shows the switch.)
  EXPECT_TRUE(support::eventually(
      [&] {
        const uint64_t before = data_from_a_at_b();
        ping_a_to_c(20, &out);
        return data_from_a_at_b() == before;
      },
      60s, 0ms))
      << describe(a_.routes_to(c_.vip));
  EXPECT_TRUE(ping_a_to_c(100, &out)) << out;
}

}  // namespace gossip_lab
