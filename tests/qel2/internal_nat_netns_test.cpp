// The internal NAT end to end: a test server, node A and node B (each a
// qel-test-node in a namespace of its own), and a host on B's LAN
// (192.168.77.0/24, B's `output`) running qel-test-lan. B's kernel forwards
// nothing (ip_forward 0), so what reaches the LAN host from A went through
// B's NAT: the host sees B's LAN address as its peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel2/node_pair.h"
#include "support/eventually.h"
#include "support/lan_host.h"
#include "support/netns_util.h"
#include "support/tcp_transfer.h"

namespace internal_nat_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::eventually;

using namespace qel2_test;

using support::socket_with_limit;
using Exchange = support::TcpTransfer;

// Connects to the LAN host's TCP service, sends `up` bytes and half-closes,
// then reads the answer line and `down` bytes to the end of the stream.
Exchange tcp_exchange(const std::string& ip, uint64_t up, uint64_t down,
                      std::chrono::seconds limit = 30s) {
  return support::tcp_transfer(ip, kTcpPort, up, down, limit);
}

std::string pattern_hash(uint64_t n) { return support::lan_pattern_hash(n); }

std::string word(const std::string& line, const std::string& key) {
  return support::word_value(line, key);
}

bool udp_echo(int fd, const std::string& ip, size_t size, uint8_t seed) {
  return support::udp_echo(fd, ip, kUdpPort, size, seed);
}

class InternalNat : public NodePair {
 protected:
  InternalNat() : NodePair("inat", "") {}

  void SetUp() override {
    NodePair::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    lan_ns_ = add_lan();
    ASSERT_TRUE(lan_ns_);
  }

  // B serving its LAN, A routing the LAN through B; both ready.
  void start_nodes(const std::string& b_extra = "") {
    node_b_ = start_node(b(), "b", kB, "output = [\"192.168.77.0/24\"]\n" + b_extra);
    ASSERT_TRUE(node_b_->wait_line("ready ")) << node_b_->output();
    node_a_ = start_node(a(), "a", "", "input = [\"192.168.77.0/24,10.26.0.20\"]\n");
    ASSERT_TRUE(node_a_->wait_line("ready ")) << node_a_->output();
    ASSERT_TRUE(eventually([&] {
      std::string out;
      a().exec({"ip", "route", "show", "192.168.77.0/24"}, &out);
      return out.find("192.168.77.0/24") != std::string::npos;
    }));
  }

  support::NetNs* lan_ns_ = nullptr;
};

TEST_F(InternalNat, LanHostServedThroughTheNatWithTcpUdpAndPing) {
  start_lan(*lan_ns_, kLanHost);
  start_nodes();

  ASSERT_TRUE(a_reaches(kLanHost)) << node_b_->output();
  // Three in a row: ping matches every reply's identifier and sequence.
  EXPECT_EQ(a().exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", kLanHost}), 0);

  constexpr uint64_t kBytes = 64ull << 20;
  Exchange x;
  ASSERT_TRUE(a().run_inside([&] { x = tcp_exchange(kLanHost, kBytes, kBytes); }));
  ASSERT_EQ(x.error, "") << node_b_->output();
  EXPECT_EQ(word(x.line, "sha256"), x.sent_hash);
  // Re-opened by B from its LAN address: NAT, not forwarding.
  EXPECT_EQ(word(x.line, "peer").rfind("192.168.77.1:", 0), 0u) << x.line;
  EXPECT_EQ(x.back_bytes, kBytes);
  EXPECT_EQ(x.back_hash, pattern_hash(kBytes));

  // Two source ports, two flows: each gets its own echoes, both ways in
  // fragments.
  ASSERT_TRUE(a().run_inside([&] {
    const int one = socket_with_limit(SOCK_DGRAM, 3s);
    const int two = socket_with_limit(SOCK_DGRAM, 3s);
    EXPECT_TRUE(eventually([&] { return udp_echo(one, kLanHost, 4000, 1); }, 20s, 0ms));
    for (uint8_t i = 0; i < 5; ++i) {
      EXPECT_TRUE(udp_echo(two, kLanHost, 4000, uint8_t(10 + i)));
      EXPECT_TRUE(udp_echo(one, kLanHost, 4000, uint8_t(20 + i)));
    }
    ::close(one);
    ::close(two);
  }));

  // Nobody at .99: the stack's connection ends, and B names both ends.
  Exchange lost;
  ASSERT_TRUE(a().run_inside([&] { lost = tcp_exchange("192.168.77.99", 100, 0); }));
  EXPECT_EQ(lost.line, "");
  EXPECT_TRUE(eventually([&] {
    const auto out = node_b_->output();
    return out.find("stream task Error: ") != std::string::npos &&
           out.find("->192.168.77.99:9000") != std::string::npos;
  })) << node_b_->output();
}

TEST_F(InternalNat, WithoutDeviceTheNodeServesItsOwnAddressFromLoopback) {
  start_lan(b(), "127.0.0.1");
  node_b_ = start_node(b(), "b", kB, "device_mode = \"no\"\n");
  ASSERT_TRUE(node_b_->wait_line("ready ")) << node_b_->output();
  node_a_ = start_node(a(), "a", "", "");
  ASSERT_TRUE(node_a_->wait_line("ready ")) << node_a_->output();
  const std::string own = "10.26.0.20";

  ASSERT_TRUE(a_reaches(own)) << node_b_->output();
  EXPECT_EQ(a().exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", own}), 0);
  Exchange x;
  ASSERT_TRUE(a().run_inside([&] { x = tcp_exchange(own, 1 << 20, 1 << 20); }));
  ASSERT_EQ(x.error, "") << node_b_->output();
  EXPECT_EQ(word(x.line, "sha256"), x.sent_hash);
  EXPECT_EQ(word(x.line, "peer").rfind("127.0.0.1:", 0), 0u) << x.line;
  EXPECT_EQ(x.back_hash, pattern_hash(1 << 20));
  ASSERT_TRUE(a().run_inside([&] {
    const int fd = socket_with_limit(SOCK_DGRAM, 3s);
    EXPECT_TRUE(eventually([&] { return udp_echo(fd, own, 1000, 3); }, 20s, 0ms));
    ::close(fd);
  }));
}

TEST_F(InternalNat, NoNatLeavesTheLanToTheDevice) {
  start_lan(*lan_ns_, kLanHost);
  start_nodes("no_nat = true\n");
  // B's own LAN address answers through its device (its kernel), the host
  // behind it does not: nothing forwards.
  ASSERT_TRUE(a_reaches("192.168.77.1"));
  EXPECT_NE(a().exec({"ping", "-c", "2", "-W", "1", kLanHost}), 0);
  Exchange x;
  ASSERT_TRUE(a().run_inside([&] { x = tcp_exchange(kLanHost, 100, 0, 3s); }));
  EXPECT_NE(x.error, "");
}

}  // namespace
}  // namespace internal_nat_test
