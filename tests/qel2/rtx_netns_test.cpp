// The enhanced tunnel end to end: a test server and nodes A and B (each a
// qel-test-node with a TUN device in a namespace of its own), `rtx` on and
// a password, relayed through the server. A's TCP connections and IP flows
// towards B travel as QUIC streams inside overlay packets of type 17: the
// server relays those and no plain data packets between the two.
//
// A node's stack is attached before it reports ready, so A's first ping
// after that already travels in the tunnel; a test first waits for the
// tunnel to have carried A's traffic, and fails when it went as plain
// data packets instead.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel2/node_pair.h"
#include "support/eventually.h"
#include "support/lan_host.h"
#include "support/tcp_transfer.h"

namespace rtx_test {
namespace {

using namespace std::chrono_literals;
using namespace qel2_test;
using support::eventually;

class Rtx : public NodePair {
 protected:
  Rtx() : NodePair("rtx", "rtx = true\nno_punch = true\n") {}

  // A's traffic to B went in the tunnel (QUIC), none of it as plain data.
  void expect_tunnel_carries_it() {
    EXPECT_TRUE(eventually([&] { return relayed(kA, kB, kQuic) > 0; }))
        << "no QUIC relayed from A to B\n"
        << node_a_->output();
    EXPECT_EQ(relayed(kA, kB, kData), 0u) << "A's traffic to B went as plain data packets";
  }
};

class RtxTcp : public Rtx {};
class RtxIp : public Rtx {};
class RtxNat : public Rtx {};
class RtxTcpLoss : public Rtx {};

TEST_F(RtxTcp, RelayedTransferBothWaysWithAHalfClose) {
  start_nodes();
  start_lan(b(), kB);
  ASSERT_TRUE(a_reaches(kB)) << node_a_->output() << node_b_->output();
  expect_tunnel_carries_it();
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
  ASSERT_TRUE(a_reaches(kB)) << node_a_->output() << node_b_->output();
  expect_tunnel_carries_it();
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
  ASSERT_TRUE(a_reaches("192.168.77.20")) << node_a_->output() << node_b_->output();
  expect_tunnel_carries_it();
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
  ASSERT_TRUE(a_reaches(kB)) << node_b_->output();
  expect_tunnel_carries_it();
  support::TcpTransfer x;
  ASSERT_TRUE(a().run_inside([&] { x = support::tcp_transfer(kB, kTcpPort, 1 << 20, 1 << 20); }));
  ASSERT_EQ(x.error, "") << node_b_->output();
  EXPECT_EQ(support::word_value(x.line, "peer").rfind("127.0.0.1:", 0), 0u) << x.line;
  EXPECT_EQ(x.back_hash, support::lan_pattern_hash(1 << 20));
}

class RtxTap : public Rtx {};

// B runs a TAP device. A's connection to B's service travels in the tunnel
// and is served on B's stack, whose answers from B's kernel come back as
// frames; B's own connection to A's service goes as plain frames, since a
// TAP node never diverts its own. Every byte checked both ways, each
// exchange ending with the client's half-close.
TEST_F(RtxTap, ATunNodeAndATapNodeConnectBothWays) {
  start_nodes("device_mode = \"tap\"\n");
  start_lan(b(), kB);
  support::NsProcess a_service(
      a(),
      {QEL_TEST_LAN_BINARY, "--tcp", std::string(kA) + ":" + std::to_string(kTcpPort), "--udp",
       std::string(kA) + ":" + std::to_string(kUdpPort)},
      dir_.path() / "a-service.log");
  ASSERT_TRUE(a_service.wait_line("ready")) << a_service.output();
  ASSERT_TRUE(a_reaches(kB)) << node_a_->output() << node_b_->output();
  ASSERT_TRUE(eventually([&] { return relayed(kA, kB, kQuic) > 0; })) << node_a_->output();

  // One exchange from `client`'s namespace to `server`, every byte checked.
  constexpr uint64_t kBytes = 8ull << 20;
  auto exchange = [&](const support::NetNs& client, const char* from, const char* server) {
    support::TcpTransfer x;
    ASSERT_TRUE(client.run_inside(
        [&] { x = support::tcp_transfer(server, kTcpPort, kBytes, kBytes, 60s); }));
    ASSERT_EQ(x.error, "") << node_a_->output() << node_b_->output();
    EXPECT_EQ(support::word_value(x.line, "sha256"), x.sent_hash);
    EXPECT_EQ(support::word_value(x.line, "peer").rfind(std::string(from) + ":", 0), 0u) << x.line;
    EXPECT_EQ(x.back_bytes, kBytes);
    EXPECT_EQ(x.back_hash, support::lan_pattern_hash(kBytes));
  };
  const uint64_t plain_before = relayed(kA, kB, kData);
  exchange(a(), kA, kB);
  // A's bytes went in the tunnel; what A sent plain meanwhile is at most
  // answers to B's ARP requests.
  EXPECT_GT(relayed(kA, kB, kQuic), kBytes / 1400);
  EXPECT_LT(relayed(kA, kB, kData) - plain_before, 20u);

  const uint64_t quic_before = relayed(kB, kA, kQuic);
  exchange(b(), kB, kA);
  // B's own connection stayed off the tunnel.
  EXPECT_GT(relayed(kB, kA, kData), kBytes / 1400);
  EXPECT_LT(relayed(kB, kA, kQuic) - quic_before, 20u);
}

// A and B reach each other directly over UDP (A's peer list names B's
// tunnel port) and B's namespace drops 3 % of the UDP it receives: the
// tunnel's connection recovers every loss, the transfer matches both ways
// and the route stays direct.
TEST_F(RtxTcpLoss, DirectUdpRouteCarriesTheTransferDespiteLoss) {
  start_nodes("tunnel_port = 41000\n", "peer_address = [\"udp://11.0.0.3:41000\"]\n");
  start_lan(b(), kB);
  ASSERT_TRUE(eventually(
      [&] {
        return has_direct_route("a", kB, "udp", "11.0.0.3") &&
               has_direct_route("b", kA, "udp", "11.0.0.2");
      },
      30s))
      << support::unix_command(control_of("a"), "routes") << "\n"
      << node_a_->output() << node_b_->output();
  ASSERT_TRUE(a_reaches(kB)) << node_a_->output() << node_b_->output();
  const uint64_t relayed_before = relayed(kA, kB, kQuic);
  // What reaches B's tunnel port directly, by the overlay type in the first
  // byte of the datagram (type | 0x80), counted before the loss.
  auto count_type = [&](uint8_t type) {
    auto rule = support::nft_add_rule(
        b(), support::NftChain::Input,
        fmt::format("ip saddr 11.0.0.2 udp dport 41000 @th,64,8 {:#x} counter", type | 0x80));
    EXPECT_TRUE(rule) << rule.error().full();
    return rule ? *rule : 0;
  };
  const uint64_t direct_quic = count_type(kQuic), direct_data = count_type(kData);
  auto drop = support::nft_add_rule(b(), support::NftChain::Input,
                                    "meta l4proto udp numgen random mod 100 < 3 counter drop");
  ASSERT_TRUE(drop) << drop.error().full();
  constexpr uint64_t kBytes = 64ull << 20;
  support::TcpTransfer x;
  ASSERT_TRUE(
      a().run_inside([&] { x = support::tcp_transfer(kB, kTcpPort, kBytes, kBytes, 60s); }));
  ASSERT_EQ(x.error, "") << node_a_->output() << node_b_->output();
  EXPECT_EQ(support::word_value(x.line, "sha256"), x.sent_hash);
  EXPECT_EQ(x.back_bytes, kBytes);
  EXPECT_EQ(x.back_hash, support::lan_pattern_hash(kBytes));
  const auto dropped = support::nft_rule_packets(b(), support::NftChain::Input, *drop);
  ASSERT_TRUE(dropped) << dropped.error().full();
  EXPECT_GT(*dropped, 0u);
  // The transfer's bytes went straight to B as the tunnel's QUIC (counted
  // in bytes: a batch sent with segmentation offload is one packet here),
  // the relay carried next to nothing, and no plain data went.
  EXPECT_TRUE(has_direct_route("a", kB, "udp", "11.0.0.3"))
      << support::unix_command(control_of("a"), "routes");
  auto packets = [&](uint64_t rule) {
    auto n = support::nft_rule_packets(b(), support::NftChain::Input, rule);
    EXPECT_TRUE(n) << n.error().full();
    return n ? *n : 0;
  };
  const auto quic_bytes = support::nft_rule_bytes(b(), support::NftChain::Input, direct_quic);
  ASSERT_TRUE(quic_bytes) << quic_bytes.error().full();
  EXPECT_GT(*quic_bytes, kBytes);
  EXPECT_EQ(packets(direct_data), 0u);
  EXPECT_LT(relayed(kA, kB, kQuic) - relayed_before, 500u);
  EXPECT_EQ(relayed(kA, kB, kData), 0u);
}

// When B dies in a transfer, and which way the bytes were going then.
struct KillCase {
  const char* name;
  uint64_t up;    // A sends this much first
  uint64_t down;  // then B answers with this much
  bool a_sends;   // B dies while A's bytes flow (else while B's answer does)
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class RtxRestart : public Rtx, public ::testing::WithParamInterface<KillCase> {};

// B dies in the middle of a transfer: A's application sees its connection
// end once A's tunnel connection to B has been silent for its (shortened)
// idle time-out, long before its own socket's limit, whether it was sending
// or only waiting for B's answer. B comes back: the next transfer and a
// ping go through, on a new tunnel connection.
TEST_P(RtxRestart, AKilledPeerEndsTheTransferAndItsReturnServesTheNext) {
  const auto& c = GetParam();
  node_args_ = {"--quic-idle", "2000"};
  start_nodes();
  start_lan(b(), kB);
  ASSERT_TRUE(a_reaches(kB)) << node_a_->output() << node_b_->output();
  expect_tunnel_carries_it();

  const char* from = c.a_sends ? kA : kB;
  const char* to = c.a_sends ? kB : kA;
  const uint64_t before = relayed(from, to, kQuic);
  support::TcpTransfer x;
  std::thread client(
      [&] { a().run_inside([&] { x = support::tcp_transfer(kB, kTcpPort, c.up, c.down, 60s); }); });
  // A few megabytes on their way, then B goes without a word.
  const bool moving = eventually([&] { return relayed(from, to, kQuic) > before + 2000; }, 60s);
  ::kill(node_b_->pid(), SIGKILL);
  client.join();
  ASSERT_TRUE(moving) << node_a_->output();
  EXPECT_TRUE(node_b_->wait_exit());
  node_b_.reset();
  // Cut, not completed, and cut by the tunnel: the socket's own limit
  // (EAGAIN) would mean A's side hung.
  EXPECT_NE(x.error, "") << x.line << " " << x.back_bytes;
  EXPECT_EQ(x.error.find(std::strerror(EAGAIN)), std::string::npos) << x.error;

  node_b_ = start_node(b(), "b", kB, "");
  ASSERT_TRUE(node_b_->wait_line("ready ")) << node_b_->output();
  // The server relays to B again.
  ASSERT_TRUE(eventually([&] {
    return support::unix_command(control_, "status") == "ok online=2";
  })) << support::unix_command(control_, "status");
  constexpr uint64_t kNext = 8ull << 20;
  support::TcpTransfer y;
  ASSERT_TRUE(a().run_inside([&] { y = support::tcp_transfer(kB, kTcpPort, kNext, kNext, 60s); }));
  ASSERT_EQ(y.error, "") << node_a_->output() << node_b_->output();
  EXPECT_EQ(support::word_value(y.line, "sha256"), y.sent_hash);
  EXPECT_EQ(y.back_hash, support::lan_pattern_hash(kNext));
  // The ping flow of before B went ends with its connection; a new one
  // carries the next echo requests.
  EXPECT_TRUE(a_reaches(kB)) << node_a_->output();
}

INSTANTIATE_TEST_SUITE_P(
    Rtx, RtxRestart,
    ::testing::Values(KillCase{"WhileASends", 256ull << 20, 256ull << 20, true},
                      KillCase{"WhileBAnswers", 1ull << 20, 256ull << 20, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rtx_test
