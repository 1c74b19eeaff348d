// Direct peer paths end to end: the test relay server and two lab nodes with
// TUN devices, each in a namespace of its own on one bridge; each node lists
// the other's udp:// and tcp:// address. The nodes find each other directly,
// learn each other's identity, measure the paths, carry the pings of the
// kernel's own ping through their TUN devices without the relay, fall back to
// the relay while the direct path is cut and return to it when it is back.
// The nodes run with short peer Timings so every step takes a few seconds.

#include <cstdlib>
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

#include "qel_core/tunnel_core/p2p/route_table.h"
#include "support/netns_topology.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Ipv4;
using corvane::endpoint::ConnectProtocol;
using qel_core::tunnel_core::p2p::kUnmeasuredRtt;
using qel_core::tunnel_core::p2p::Route;

constexpr uint16_t kServerPort = 29872;
constexpr uint16_t kPeerPort = 29900;
constexpr uint8_t kTurn = 1;
const Ipv4 kServerAddr(11, 0, 0, 1);
const Ipv4 kAddrA(11, 0, 0, 2);
const Ipv4 kAddrB(11, 0, 0, 3);

// The peer intervals of the lab nodes: a probe round every 300 ms, routes
// unconfirmed for 1.2 s go, silent tunnels are dropped after 2.5 s, the
// configured peer addresses are probed every 500 ms.
const std::vector<std::string> kShortTimings = {
    "--probe-interval", "300", "--route-expiry", "1200", "--idle", "2500", "--peer-pass", "500"};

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

struct LabNode {
  std::string name;
  support::Host* host = nullptr;
  fs::path control;
  std::unique_ptr<support::NsProcess> process;
  Ipv4 vip;  // its virtual address

  std::vector<Record> ask(const std::string& command) const {
    return records(support::unix_command(control, command));
  }
  // Its routes to `peer`.
  std::vector<Record> routes_to(Ipv4 peer) const {
    std::vector<Record> out;
    for (auto& r : ask("routes")) {
      if (r["peer"] == peer.to_string()) out.push_back(r);
    }
    return out;
  }
};

// A direct route of `proto` to the peer's underlay address (any port for
// TCP: the peer's own connection arrives from an ephemeral port).
const Record* direct_route(const std::vector<Record>& routes, const std::string& proto,
                           Ipv4 underlay) {
  for (const auto& r : routes) {
    if (r.at("proto") != proto || r.at("hops") != "1") continue;
    if (r.at("addr").rfind(underlay.to_string() + ":", 0) == 0) return &r;
  }
  return nullptr;
}

// Only the best 3 routes of a peer are probed: those are measured, the rest
// (a node can hold more, e.g. TCP connections of probes that were pending
// together) keep the rtt a peer's Ping gave them and rank below.
constexpr size_t kProbedRoutes = 3;

// Direct routes to the peer over UDP (and TCP when `tcp`), the probed ones measured.
bool has_direct_routes(const std::vector<Record>& routes, Ipv4 underlay, bool tcp) {
  if (!direct_route(routes, "udp", underlay)) return false;
  if (tcp && !direct_route(routes, "tcp", underlay)) return false;
  for (size_t i = 0; i < routes.size() && i < kProbedRoutes; ++i) {
    if (std::stoul(routes[i].at("rtt")) >= kUnmeasuredRtt) return false;
  }
  return true;
}

std::string describe(const std::vector<Record>& rs) {
  std::string out;
  for (const auto& r : rs) {
    out += "\n ";
    for (const auto& [k, v] : r) out += " " + k + "=" + v;
  }
  return out;
}

class P2pDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_NETNS();
    if (auto why = support::nft_unavailable()) {
      if (support::running_in_ci()) FAIL() << *why;
      GTEST_SKIP() << *why;
    }
    for (const char* p : {"qel-test-node", "qel-test-server"}) {
      ASSERT_TRUE(fs::exists(program(p))) << p << " is not built next to the test";
    }
    auto topo = support::Topology::create("p2pd");
    ASSERT_TRUE(topo) << topo.error().full();
    topo_.emplace(std::move(*topo));
    auto srv = topo_->add_host("srv", kServerAddr);
    ASSERT_TRUE(srv) << srv.error().full();
    server_control_ = dir_.path() / "server.sock";
    server_ = std::make_unique<support::NsProcess>(
        (*srv)->ns,
        std::vector<std::string>{program("qel-test-server"), "--listen", "0.0.0.0", "--tls",
                                 std::to_string(kServerPort), "--no-wss", "--control",
                                 server_control_.string()},
        dir_.path() / "server.log");
    ASSERT_TRUE(server_->wait_line("ready ")) << server_->output();

    a_.name = "a";
    b_.name = "b";
    ASSERT_NO_FATAL_FAILURE(start(a_, kAddrA, kAddrB));
    ASSERT_NO_FATAL_FAILURE(start(b_, kAddrB, kAddrA));
    ASSERT_NO_FATAL_FAILURE(ready(a_));
    ASSERT_NO_FATAL_FAILURE(ready(b_));
  }

  void TearDown() override {
    // Nodes first (they leave the server), then the server, then the namespaces.
    for (auto* n : {&a_, &b_}) {
      if (n->process) {
        if (HasFailure()) std::cerr << "--- node " << n->name << ":\n" << n->process->output();
        EXPECT_EQ(n->process->terminate(), 0) << n->process->output();
        n->process.reset();
      }
    }
    server_.reset();
    topo_.reset();
  }

  void start(LabNode& n, Ipv4 own, Ipv4 other) {
    auto host = topo_->add_host(n.name, own);
    ASSERT_TRUE(host) << host.error().full();
    n.host = *host;
    n.control = dir_.path() / (n.name + ".sock");
    const auto conf = dir_.path() / (n.name + ".toml");
    const std::string peer = other.to_string() + ":" + std::to_string(kPeerPort);
    std::ofstream(conf) << "network_code = \"p2p-direct\"\n"
                        << "server = [\"tcp://" << kServerAddr.to_string() << ":" << kServerPort
                        << "\"]\n"
                        << "device_id = \"node-" << n.name << "\"\n"
                        << "device_name = \"node-" << n.name << "\"\n"
                        << "peer_address = [\"udp://" << peer << "\""
                        << (with_tcp_ ? ", \"tcp://" + peer + "\"" : std::string()) << "]\n"
                        << "tunnel_port = " << kPeerPort << "\n"
                        << "no_punch = true\n";
    std::vector<std::string> argv{
        program("qel-test-node"), conf.string(), "--threads", "2", "--control", n.control.string()};
    argv.insert(argv.end(), kShortTimings.begin(), kShortTimings.end());
    n.process =
        std::make_unique<support::NsProcess>(n.host->ns, argv, dir_.path() / (n.name + ".log"));
  }

  void ready(LabNode& n) {
    auto line = n.process->wait_line("ready ");
    ASSERT_TRUE(line) << n.process->output();
    auto ip = support::word_value(*line, "ip");
    auto vip = Ipv4::parse(ip.substr(0, ip.find('/')));
    ASSERT_TRUE(vip) << *line;
    n.vip = *vip;
  }

  uint64_t relayed(const LabNode& from, const LabNode& to, uint8_t type) const {
    const auto answer =
        support::unix_command(server_control_, "relayed " + from.vip.to_string() + " " +
                                                   to.vip.to_string() + " " + std::to_string(type));
    const auto v = support::word_value(answer, "packets");
    EXPECT_FALSE(v.empty()) << answer;
    return v.empty() ? 0 : std::stoull(v);
  }

  // `count` pings from `from` to `to` through the TUN devices; true when
  // echo requests 1 to `count` were all answered. With -w, ping waits for the
  // answers (up to the deadline, sending more while some are outstanding)
  // instead of giving up on the last ones after twice the largest rtt seen,
  // which a loaded machine easily exceeds; so the answers are checked by
  // sequence number, not by ping's loss figure. `out` gets the summary and
  // the unanswered numbers.
  static bool ping(const LabNode& from, const LabNode& to, int count, std::string* out = nullptr) {
    std::string text;
    from.host->ns.exec(
        {"ping", "-n", "-c", std::to_string(count), "-i", "0.01", "-w", "20", to.vip.to_string()},
        &text);
    std::set<int> answered;
    std::string summary;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("icmp_seq=");
      if (at != std::string::npos && line.find(" bytes from ") != std::string::npos) {
        answered.insert(std::atoi(line.c_str() + at + 9));
      } else if (!line.empty()) {
        summary += line + "\n";
      }
    }
    std::string missing;
    for (int seq = 1; seq <= count; ++seq) {
      if (!answered.contains(seq)) missing += " " + std::to_string(seq);
    }
    if (out) *out = summary + (missing.empty() ? "" : "unanswered:" + missing + "\n");
    return missing.empty();
  }

  // Both nodes hold UDP (and TCP, when listed) direct routes to each other,
  // the probed ones measured; A's routes to B as they were then.
  std::vector<Record> await_direct_routes() {
    std::vector<Record> routes_ab;
    for (auto [n, peer, underlay] : {std::tuple{&a_, &b_, kAddrB}, std::tuple{&b_, &a_, kAddrA}}) {
      std::vector<Record> routes;
      EXPECT_TRUE(support::eventually(
          [&] {
            routes = n->routes_to(peer->vip);
            return has_direct_routes(routes, underlay, with_tcp_);
          },
          30s))
          << n->name << ":" << describe(routes);
      if (n == &a_) routes_ab = routes;
    }
    return routes_ab;
  }

  // Cuts or restores everything between A and B (both directions, at B).
  void cut(bool on) {
    if (on) {
      auto in = support::nft_add_rule(b_.host->ns, support::NftChain::Input,
                                      "ip saddr " + kAddrA.to_string() + " drop");
      ASSERT_TRUE(in) << in.error().full();
      auto out = support::nft_add_rule(b_.host->ns, support::NftChain::Output,
                                       "ip daddr " + kAddrA.to_string() + " drop");
      ASSERT_TRUE(out) << out.error().full();
      cut_ = {*in, *out};
    } else {
      ASSERT_TRUE(support::nft_delete_rule(b_.host->ns, support::NftChain::Input, cut_.first));
      ASSERT_TRUE(support::nft_delete_rule(b_.host->ns, support::NftChain::Output, cut_.second));
    }
  }

  support::TempDir dir_{"p2p-direct"};
  std::optional<support::Topology> topo_;
  fs::path server_control_;
  std::unique_ptr<support::NsProcess> server_;
  LabNode a_, b_;
  std::pair<uint64_t, uint64_t> cut_;
  bool with_tcp_ = true;  // the nodes list the peer's tcp:// address too
};

// The nodes list only the peer's udp:// address: one direct route each way,
// always probed.
class P2pDirectUdp : public P2pDirect {
 protected:
  P2pDirectUdp() { with_tcp_ = false; }
};

TEST_F(P2pDirect, UdpAndTcpRoutesWithIdentitiesCarryPingsWithoutTheRelay) {
  std::vector<Record> routes;
  routes = await_direct_routes();
  ASSERT_FALSE(HasFailure());

  // Each knows the other by the identity of its handshake.
  for (auto [n, peer] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    EXPECT_TRUE(support::eventually([&] {
      for (auto& id : n->ask("identities")) {
        if (id["peer"] == peer->vip.to_string() && id["name"] == "node-" + peer->name) return true;
      }
      return false;
    })) << support::unix_command(n->control, "identities");
  }

  // The probed routes are measured, lossless, and ranked by the metric a
  // fresh route of these measurements gets.
  ASSERT_TRUE(direct_route(routes, "udp", kAddrB)) << describe(routes);
  ASSERT_TRUE(direct_route(routes, "tcp", kAddrB)) << describe(routes);
  for (size_t i = 0; i < routes.size() && i < kProbedRoutes; ++i) {
    const auto& r = routes[i];
    const auto rtt = uint32_t(std::stoul(r.at("rtt")));
    const auto loss = uint32_t(std::stoul(r.at("loss")));
    EXPECT_LT(rtt, kUnmeasuredRtt) << describe(routes);
    EXPECT_EQ(loss, 0u) << describe(routes);
    EXPECT_FALSE(r.at("local").empty());
    const auto protocol = r.at("proto") == "udp" ? ConnectProtocol::UDP : ConnectProtocol::TCP;
    EXPECT_EQ(std::stoul(r.at("metric")), Route::compute_metric(protocol, 1, rtt, loss))
        << describe(routes);
  }

  auto traffic_to = [&](const LabNode& n, const LabNode& peer, const char* key) -> uint64_t {
    for (auto& t : n.ask("traffic")) {
      if (t["peer"] == peer.vip.to_string()) return std::stoull(t[key]);
    }
    return 0;
  };
  const uint64_t turn_before = relayed(a_, b_, kTurn);
  const uint64_t tx_before = traffic_to(a_, b_, "tx");
  const uint64_t rx_before = traffic_to(b_, a_, "rx");
  std::string out;
  EXPECT_TRUE(ping(a_, b_, 100, &out)) << out;
  EXPECT_EQ(relayed(a_, b_, kTurn), turn_before);
  // 100 echo requests of 84 bytes each left A for B and were delivered at B.
  // A node counts a batch once it has gone out, which may be after its
  // answer came back: the counts are awaited.
  uint64_t tx = 0, rx = 0;
  const bool counted = support::eventually([&] {
    tx = traffic_to(a_, b_, "tx") - tx_before;
    rx = traffic_to(b_, a_, "rx") - rx_before;
    return tx >= 100u * 84 && rx >= 100u * 84;
  });
  EXPECT_TRUE(counted) << "A sent " << tx << " bytes to B, B received " << rx << " bytes from A";
}

TEST_F(P2pDirectUdp, ProbesLostForOneRoundShowAsLoss) {
  await_direct_routes();
  ASSERT_FALSE(HasFailure());
  // Only A's route probes to B over UDP (overlay byte 0 = 0x80 | Ping): the
  // first one that is dropped lifts the rule again.
  auto rule = support::nft_add_rule(b_.host->ns, support::NftChain::Input,
                                    "ip saddr " + kAddrA.to_string() + " udp dport " +
                                        std::to_string(kPeerPort) + " @th,64,8 0x85 counter drop");
  ASSERT_TRUE(rule) << rule.error().full();
  EXPECT_TRUE(support::eventually([&] {
    auto n = support::nft_rule_packets(b_.host->ns, support::NftChain::Input, *rule);
    return n && *n >= 1;
  }));
  ASSERT_TRUE(support::nft_delete_rule(b_.host->ns, support::NftChain::Input, *rule));

  // The next answered probe reports the loss; the route stays.
  const Record* udp = nullptr;
  std::vector<Record> routes;
  EXPECT_TRUE(support::eventually([&] {
    routes = a_.routes_to(b_.vip);
    udp = direct_route(routes, "udp", kAddrB);
    return udp && std::stoul(udp->at("loss")) > 0;
  })) << describe(routes);
  if (udp) {
    const auto rtt = uint32_t(std::stoul(udp->at("rtt")));
    const auto loss = uint32_t(std::stoul(udp->at("loss")));
    EXPECT_EQ(std::stoul(udp->at("metric")),
              Route::compute_metric(ConnectProtocol::UDP, 1, rtt, loss))
        << describe(routes);
  }
}

TEST_F(P2pDirect, RoutesExpireWhileThePathIsCutPingsTakeTheRelayAndComeBack) {
  await_direct_routes();
  ASSERT_FALSE(HasFailure());

  ASSERT_NO_FATAL_FAILURE(cut(true));
  EXPECT_TRUE(support::eventually([&] { return a_.routes_to(b_.vip).empty(); }))
      << describe(a_.routes_to(b_.vip));
  EXPECT_TRUE(support::eventually([&] { return b_.routes_to(a_.vip).empty(); }))
      << describe(b_.routes_to(a_.vip));

  // Pings go on, through the relay.
  const uint64_t relayed_cut = relayed(a_, b_, kTurn);
  std::string out;
  EXPECT_TRUE(ping(a_, b_, 20, &out)) << out;
  EXPECT_GE(relayed(a_, b_, kTurn), relayed_cut + 20);

  ASSERT_NO_FATAL_FAILURE(cut(false));
  await_direct_routes();
  ASSERT_FALSE(HasFailure());
  const uint64_t relayed_back = relayed(a_, b_, kTurn);
  EXPECT_TRUE(ping(a_, b_, 100, &out)) << out;
  EXPECT_EQ(relayed(a_, b_, kTurn), relayed_back);
}

}  // namespace
