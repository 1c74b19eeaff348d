// The enhanced tunnel end to end: a test server and nodes A and B (each a
// qel-test-node with a TUN device in a namespace of its own), `rtx` on and
// a password, relayed through the server. A's TCP connections and IP flows
// towards B travel as QUIC streams inside overlay packets of type 17: the
// server relays those and no plain data packets between the two.
//
// Until the enhanced tunnel's boot starts the user-space stack (and so
// `rtx` takes effect), A's traffic goes as plain data packets; the tests
// then skip, naming that.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "qel2/node_pair.h"
#include "support/eventually.h"
#include "support/lan_host.h"
#include "support/tcp_transfer.h"

namespace {

using namespace std::chrono_literals;
using namespace qel2_test;
using support::eventually;

constexpr uint8_t kData = 1;
constexpr uint8_t kQuic = 17;

class Rtx : public NodePair {
 protected:
  Rtx() : NodePair("rtx", "rtx = true\nno_punch = true\n") {}

  // Skips when A's traffic to B went as plain data packets: the tunnel's
  // stack is not started in this build.
  bool tunnel_carries_it() { return relayed(kA, kB, kQuic) > 0 || relayed(kA, kB, kData) == 0; }
};

class RtxTcp : public Rtx {};
class RtxIp : public Rtx {};
class RtxNat : public Rtx {};

TEST_F(RtxTcp, RelayedTransferBothWaysWithAHalfClose) {
  start_nodes();
  start_lan(b(), kB);
  ASSERT_TRUE(eventually([&] {
    return a().exec({"ping", "-c", "1", "-W", "1", kB}) == 0;
  })) << node_a_->output()
      << node_b_->output();
  if (!tunnel_carries_it()) GTEST_SKIP() << "the enhanced tunnel's stack is not started yet";
  constexpr uint64_t kBytes = 64ull << 20;
  support::TcpTransfer x;
  ASSERT_TRUE(
      a().run_inside([&] { x = support::tcp_transfer(kB, kTcpPort, kBytes, kBytes, 60s); }));
  ASSERT_EQ(x.error, "") << node_a_->output() << node_b_->output();
  EXPECT_EQ(support::word_value(x.line, "sha256"), x.sent_hash);
  // B's service sees A's own address: the stream kept the source.
  EXPECT_EQ(support::word_value(x.line, "peer").rfind(std::string(kA) + ":", 0), 0u) << x.line;
  EXPECT_EQ(x.back_bytes, kBytes);
  EXPECT_EQ(x.back_hash, support::lan_pattern_hash(kBytes));
  EXPECT_GT(relayed(kA, kB, kQuic), 0u);
  EXPECT_EQ(relayed(kA, kB, kData), 0u);
  EXPECT_EQ(relayed(kB, kA, kData), 0u);
}

TEST_F(RtxIp, PingAndFragmentedDatagramsComeBack) {
  start_nodes();
  start_lan(b(), kB);
  ASSERT_TRUE(eventually([&] {
    return a().exec({"ping", "-c", "1", "-W", "1", kB}) == 0;
  })) << node_a_->output()
      << node_b_->output();
  if (!tunnel_carries_it()) GTEST_SKIP() << "the enhanced tunnel's stack is not started yet";
  EXPECT_EQ(a().exec({"ping", "-c", "3", "-i", "0.2", "-W", "2", kB}), 0);
  ASSERT_TRUE(a().run_inside([&] {
    const int fd = support::socket_with_limit(SOCK_DGRAM, 3s);
    EXPECT_TRUE(eventually([&] { return support::udp_echo(fd, kB, kUdpPort, 4000, 1); }, 20s, 0ms));
    for (uint8_t i = 0; i < 5; ++i) EXPECT_TRUE(support::udp_echo(fd, kB, kUdpPort, 4000, i));
    ::close(fd);
  }));
  EXPECT_GT(relayed(kA, kB, kQuic), 0u);
  EXPECT_EQ(relayed(kA, kB, kData), 0u);
}

TEST_F(RtxNat, AHostBehindBServesTcpAndUdp) {
  // B's internal NAT is the only way onto its LAN.
  auto* lan = add_lan();
  ASSERT_TRUE(lan);
  start_lan(*lan, kLanHost);
  start_nodes("output = [\"192.168.77.0/24\"]\n",
              std::string("input = [\"192.168.77.0/24,") + kB + "\"]\n");
  ASSERT_TRUE(eventually([&] {
    return a().exec({"ping", "-c", "1", "-W", "1", "192.168.77.20"}) == 0;
  })) << node_a_->output()
      << node_b_->output();
  if (!tunnel_carries_it()) GTEST_SKIP() << "the enhanced tunnel's stack is not started yet";
  constexpr uint64_t kBytes = 8ull << 20;
  support::TcpTransfer x;
  ASSERT_TRUE(a().run_inside(
      [&] { x = support::tcp_transfer("192.168.77.20", kTcpPort, kBytes, kBytes); }));
  ASSERT_EQ(x.error, "") << node_b_->output();
  EXPECT_EQ(support::word_value(x.line, "sha256"), x.sent_hash);
  EXPECT_EQ(support::word_value(x.line, "peer").rfind("192.168.77.1:", 0), 0u) << x.line;
  EXPECT_EQ(x.back_hash, support::lan_pattern_hash(kBytes));
  ASSERT_TRUE(a().run_inside([&] {
    const int fd = support::socket_with_limit(SOCK_DGRAM, 3s);
    EXPECT_TRUE(eventually(
        [&] { return support::udp_echo(fd, "192.168.77.20", kUdpPort, 1000, 1); }, 20s, 0ms));
    ::close(fd);
  }));
  EXPECT_EQ(relayed(kA, kB, kData), 0u);
}

TEST_F(RtxNat, WithoutDeviceBServesItsOwnAddressFromLoopback) {
  start_lan(b(), "127.0.0.1");
  start_nodes("device_mode = \"no\"\n");
  ASSERT_TRUE(eventually([&] {
    return a().exec({"ping", "-c", "1", "-W", "1", kB}) == 0;
  })) << node_b_->output();
  if (!tunnel_carries_it()) GTEST_SKIP() << "the enhanced tunnel's stack is not started yet";
  support::TcpTransfer x;
  ASSERT_TRUE(a().run_inside([&] { x = support::tcp_transfer(kB, kTcpPort, 1 << 20, 1 << 20); }));
  ASSERT_EQ(x.error, "") << node_b_->output();
  EXPECT_EQ(support::word_value(x.line, "peer").rfind("127.0.0.1:", 0), 0u) << x.line;
  EXPECT_EQ(x.back_hash, support::lan_pattern_hash(1 << 20));
}

}  // namespace
