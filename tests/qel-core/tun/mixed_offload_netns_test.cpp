// Two nodes whose devices read and write differently carry one TCP
// connection between them intact: node A with the TUN offloads on and four
// device queues (the kernel hands it super-packets to split, and A's writes
// coalesce segments), node B with the offloads off and one queue. Each node is
// a lab node process in a namespace of its own, with the test relay server
// beside them; the nodes list each other's udp:// address, so the data takes
// the direct path. The connection's two ends are sockets of this test made in
// the two namespaces; each end sends a few MB of a known byte stream while it
// receives the other's.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ipv4.h"
#include "support/eventually.h"
#include "support/netns_topology.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Ipv4;

constexpr uint16_t kServerPort = 29872;
constexpr uint16_t kPeerPort = 29900;
constexpr uint16_t kDataPort = 5201;
const Ipv4 kServerAddr(11, 0, 0, 1);
const Ipv4 kAddrA(11, 0, 0, 2);
const Ipv4 kAddrB(11, 0, 0, 3);
// Bytes each end sends.
constexpr size_t kStreamBytes = size_t(6) << 20;

fs::path program(const char* name) {
  return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

// The byte at `offset` of the stream a side sends: an xorshift sequence
// seeded per side, so a byte out of place, lost or repeated shows.
class Stream {
 public:
  explicit Stream(uint64_t seed) : state_(seed) {}
  void fill(std::span<uint8_t> out) {
    for (auto& b : out) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      b = uint8_t(state_ >> 24);
    }
  }

 private:
  uint64_t state_;
};

// What one end of the connection saw: bytes sent and received, and where the
// received stream first differed from the expected one.
struct EndReport {
  size_t sent = 0;
  size_t received = 0;
  std::optional<size_t> first_mismatch;
  std::string error;
};

// Sends kStreamBytes of `send_seed`'s stream and then ends its direction,
// while it receives until the other end's direction ends, checking it
// against `receive_seed`'s stream.
EndReport run_end(int fd, uint64_t send_seed, uint64_t receive_seed) {
  EndReport report;
  std::thread sender([&] {
    Stream stream(send_seed);
    std::vector<uint8_t> buf(64 * 1024);
    while (report.sent < kStreamBytes) {
      const size_t n = std::min(buf.size(), kStreamBytes - report.sent);
      stream.fill(std::span(buf.data(), n));
      size_t off = 0;
      while (off < n) {
        const ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += size_t(w);
      }
      report.sent += n;
    }
    ::shutdown(fd, SHUT_WR);
  });
  Stream expected(receive_seed);
  std::vector<uint8_t> got(64 * 1024), want(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, got.data(), got.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      report.error = std::string("recv: ") + std::strerror(errno);
      break;
    }
    expected.fill(std::span(want.data(), size_t(n)));
    if (!report.first_mismatch) {
      for (size_t i = 0; i < size_t(n); ++i) {
        if (got[i] != want[i]) {
          report.first_mismatch = report.received + i;
          break;
        }
      }
    }
    report.received += size_t(n);
  }
  sender.join();
  return report;
}

int tcp_socket(int timeout_s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  const timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

sockaddr_in address(Ipv4 ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(ip.value());
  return sa;
}

struct Node {
  std::string name;
  support::Host* host = nullptr;
  fs::path control;
  std::unique_ptr<support::NsProcess> process;
  Ipv4 vip;
  std::string dev;
};

class MixedOffload : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_NETNS();
    for (const char* p : {"qel-test-node", "qel-test-server"}) {
      ASSERT_TRUE(fs::exists(program(p))) << p << " is not built next to the test";
    }
    auto topo = support::Topology::create("mixo");
    ASSERT_TRUE(topo) << topo.error().full();
    topo_.emplace(std::move(*topo));
    auto srv = topo_->add_host("srv", kServerAddr);
    ASSERT_TRUE(srv) << srv.error().full();
    server_ = std::make_unique<support::NsProcess>(
        (*srv)->ns,
        std::vector<std::string>{program("qel-test-server"), "--listen", "0.0.0.0", "--tls",
                                 std::to_string(kServerPort), "--no-wss"},
        dir_.path() / "server.log");
    ASSERT_TRUE(server_->wait_line("ready ")) << server_->output();

    a_.name = "a";
    b_.name = "b";
    ASSERT_NO_FATAL_FAILURE(
        start(a_, kAddrA, kAddrB, {"QEL_TUN_OFFLOAD=1", "QEL_DATAPATH_WORKERS=4"}));
    ASSERT_NO_FATAL_FAILURE(
        start(b_, kAddrB, kAddrA, {"QEL_TUN_OFFLOAD=0", "QEL_DATAPATH_WORKERS=1"}));
    ASSERT_NO_FATAL_FAILURE(ready(a_));
    ASSERT_NO_FATAL_FAILURE(ready(b_));
  }

  void TearDown() override {
    for (auto* n : {&a_, &b_}) {
      if (!n->process) continue;
      if (HasFailure()) std::cerr << "--- node " << n->name << ":\n" << n->process->output();
      EXPECT_EQ(n->process->terminate(), 0) << n->process->output();
      n->process.reset();
    }
    server_.reset();
    topo_.reset();
  }

  void start(Node& n, Ipv4 own, Ipv4 other, std::vector<std::string> env) {
    auto host = topo_->add_host(n.name, own);
    ASSERT_TRUE(host) << host.error().full();
    n.host = *host;
    n.control = dir_.path() / (n.name + ".sock");
    const auto conf = dir_.path() / (n.name + ".toml");
    std::ofstream(conf) << "network_code = \"mixed-offload\"\n"
                        << "server = [\"tcp://" << kServerAddr.to_string() << ":" << kServerPort
                        << "\"]\n"
                        << "device_id = \"node-" << n.name << "\"\n"
                        << "device_name = \"node-" << n.name << "\"\n"
                        << "peer_address = [\"udp://" << other.to_string() << ":" << kPeerPort
                        << "\"]\n"
                        << "tunnel_port = " << kPeerPort << "\n"
                        << "no_punch = true\n";
    // `env` sets the node's own variables: each node reads its device its own way.
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(),
                {program("qel-test-node").string(), conf.string(), "--threads", "2", "--control",
                 n.control.string(), "--probe-interval", "300", "--peer-pass", "500"});
    n.process =
        std::make_unique<support::NsProcess>(n.host->ns, argv, dir_.path() / (n.name + ".log"));
  }

  void ready(Node& n) {
    auto line = n.process->wait_line("ready ");
    ASSERT_TRUE(line) << n.process->output();
    auto ip = support::word_value(*line, "ip");
    auto vip = Ipv4::parse(ip.substr(0, ip.find('/')));
    ASSERT_TRUE(vip) << *line;
    n.vip = *vip;
    n.dev = support::word_value(*line, "dev");
  }

  // Whether `n` holds a direct UDP route to `peer` at its underlay address.
  static bool direct_udp_route(const Node& n, const Node& peer, Ipv4 underlay) {
    const auto answer = support::unix_command(n.control, "routes");
    std::istringstream records(answer.rfind("ok", 0) == 0 ? answer.substr(2) : std::string());
    std::string record;
    while (std::getline(records, record, '|')) {
      if (support::word_value(record, "peer") == peer.vip.to_string() &&
          support::word_value(record, "proto") == "udp" &&
          support::word_value(record, "hops") == "1" &&
          support::word_value(record, "addr").rfind(underlay.to_string() + ":", 0) == 0) {
        return true;
      }
    }
    return false;
  }

  // The device's queue count (its tx queues in sysfs) and whether the
  // kernel lets it take TCP segmentation offload.
  static std::pair<size_t, bool> device_shape(const Node& n) {
    std::string queues, features;
    n.host->ns.exec({"ls", "/sys/class/net/" + n.dev + "/queues"}, &queues);
    n.host->ns.exec({"ethtool", "-k", n.dev}, &features);
    size_t tx = 0;
    std::istringstream in(queues);
    for (std::string q; in >> q;) tx += q.rfind("tx-", 0) == 0 ? 1 : 0;
    return {tx, features.find("tcp-segmentation-offload: on") != std::string::npos};
  }

  support::TempDir dir_{"mixed-offload"};
  std::optional<support::Topology> topo_;
  std::unique_ptr<support::NsProcess> server_;
  Node a_, b_;
};

TEST_F(MixedOffload, TcpStreamsArriveIntactBothWays) {
  EXPECT_EQ(device_shape(a_), (std::pair<size_t, bool>{4, true}));
  EXPECT_EQ(device_shape(b_), (std::pair<size_t, bool>{1, false}));
  ASSERT_TRUE(support::eventually([&] { return direct_udp_route(a_, b_, kAddrB); }, 30s))
      << support::unix_command(a_.control, "routes");
  ASSERT_TRUE(support::eventually([&] { return direct_udp_route(b_, a_, kAddrA); }, 30s))
      << support::unix_command(b_.control, "routes");

  // B listens on its virtual address; A connects to it through the tunnel.
  int listener = -1;
  b_.host->ns.run_inside([&] {
    listener = tcp_socket(30);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto sa = address(b_.vip, kDataPort);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 1) != 0) {
      ::close(listener);
      listener = -1;
    }
  });
  ASSERT_GE(listener, 0) << std::strerror(errno);
  int client = -1;
  a_.host->ns.run_inside([&] { client = tcp_socket(30); });
  ASSERT_GE(client, 0);
  const auto to_b = address(b_.vip, kDataPort);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to_b), sizeof to_b), 0)
      << std::strerror(errno);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0) << std::strerror(errno);
  const timeval tv{30, 0};
  ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(accepted, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  EndReport at_b;
  std::thread b_end([&] { at_b = run_end(accepted, 0xB0B0B0B0B0ull, 0xA1A1A1A1A1ull); });
  EndReport at_a = run_end(client, 0xA1A1A1A1A1ull, 0xB0B0B0B0B0ull);
  b_end.join();
  ::close(client);
  ::close(accepted);
  ::close(listener);

  for (const auto& [side, r] : {std::pair{"A", &at_a}, std::pair{"B", &at_b}}) {
    EXPECT_EQ(r->sent, kStreamBytes) << side;
    EXPECT_EQ(r->received, kStreamBytes) << side << ": " << r->error;
    EXPECT_FALSE(r->first_mismatch)
        << side << " received a wrong byte at offset " << r->first_mismatch.value_or(0);
  }
}

}  // namespace
