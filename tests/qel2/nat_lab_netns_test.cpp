// NAT traversal in the lab: two home routers in namespaces, nodes behind
// them, a STUN responder and the relay server on the public side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/protocol/msg_type.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/tunnel_core/p2p/transport/punch_info.h"
#include "support/nat_lab.h"
#include "support/nat_lab_report.h"
#include "support/netns_topology.h"
#include "support/temp_dir.h"

namespace nat_lab_test {
namespace {

using support::LabHost;
using support::NatLab;
using support::NatMode;
namespace lab = support::nat_lab;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string port_of(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }
std::string ip_of(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }

// The node's `nat` answer is what every scenario reads: it must carry each
// field through, empty lists included, and refuse what is not an answer.
TEST(NatLabReport, ReadsBackWhatTheNodeWrites) {
  qel_core::protocol::NatInfo info;
  info.nat_type = qel_core::protocol::NatType::Symmetric;
  info.public_ips = {*base::Ipv4::parse("11.0.0.102")};
  info.public_udp_ports = {40001, 40007};
  info.public_tcp_port = 40100;
  info.public_port_range = 199;
  info.local_ipv4s = {*base::Ipv4::parse("192.168.2.10")};
  info.local_udp_ports = {5000};
  info.local_tcp_port = 5001;
  const auto line = support::nat_report_line(info, 82);
  auto r = support::parse_nat_report(line);
  ASSERT_TRUE(r) << line;
  EXPECT_EQ(r->nat_type, "Symmetric");
  EXPECT_EQ(r->public_ips, std::vector<std::string>{"11.0.0.102"});
  EXPECT_EQ(r->public_udp_ports, (std::vector<uint16_t>{40001, 40007}));
  EXPECT_EQ(r->public_tcp_port, 40100);
  EXPECT_EQ(r->port_range, 199);
  EXPECT_EQ(r->local_ipv4s, std::vector<std::string>{"192.168.2.10"});
  EXPECT_EQ(r->local_udp_ports, std::vector<uint16_t>{5000});
  EXPECT_EQ(r->local_tcp_port, 5001);
  EXPECT_EQ(r->assistants, 82u);

  const auto empty =
      support::parse_nat_report(support::nat_report_line(qel_core::protocol::NatInfo{}, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->nat_type, "Cone");
  EXPECT_TRUE(empty->public_ips.empty());
  EXPECT_TRUE(empty->public_udp_ports.empty());

  const auto none = support::parse_nat_report(support::nat_report_line(std::nullopt, 3));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->nat_type, "-");
  EXPECT_EQ(none->assistants, 3u);

  for (const char* bad :
       {"", "error unknown command", "ok routes", "ok nat_type=Cone public_tcp_port=x",
        "ok nat_type=Cone public_udp_ports=70000"})
    EXPECT_FALSE(support::parse_nat_report(bad)) << bad;
}

// The routers themselves: before any node runs, the lab must translate the way
// each mode promises, else every scenario below would prove nothing.
TEST(NatLabRouters, TranslateAsTheirModePromises) {
  QEL_REQUIRE_NAT_LAB();
  auto made = NatLab::create(NatMode::Cone, NatMode::Symmetric);
  ASSERT_TRUE(made) << made.error().full();
  auto& lab = **made;
  if (auto proof = lab.prove_nat(); !proof) {
    if (support::running_in_ci())
      FAIL() << "NAT does not work in a namespace: " << proof.error().full();
    GTEST_SKIP() << "NAT does not work in a namespace here: " << proof.error().full();
  }

  struct Row {
    NatMode mode;
    bool same_port;  // one public port for every destination
  };
  const Row rows[] = {
      {NatMode::Cone, true}, {NatMode::Symmetric, false}, {NatMode::SymmetricRange, false}};
  const std::vector<int> destinations{7101, 7102, 7103, 7104};
  for (const auto& row : rows) {
    SCOPED_TRACE(support::to_string(row.mode));
    ASSERT_TRUE(lab.set_nat(LabHost::NatB, row.mode));
    const auto counted = lab.forwarded_to(LabHost::NatB, lab::kPub, false);
    const auto seen = lab.observed_sources(LabHost::HostB, destinations);
    EXPECT_EQ(lab.forwarded_to(LabHost::NatB, lab::kPub, false), counted + destinations.size());
    const auto mapped = lab.mapped_ports(LabHost::NatB, lab::kHostB, lab::kPub, false);
    ASSERT_EQ(seen.size(), destinations.size());
    std::set<std::string> ports;
    for (const auto& s : seen) {
      ASSERT_FALSE(s.empty()) << "a datagram from hB was lost";
      EXPECT_EQ(ip_of(s), lab::kNatBWan);
      ports.insert(port_of(s));
      // The router's own table names the port pub saw.
      EXPECT_NE(std::find(mapped.begin(), mapped.end(), std::stoi(port_of(s))), mapped.end()) << s;
      if (row.mode == NatMode::SymmetricRange) {
        const int p = std::stoi(port_of(s));
        EXPECT_GE(p, lab::kRangeFirstPort);
        EXPECT_LE(p, lab::kRangeLastPort);
      }
    }
    if (row.same_port) {
      EXPECT_EQ(ports.size(), 1u);
    } else {
      // Random ports may collide now and then; four destinations sharing one
      // port would mean no per-destination mapping at all.
      EXPECT_GT(ports.size(), 1u);
    }
  }
  // A home router's table is small: a host's flood of new connections stops
  // at the cap (the datagrams beyond it are dropped, not tracked). Now and
  // then two new flows race for one random mapping and the kernel drops the
  // loser, so the table may end a few short of the cap, never above it.
  ASSERT_TRUE(lab.set_nat(LabHost::NatB, NatMode::Symmetric));
  ASSERT_TRUE(lab.send_burst(LabHost::HostB, lab::kPub, 20000, lab::kMaxFlowsPerHost + 100));
  const auto tracked = lab.tracked_flows(LabHost::NatB, lab::kHostB);
  EXPECT_LE(tracked, static_cast<std::size_t>(lab::kMaxFlowsPerHost));
  EXPECT_GE(tracked, static_cast<std::size_t>(lab::kMaxFlowsPerHost - lab::kMaxFlowsPerHost / 64));

  // hA1 and hA2 share natA's public address.
  const auto a1 = lab.observed_sources(LabHost::HostA1, {7201});
  const auto a2 = lab.observed_sources(LabHost::HostA2, {7202});
  EXPECT_EQ(ip_of(a1.at(0)), lab::kNatAWan);
  EXPECT_EQ(ip_of(a2.at(0)), lab::kNatAWan);
}

// One qel-test-node in a lab namespace.
struct LabNode {
  LabHost host;
  std::unique_ptr<support::NsProcess> process;
  fs::path control;
  std::string vip;  // its virtual address, once ready

  std::string command(const std::string& line) const {
    return support::unix_command(control, line);
  }
  std::optional<support::NatReport> nat() const {
    return support::parse_nat_report(command("nat"));
  }
  std::string routes() const { return command("routes"); }
};

// The lab with its public services running: the STUN program on stun, the
// relay server on relay. Nodes are started per scenario.
class NatLabScenario : public ::testing::Test {
 protected:
  // The routers' modes at the start; a scenario may change them later.
  void start_lab(NatMode a, NatMode b) {
    auto made = NatLab::create(a, b);
    ASSERT_TRUE(made) << made.error().full();
    lab_ = std::move(*made);
    if (auto proof = lab_->prove_nat(); !proof) {
      if (support::running_in_ci())
        FAIL() << "NAT does not work in a namespace: " << proof.error().full();
      GTEST_SKIP() << "NAT does not work in a namespace here: " << proof.error().full();
    }
    stun_ = std::make_unique<support::NsProcess>(
        lab_->ns(LabHost::Stun),
        std::vector<std::string>{QEL_TEST_STUN_BINARY, "--udp",
                                 std::string(lab::kStunPrimary) + ":3478", "--alternate",
                                 std::string(lab::kStunAlternate) + ":3478", "--tcp",
                                 std::string(lab::kStunPrimary) + ":3478", "--tcp",
                                 std::string(lab::kStunTcpSecond) + ":3478"},
        dir_.path() / "stun.log");
    ASSERT_TRUE(stun_->wait_line("ready ")) << stun_->output();
    server_control_ = dir_.path() / "server.sock";
    server_ = std::make_unique<support::NsProcess>(
        lab_->ns(LabHost::Relay),
        std::vector<std::string>{QEL_TEST_SERVER_BINARY, "--listen", "0.0.0.0", "--tls", "29872",
                                 "--no-wss", "--control", server_control_.string()},
        dir_.path() / "server.log");
    ASSERT_TRUE(server_->wait_line("ready ")) << server_->output();
  }

  // Starts a node on `host` with the lab's servers and `extra` TOML lines in
  // virtual network `network`; waits until it is registered.
  LabNode& start_node(LabHost host, const std::string& extra = {},
                      const std::string& network = "natlab") {
    const std::string name = support::to_string(host);
    const auto conf = dir_.path() / (name + ".toml");
    std::ofstream(conf) << "network_code = \"" << network << "\"\n"
                        << "server = [\"tcp://" << lab::kRelay << ":29872\"]\n"
                        << "device_id = \"" << name << "\"\n"
                        << "udp_stun = [\"" << lab::kStunPrimary << ":3478\"]\n"
                        << "tcp_stun = [\"" << lab::kStunPrimary << ":3478\", \""
                        << lab::kStunTcpSecond << ":3478\"]\n"
                        << extra;
    auto node = std::make_unique<LabNode>();
    node->host = host;
    node->control = dir_.path() / (name + ".sock");
    node->process = std::make_unique<support::NsProcess>(
        lab_->ns(host),
        std::vector<std::string>{QEL_TEST_NODE_BINARY, conf.string(), "--threads", "2", "--control",
                                 node->control.string(), "--probe-interval", "1000", "--nat-rerun",
                                 "3000", "--nat-tcp-retry", "2000", "--punch-pass", "2000"},
        dir_.path() / (name + ".log"));
    auto ready = node->process->wait_line("ready ");
    EXPECT_TRUE(ready) << node->process->output();
    if (ready) {
      auto ip = support::word_value(*ready, "ip");
      node->vip = ip.substr(0, ip.find('/'));
    }
    nodes_.push_back(std::move(node));
    return *nodes_.back();
  }

  // PunchStart1 and PunchStart2 frames the relay has seen so far.
  long punch_requests() const {
    long n = 0;
    for (const char* type : {"frames 9", "frames 10"}) {
      const auto answer = support::unix_command(server_control_, type);
      if (answer.rfind("ok ", 0) == 0) n += std::atol(answer.c_str() + 3);
    }
    return n;
  }

  // Data packets (type 1) the relay forwarded from `from` to `to`.
  uint64_t relayed(const LabNode& from, const LabNode& to) const {
    const auto answer =
        support::unix_command(server_control_, "relayed " + from.vip + " " + to.vip + " 1");
    const auto v = support::word_value(answer, "packets");
    EXPECT_FALSE(v.empty()) << answer;
    return v.empty() ? 0 : std::stoull(v);
  }

  // Every log, for a failure message.
  std::string logs() const {
    std::string out;
    for (const auto& n : nodes_)
      out += fmt::format("--- {}\n{}\n", support::to_string(n->host), n->process->output());
    return out;
  }

  support::TempDir dir_{"natlab"};
  std::unique_ptr<NatLab> lab_;
  std::unique_ptr<support::NsProcess> stun_;
  std::unique_ptr<support::NsProcess> server_;
  fs::path server_control_;
  std::vector<std::unique_ptr<LabNode>> nodes_;
};

// Figures a scenario prints: how much punching its direct route took.
void print_figures(const std::string& scenario, long punch_requests, uint64_t datagrams,
                   std::chrono::steady_clock::duration took) {
  std::printf("[natlab] %s: %ld punch requests, %llu datagrams to the peer, %.1f s\n",
              scenario.c_str(), punch_requests, static_cast<unsigned long long>(datagrams),
              std::chrono::duration<double>(took).count());
  std::fflush(stdout);
}

// What a node behind each router learns of its NAT: hA1 behind natA's cone
// mapping, hB behind natB's random (symmetric) mapping; then natB turns cone
// and hB's next test says so and closes its assistant sockets.
TEST_F(NatLabScenario, NatTypeAndPublicAddresses) {
  QEL_REQUIRE_NAT_LAB();
  start_lab(NatMode::Cone, NatMode::Symmetric);
  if (IsSkipped() || HasFatalFailure()) return;
  // Two networks: the nodes never punch each other, whose floods would fill
  // the routers' tables and starve the tests measured here.
  auto& a1 = start_node(LabHost::HostA1, {}, "natlab-a");
  auto& b = start_node(LabHost::HostB, {}, "natlab-b");
  ASSERT_FALSE(a1.vip.empty() || b.vip.empty()) << logs();

  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::optional<support::NatReport> ra;
  ASSERT_TRUE(support::eventually(
      [&] {
        ra = a1.nat();
        return ra && ra->nat_type == "Cone" && ra->public_tcp_port != 0 &&
               !ra->public_udp_ports.empty() && ra->public_udp_ports.front() != 0;
      },
      60s))
      << a1.command("nat") << "\n"
      << logs();
  const double a_done = seconds();
  EXPECT_EQ(ra->public_ips, std::vector<std::string>{lab::kNatAWan});
  // The ports learned are the ones natA really gave: its own table says so.
  const auto udp_mapped = lab_->mapped_ports(LabHost::NatA, lab::kHostA1, lab::kStunPrimary, false);
  for (auto port : ra->public_udp_ports)
    EXPECT_NE(std::find(udp_mapped.begin(), udp_mapped.end(), port), udp_mapped.end())
        << "public UDP port " << port << " is no mapping of natA";
  const auto tcp_mapped = lab_->mapped_ports(LabHost::NatA, lab::kHostA1, lab::kStunPrimary, true);
  EXPECT_NE(std::find(tcp_mapped.begin(), tcp_mapped.end(), ra->public_tcp_port), tcp_mapped.end())
      << "public TCP port " << ra->public_tcp_port << " is no mapping of natA";
  EXPECT_EQ(ra->assistants, 0u);

  std::optional<support::NatReport> rb;
  ASSERT_TRUE(support::eventually(
      [&] {
        rb = b.nat();
        return rb && rb->nat_type == "Symmetric" && rb->assistants == 82;
      },
      60s))
      << b.command("nat") << "\n"
      << logs();
  const double b_symmetric = seconds();
  EXPECT_GT(rb->port_range, 0);
  EXPECT_EQ(rb->public_ips, std::vector<std::string>{lab::kNatBWan});

  const int rb_range = rb->port_range;
  ASSERT_TRUE(lab_->set_nat(LabHost::NatB, NatMode::Cone));
  const double b_turned = seconds();
  ASSERT_TRUE(support::eventually(
      [&] {
        rb = b.nat();
        return rb && rb->nat_type == "Cone" && rb->assistants == 0;
      },
      60s))
      << b.command("nat") << "\n"
      << logs();
  EXPECT_EQ(rb->port_range, 0);
  std::printf(
      "[natlab] nat type: hA1 Cone with UDP and TCP ports after %.1f s, hB Symmetric (range %d) "
      "after %.1f s, Cone again %.1f s after natB turned cone\n",
      a_done, rb_range, b_symmetric, seconds() - b_turned);
  std::fflush(stdout);
}

// A direct route (hops 1) of `node` to `peer` over `proto` ("udp"/"tcp")
// whose peer address starts with `ip_prefix`.
bool has_direct_route(const LabNode& node, const LabNode& peer, const std::string& proto,
                      const std::string& ip_prefix) {
  const auto answer = node.routes();
  if (answer.rfind("ok", 0) != 0) return false;
  std::size_t at = 2;
  while (at < answer.size()) {
    auto end = answer.find(" | ", at);
    if (end == std::string::npos) end = answer.size();
    const auto record = answer.substr(at, end - at);
    at = end + 3;
    if (support::word_value(record, "peer") == peer.vip &&
        support::word_value(record, "proto") == proto &&
        support::word_value(record, "hops") == "1" &&
        support::word_value(record, "addr").rfind(ip_prefix, 0) == 0)
      return true;
  }
  return false;
}

struct PunchCase {
  const char* name;
  NatMode a;
  NatMode b;
  // Punch requests (PunchStart1/2 through the relay) within which the direct
  // route must stand.
  long punch_bound;
};

void PrintTo(const PunchCase& c, std::ostream* os) { *os << c.name; }

class NatLabPunch : public NatLabScenario, public ::testing::WithParamInterface<PunchCase> {};

// hA1 behind natA and hB behind natB find a direct UDP route to each other,
// each through the other's router.
TEST_P(NatLabPunch, DirectUdpRouteThroughBothRouters) {
  QEL_REQUIRE_NAT_LAB();
  const auto& c = GetParam();
  start_lab(c.a, c.b);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& a1 = start_node(LabHost::HostA1);
  auto& b = start_node(LabHost::HostB);
  ASSERT_FALSE(a1.vip.empty() || b.vip.empty()) << logs();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(support::eventually(
      [&] {
        return has_direct_route(a1, b, "udp", lab::kNatBWan) &&
               has_direct_route(b, a1, "udp", lab::kNatAWan);
      },
      120s))
      << a1.routes() << "\n"
      << b.routes() << "\n"
      << logs();
  const auto took = std::chrono::steady_clock::now() - start;
  const long punches = punch_requests();
  const auto datagrams = lab_->forwarded_to(LabHost::NatA, lab::kNatBWan, false) +
                         lab_->forwarded_to(LabHost::NatB, lab::kNatAWan, false);
  print_figures(c.name, punches, datagrams, took);
  EXPECT_GE(punches, 1);
  EXPECT_LE(punches, c.punch_bound);
}

INSTANTIATE_TEST_SUITE_P(NatLabModes, NatLabPunch,
                         ::testing::Values(PunchCase{"cone-cone", NatMode::Cone, NatMode::Cone, 8},
                                           PunchCase{"cone-symmetric", NatMode::Cone,
                                                     NatMode::SymmetricRange, 24}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// Two hosts behind one router reach each other over their LAN, never
// through the router's public address.
TEST_F(NatLabScenario, SameLanGoesDirectOverTheLan) {
  QEL_REQUIRE_NAT_LAB();
  start_lab(NatMode::Cone, NatMode::Cone);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& a1 = start_node(LabHost::HostA1);
  auto& a2 = start_node(LabHost::HostA2);
  ASSERT_FALSE(a1.vip.empty() || a2.vip.empty()) << logs();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(support::eventually(
      [&] {
        return has_direct_route(a1, a2, "udp", lab::kHostA2) &&
               has_direct_route(a2, a1, "udp", lab::kHostA1);
      },
      120s))
      << a1.routes() << "\n"
      << a2.routes() << "\n"
      << logs();
  print_figures("same-lan", punch_requests(), 0, std::chrono::steady_clock::now() - start);
}

// Two random (symmetric) mappings leave nothing to aim at: after several
// punch rounds there is still no direct route, and traffic goes on through
// the relay.
TEST_F(NatLabScenario, SymmetricToSymmetricStaysOnTheRelay) {
  QEL_REQUIRE_NAT_LAB();
  start_lab(NatMode::Symmetric, NatMode::Symmetric);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& a1 = start_node(LabHost::HostA1);
  auto& b = start_node(LabHost::HostB);
  ASSERT_FALSE(a1.vip.empty() || b.vip.empty()) << logs();
  // Both must know they sit behind symmetric NATs, else the punches prove
  // nothing about the scan.
  for (auto* n : {&a1, &b})
    ASSERT_TRUE(support::eventually(
        [&] {
          auto r = n->nat();
          return r && r->nat_type == "Symmetric";
        },
        60s))
        << n->command("nat");
  const auto start = std::chrono::steady_clock::now();
  // Two punch rounds from each side (PunchStart1 and PunchStart2 each).
  ASSERT_TRUE(support::eventually([&] { return punch_requests() >= 8; }, 120s))
      << punch_requests() << "\n"
      << logs();
  EXPECT_FALSE(has_direct_route(a1, b, "udp", "11.")) << a1.routes();
  EXPECT_FALSE(has_direct_route(b, a1, "udp", "11.")) << b.routes();
  const auto relayed_before = relayed(a1, b);
  EXPECT_TRUE(support::eventually([&] {
    return lab_->ns(LabHost::HostA1).exec({"ping", "-c", "1", "-W", "1", b.vip}) == 0;
  })) << logs();
  EXPECT_GT(relayed(a1, b), relayed_before);
  print_figures("symmetric-symmetric (relay)", punch_requests(),
                lab_->forwarded_to(LabHost::NatA, lab::kNatBWan, false) +
                    lab_->forwarded_to(LabHost::NatB, lab::kNatAWan, false),
                std::chrono::steady_clock::now() - start);
}

// A TCP listener of the test inside a namespace, for the first connection
// a node's punch makes.
class FirstConnection {
 public:
  FirstConnection(const support::NetNs& ns, const std::string& ip, int port) {
    ns.run_inside([&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
  }
  ~FirstConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The first length-framed frame of the first connection (bounded wait);
  // the peer's address goes to `from`.
  std::optional<std::vector<uint8_t>> first_frame(std::string& from) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return std::nullopt;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    from = ip;
    timeval limit{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto read_all = [c](uint8_t* out, size_t n) {
      while (n > 0) {
        const ssize_t got = ::read(c, out, n);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
      }
      return true;
    };
    uint8_t head[4];
    std::optional<std::vector<uint8_t>> frame;
    if (read_all(head, 4)) {
      const uint32_t n = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) |
                         (uint32_t(head[2]) << 8) | head[3];
      std::vector<uint8_t> body(n);
      if (n <= 65536 && read_all(body.data(), n)) frame = std::move(body);
    }
    ::close(c);
    return frame;
  }

 private:
  int fd_ = -1;
};

// hA1 may punch only over IPv4 TCP. Its first TCP connection to pub's node
// is turned to a listener of the test: the first frame must open with the
// network's key to a PunchReq from hA1 to pub carrying the network code's
// proof. Lifting that detour, the next punch makes a direct TCP route at
// pub's node (only a proven PunchReq does), and none over UDP.
TEST_F(NatLabScenario, TcpOnlyRuleReachesPubOverTcp) {
  QEL_REQUIRE_NAT_LAB();
  start_lab(NatMode::Cone, NatMode::Cone);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string secret = "password = \"natlab-secret\"\n";
  auto& pub = start_node(LabHost::Pub, secret);
  ASSERT_FALSE(pub.vip.empty()) << logs();
  std::optional<support::NatReport> rp;
  ASSERT_TRUE(support::eventually(
      [&] {
        rp = pub.nat();
        return rp && rp->local_tcp_port != 0;
      },
      60s))
      << pub.command("nat");
  constexpr int kDetourPort = 39999;
  FirstConnection detour(lab_->ns(LabHost::Pub), lab::kPub, kDetourPort);
  ASSERT_TRUE(detour.ok());
  ASSERT_TRUE(lab_->nft(LabHost::Pub, fmt::format(R"(table ip natlab_detour {{
  chain prerouting {{
    type nat hook prerouting priority dstnat; policy accept;
    ip saddr {} tcp dport {} redirect to :{}
  }}
}}
)",
                                                  lab::kNatAWan, rp->local_tcp_port, kDetourPort)));

  auto& a1 = start_node(LabHost::HostA1, secret + "punch_model = [\"0.0.0.0/0,ipv4tcp\"]\n");
  ASSERT_FALSE(a1.vip.empty()) << logs();
  const auto start = std::chrono::steady_clock::now();
  std::string from;
  auto frame = detour.first_frame(from);
  ASSERT_TRUE(frame) << "no framed TCP connection from hA1\n" << logs();
  EXPECT_EQ(from, lab::kNatAWan);
  base::TransmissionBuffer buffer = base::TransmissionBuffer::for_overwrite(frame->size(), 0, 0);
  std::copy(frame->begin(), frame->end(), buffer.storage().begin());
  ASSERT_TRUE(buffer.set_len(frame->size()));
  auto packet = qel_core::protocol::NetPacket::create(std::move(buffer));
  ASSERT_TRUE(packet);
  const auto cipher = qel_core::crypto::PacketCipher::from_password("natlab-secret");
  ASSERT_TRUE(qel_core::crypto::PacketCipher::decrypt(&cipher, *packet))
      << "the first frame does not open with the network key";
  auto type = packet->msg_type();
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, qel_core::protocol::MsgType::PunchReq);
  EXPECT_EQ(packet->source().to_string(), a1.vip);
  EXPECT_EQ(packet->destination().to_string(), pub.vip);
  const auto hash = qel_core::tunnel_core::p2p::transport::network_code_hash("natlab");
  const auto payload = packet->payload();
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), hash.begin(), hash.end()))
      << "the PunchReq does not carry the network code's proof";

  std::string out;
  lab_->ns(LabHost::Pub).exec({"nft", "delete", "table", "ip", "natlab_detour"}, &out);
  ASSERT_TRUE(support::eventually(
      [&] {
        return has_direct_route(pub, a1, "tcp", lab::kNatAWan) &&
               has_direct_route(a1, pub, "tcp", lab::kPub);
      },
      120s))
      << a1.routes() << "\n"
      << pub.routes() << "\n"
      << logs();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(has_direct_route(a1, pub, "udp", lab::kPub)) << a1.routes();
  EXPECT_FALSE(has_direct_route(pub, a1, "udp", lab::kNatAWan)) << pub.routes();
  print_figures("tcp-only", punch_requests(), lab_->forwarded_to(LabHost::NatA, lab::kPub, true),
                took);
}

}  // namespace
}  // namespace nat_lab_test
