// The enhanced tunnel between real nodes: the test relay server and lab
// nodes (qel-test-node) in namespaces of their own on one bridge. B echoes
// every tunnel stream; A's control command sends a stream through the
// tunnel and compares what came back by SHA-256. The QUIC datagrams travel
// as type-17 overlay packets, through the relay or over a direct route.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/netns_topology.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Ipv4;

constexpr uint16_t kServerPort = 29874;
constexpr uint16_t kPeerPort = 29910;
// Packet types passed to the server's "relayed" command: kQuic is the type the tunnel datagrams
// travel as, and kTurn is only checked to stay unchanged while a stream runs.
constexpr uint8_t kTurn = 1;
constexpr uint8_t kQuic = 17;
const Ipv4 kServerAddr(11, 0, 0, 1);

// Helper binaries are looked up in the directory of the running test executable, resolved through
// /proc/self/exe; SetUp fails the test early when either one is missing there.
fs::path program(const char* name) {
  return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

// One lab node: its config values, plus `host` (owned by the topology, not by the node), its
// control socket path (set by start) and its running process.
struct LabNode {
  std::string name;
  Ipv4 underlay;
  std::string vip;
  std::string password;
  support::Host* host = nullptr;
  fs::path control;
  std::unique_ptr<support::NsProcess> process;

  // Fills only the identity fields; SetUp fills `host` and start fills `control` and `process`.
  void set(std::string n, Ipv4 u, std::string v, std::string p) {
    name = std::move(n);
    underlay = u;
    vip = std::move(v);
    password = std::move(p);
  }
};

class QuicOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_NETNS();
    for (const char* p : {"qel-test-node", "qel-test-server"}) {
      ASSERT_TRUE(fs::exists(program(p))) << p << " is not built next to the test";
    }
    // The topology comes from a fallible factory, so it is kept in an optional and emplaced once
    // creation succeeded.
    auto topo = support::Topology::create("qovl");
    ASSERT_TRUE(topo) << topo.error().full();
    topo_.emplace(std::move(*topo));
    auto srv = topo_->add_host("srv", kServerAddr);
    ASSERT_TRUE(srv) << srv.error().full();
    server_control_ = dir_.path() / "server.sock";
    // The server runs in the srv namespace; its control socket is what relayed() later asks for
    // per-type byte counts.
    server_ = std::make_unique<support::NsProcess>(
        (*srv)->ns,
        std::vector<std::string>{program("qel-test-server"), "--listen", "0.0.0.0", "--tls",
                                 std::to_string(kServerPort), "--no-wss", "--control",
                                 server_control_.string()},
        dir_.path() / "server.log");
    // Nodes start only after the server printed "ready ", so their first connection finds it
    // listening.
    ASSERT_TRUE(server_->wait_line("ready ")) << server_->output();
    // A and B share the password, C has another one; this is what the first test's isolation check
    // relies on, since all nodes share one network_code.
    a_.set("a", Ipv4(11, 0, 0, 2), "10.26.0.11", "secret");
    b_.set("b", Ipv4(11, 0, 0, 3), "10.26.0.12", "secret");
    c_.set("c", Ipv4(11, 0, 0, 4), "10.26.0.13", "another secret");
    // Only hosts are created here; each test starts the processes itself, choosing the order and
    // which nodes get a direct peer address.
    for (auto* n : {&a_, &b_, &c_}) {
      auto host = topo_->add_host(n->name, n->underlay);
      ASSERT_TRUE(host) << host.error().full();
      n->host = *host;
    }
  }

  // Nodes are stopped before the server and the topology they live in; each node must exit with 0,
  // and its output is printed first when the test already failed.
  void TearDown() override {
    for (auto* n : {&a_, &b_, &c_}) {
      // Skips nodes the test never started, such as C in the direct-route test.
      if (!n->process) continue;
      if (HasFailure()) std::cerr << "--- node " << n->name << ":\n" << n->process->output();
      EXPECT_EQ(n->process->terminate(), 0) << n->process->output();
      n->process.reset();
    }
    server_.reset();
    topo_.reset();
  }

  // `direct_to`: the node lists that node's udp:// address as a peer.
  void start(LabNode& n, const LabNode* direct_to = nullptr) {
    // Paths depend only on the node name, so starting B again writes over its config and reuses
    // its socket path.
    n.control = dir_.path() / (n.name + ".sock");
    const auto conf = dir_.path() / (n.name + ".toml");
    std::ofstream out(conf);
    // Values are inserted between quotes verbatim, so a vip or password must hold no quote
    // character.
    out << "network_code = \"quic-overlay\"\n"
        << "password = \"" << n.password << "\"\n"
        << "server = [\"tcp://" << kServerAddr.to_string() << ":" << kServerPort << "\"]\n"
        << "device_id = \"node-" << n.name << "\"\n"
        << "device_name = \"node-" << n.name << "\"\n"
        << "ip = \"" << n.vip << "\"\n"
        << "device_mode = \"no\"\n"
        << "tunnel_port = " << kPeerPort << "\n"
        << "no_punch = true\n";
    // The direct-route test gives each node the other's underlay address at kPeerPort.
    if (direct_to) {
      out << "peer_address = [\"udp://" << direct_to->underlay.to_string() << ":" << kPeerPort
          << "\"]\n";
    }
    out.close();
    // Every node serves the echo service, so any node can be the far end of a quic-echo command.
    n.process = std::make_unique<support::NsProcess>(
        n.host->ns,
        std::vector<std::string>{program("qel-test-node"), conf.string(), "--threads", "2",
                                 "--control", n.control.string(), "--serve-quic-echo",
                                 "--probe-interval", "300", "--peer-pass", "500"},
        dir_.path() / (n.name + ".log"));
    ASSERT_TRUE(n.process->wait_line("ready ")) << n.process->output();
  }

  // Returns the node's one-line answer; `size` is passed as written, such as "1K" or "64M".
  std::string echo(const LabNode& from, const LabNode& to, const std::string& size) {
    return support::unix_command(from.control, "quic-echo " + to.vip + " " + size);
  }

  // The server's counts are cumulative, so tests compare values read before and after an exchange;
  // an answer without a "bytes" word fails the check and reads as 0.
  uint64_t relayed(const LabNode& from, const LabNode& to, uint8_t type) const {
    const auto answer = support::unix_command(
        server_control_, "relayed " + from.vip + " " + to.vip + " " + std::to_string(type));
    const auto v = support::word_value(answer, "bytes");
    EXPECT_FALSE(v.empty()) << answer;
    return v.empty() ? 0 : std::stoull(v);
  }

  // The answer must start with "ok ", report exactly `bytes`, and give equal "sent" and "got"
  // values.
  static void expect_echoed(const std::string& answer, uint64_t bytes) {
    ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    EXPECT_EQ(support::word_value(answer, "bytes"), std::to_string(bytes)) << answer;
    EXPECT_EQ(support::word_value(answer, "sent"), support::word_value(answer, "got")) << answer;
  }

  // Declared first, so it is destroyed last, after the processes that write their logs and sockets
  // into it.
  support::TempDir dir_{"quic-overlay"};
  std::optional<support::Topology> topo_;
  fs::path server_control_;
  std::unique_ptr<support::NsProcess> server_;
  LabNode a_, b_, c_;
};

TEST_F(QuicOverlay, StreamsThroughTheRelayOnlyAmongNodesOfOnePassword) {
  // B starts first so it is already serving when A comes up.
  ASSERT_NO_FATAL_FAILURE(start(b_));
  ASSERT_NO_FATAL_FAILURE(start(a_));
  // The server learns both nodes; until then a connect has no route.
  std::string answer;
  // Retried for up to 30 s, because connects fail until the server has learned both nodes.
  ASSERT_TRUE(support::eventually(
      [&] {
        answer = echo(a_, b_, "1K");
        return answer.rfind("ok ", 0) == 0;
      },
      30s))
      << answer;

  // Baselines taken after the warm-up exchange, so only the 64M stream is measured.
  const uint64_t quic_before = relayed(a_, b_, kQuic);
  const uint64_t turn_before = relayed(a_, b_, kTurn);
  answer = echo(a_, b_, "64M");
  expect_echoed(answer, 64ull << 20);
  // 64ull << 20 is 67108864 bytes; the type-17 count from A to B must grow by at least that, since
  // the whole payload crossed the relay in that direction.
  EXPECT_GE(relayed(a_, b_, kQuic) - quic_before, 64ull << 20) << "the stream went as type 17";
  EXPECT_EQ(relayed(a_, b_, kTurn), turn_before) << "nothing else crossed the relay";
  // B's log must name A's virtual address with port 10000 as the connection's remote end.
  EXPECT_NE(b_.process->output().find("QUIC connection: " + a_.vip + ":10000"), std::string::npos)
      << b_.process->output();

  // A node of another password never gets a stream served.
  ASSERT_NO_FATAL_FAILURE(start(c_));
  // Retried for up to 60 s, since C's attempts must end in "connect failed" once it is known to
  // the server.
  ASSERT_TRUE(support::eventually(
      [&] {
        answer = echo(c_, b_, "1K");
        return answer.find("connect failed") != std::string::npos;
      },
      60s))
      << answer;
  // B never logged a connection from C's virtual address.
  EXPECT_EQ(b_.process->output().find("QUIC connection: " + c_.vip), std::string::npos);

  // B restarts: A's next exchange reaches the new instance.
  EXPECT_EQ(b_.process->terminate(), 0) << b_.process->output();
  // The new B instance reuses the same config and socket path written by start.
  ASSERT_NO_FATAL_FAILURE(start(b_));
  // A may still hold a connection to the old instance, so the exchange is retried until one
  // succeeds within 60 s.
  ASSERT_TRUE(support::eventually(
      [&] {
        answer = echo(a_, b_, "1M");
        return answer.rfind("ok ", 0) == 0;
      },
      60s))
      << answer;
  // 1ull << 20 is 1048576 bytes.
  expect_echoed(answer, 1ull << 20);
}

TEST_F(QuicOverlay, StreamsOverADirectRouteLeaveTheRelayOut) {
  ASSERT_NO_FATAL_FAILURE(start(b_, &a_));
  ASSERT_NO_FATAL_FAILURE(start(a_, &b_));
  // The direct route is up once a small exchange leaves no type-17 bytes at
  // the relay.
  std::string answer;
  ASSERT_TRUE(support::eventually(
      [&] {
        // Both directions are summed, since either could still go through the relay.
        const uint64_t before = relayed(a_, b_, kQuic) + relayed(b_, a_, kQuic);
        answer = echo(a_, b_, "64K");
        // The round only counts when the echo succeeded and neither direction added type-17 bytes
        // at the relay.
        return answer.rfind("ok ", 0) == 0 &&
               relayed(a_, b_, kQuic) + relayed(b_, a_, kQuic) == before;
      },
      60s))
      << answer;
  const uint64_t before = relayed(a_, b_, kQuic) + relayed(b_, a_, kQuic);
  answer = echo(a_, b_, "64M");
  expect_echoed(answer, 64ull << 20);
  // The 64M stream and its replies added nothing to the relay's type-17 counts.
  EXPECT_EQ(relayed(a_, b_, kQuic) + relayed(b_, a_, kQuic), before);
}

}  // namespace
