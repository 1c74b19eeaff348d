// Port mappings end to end: a test server, nodes A and B (each a
// qel-test-node in a namespace of its own, relayed by the server) and a host
// on B's LAN (192.168.77.20, which B's kernel does not route to). A maps
// 127.0.0.1:8080 (TCP) and 127.0.0.1:5353 (UDP) to that host's services
// through B, which allows mapping: every client of a mapped port is one
// stream of the enhanced tunnel from A to B, and B connects the host from
// its own LAN address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qel2/node_pair.h"
#include "support/eventually.h"
#include "support/lan_host.h"
#include "support/tcp_transfer.h"

namespace port_mapping_test {
namespace {

using namespace std::chrono_literals;
using namespace qel2_test;
using support::eventually;

constexpr uint16_t kMappedTcp = 8080;
constexpr uint16_t kMappedUdp = 5353;

const std::string kTcpMapping = "tcp://127.0.0.1:8080-10.26.0.20-192.168.77.20:9000";
const std::string kUdpMapping = "udp://127.0.0.1:5353-10.26.0.20-192.168.77.20:9001";
const std::string kMappings = "port_mapping = [\"" + kTcpMapping + "\", \"" + kUdpMapping + "\"]\n";

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One datagram of `size` bytes to the mapped UDP port and its echo, which
// must come back whole and from the mapped address itself; why not, or "".
std::string mapped_echo(int fd, size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size), in(size + 1);
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(seed + i * 13);
  auto to = support::ipv4_sockaddr("127.0.0.1", kMappedUdp);
  if (::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    return std::string("send: ") + std::strerror(errno);
  }
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  const ssize_t n =
      ::recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::string("receive: ") + std::strerror(errno);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
  const auto source = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
  if (source != "127.0.0.1:" + std::to_string(kMappedUdp)) return "answer from " + source;
  if (n != ssize_t(size) || !std::equal(out.begin(), out.end(), in.begin())) {
    return "answer of " + std::to_string(n) + " bytes for " + std::to_string(size);
  }
  return "";
}

// A UDP client socket in the namespace the calling thread is in, bound so
// that its address is known.
int udp_client() {
  const int fd = support::socket_with_limit(SOCK_DGRAM, 3s);
  auto any = support::ipv4_sockaddr("127.0.0.1", 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class PortMapping : public NodePair {
 protected:
  PortMapping() : NodePair("pmap", "no_punch = true\n") {}

  // The LAN host's services, B allowing mapping, A mapping its two ports.
  void start_all(const std::vector<std::string>& args = {}) {
    auto* lan = add_lan();
    ASSERT_TRUE(lan);
    start_lan(*lan, kLanHost);
    start_nodes("allow_mapping = true\n", kMappings, args);
  }

  // B's host sockets towards the LAN host's UDP service: one per UdpPort
  // stream it serves.
  size_t b_udp_relays() {
    std::string out;
    b().exec({"ss", "-Hun", "dst", std::string(kLanHost) + ":" + std::to_string(kUdpPort)}, &out);
    return count_of(out, kLanHost);
  }
};

class PortMappingTcp : public PortMapping {};
class PortMappingUdp : public PortMapping {};
class PortMappingUnregistered : public PortMapping {};

TEST_F(PortMappingTcp, HalfCloseExchangeBothWaysThroughTheMappedPort) {
  start_all();
  EXPECT_NE(node_a_->output().find("Starting TCP port mapping on " + kTcpMapping),
            std::string::npos)
      << node_a_->output();
  EXPECT_NE(node_a_->output().find("Starting UDP port mapping on " + kUdpMapping),
            std::string::npos)
      << node_a_->output();
  constexpr uint64_t kBytes = 64ull << 20;
  support::TcpTransfer x;
  ASSERT_TRUE(a().run_inside(
      [&] { x = support::tcp_transfer("127.0.0.1", kMappedTcp, kBytes, kBytes, 60s); }));
  ASSERT_EQ(x.error, "") << node_a_->output() << node_b_->output();
  EXPECT_EQ(support::word_value(x.line, "sha256"), x.sent_hash) << x.line;
  // B connected the host itself, from its LAN address.
  EXPECT_EQ(support::word_value(x.line, "peer").rfind("192.168.77.1:", 0), 0u) << x.line;
  EXPECT_EQ(x.back_bytes, kBytes);
  EXPECT_EQ(x.back_hash, support::lan_pattern_hash(kBytes));
  EXPECT_GT(relayed(kA, kB, kQuic), 0u);
  EXPECT_EQ(count_of(node_a_->output(), "TCP TCP Stream Error"), 0u) << node_a_->output();
}

TEST_F(PortMappingTcp, TwoClientsAtOnceAreTwoStreamsOfOneConnection) {
  start_all();
  constexpr uint64_t kUp = 3ull << 20, kDown = 5ull << 20;
  support::TcpTransfer one, two;
  ASSERT_TRUE(a().run_inside([&] {
    // Both connected and sent before either half-closes: the two streams
    // are open at the same time.
    const int fd1 = support::tcp_transfer_send(one, "127.0.0.1", kMappedTcp, kUp, kDown);
    const int fd2 = support::tcp_transfer_send(two, "127.0.0.1", kMappedTcp, kUp + 1, kDown + 1);
    if (fd2 >= 0) support::tcp_transfer_finish(two, fd2);
    if (fd1 >= 0) support::tcp_transfer_finish(one, fd1);
  }));
  ASSERT_EQ(one.error, "") << node_a_->output() << node_b_->output();
  ASSERT_EQ(two.error, "") << node_a_->output() << node_b_->output();
  EXPECT_EQ(support::word_value(one.line, "sha256"), one.sent_hash) << one.line;
  EXPECT_EQ(support::word_value(two.line, "sha256"), two.sent_hash) << two.line;
  EXPECT_EQ(one.back_hash, support::lan_pattern_hash(kDown));
  EXPECT_EQ(two.back_hash, support::lan_pattern_hash(kDown + 1));
  EXPECT_NE(support::word_value(one.line, "peer"), support::word_value(two.line, "peer"));
  // B accepted one QUIC connection from A for both.
  EXPECT_EQ(count_of(node_b_->output(), "QUIC connection: "), 1u) << node_b_->output();
}

TEST_F(PortMappingTcp, MoreClientsAtOnceThanOneConnectionHasStreamsForThem) {
  start_all();
  // Past the peer's limit of concurrent streams, later clients wait for
  // earlier streams to end. Which waiting client gets the next free stream
  // is not fixed, so every client half-closes at once: finished one by one,
  // a client could wait on a stream held by one not finished yet.
  constexpr int kClients = 150;
  constexpr uint64_t kBytes = 32 << 10;
  std::vector<support::TcpTransfer> xs(kClients);
  std::vector<int> fds;
  ASSERT_TRUE(a().run_inside([&] {
    for (int i = 0; i < kClients; ++i) {
      fds.push_back(support::tcp_transfer_send(xs[i], "127.0.0.1", kMappedTcp, kBytes + i, kBytes));
    }
  }));
  {
    std::vector<std::jthread> finishing;
    for (int i = 0; i < kClients; ++i) {
      if (fds[i] >= 0)
        finishing.emplace_back([&, i] { support::tcp_transfer_finish(xs[i], fds[i]); });
    }
  }
  for (const auto& x : xs) {
    ASSERT_EQ(x.error, "") << node_a_->output() << node_b_->output();
    EXPECT_EQ(support::word_value(x.line, "sha256"), x.sent_hash) << x.line;
    EXPECT_EQ(x.back_hash, support::lan_pattern_hash(kBytes));
  }
  EXPECT_EQ(count_of(node_b_->output(), "QUIC connection: "), 1u) << node_b_->output();
  EXPECT_EQ(count_of(node_a_->output(), "TCP TCP Stream Error"), 0u) << node_a_->output();
}

TEST_F(PortMappingTcp, AClientsResetEndsBsConnectionToTheHost) {
  start_all();
  auto b_host_connections = [&] {
    std::string out;
    b().exec({"ss", "-Htn", "state", "established", "dst",
              std::string(kLanHost) + ":" + std::to_string(kTcpPort)},
             &out);
    return count_of(out, kLanHost);
  };
  ASSERT_TRUE(a().run_inside([&] {
    support::TcpTransfer x;
    const int fd = support::tcp_transfer_send(x, "127.0.0.1", kMappedTcp, 1 << 20, 1 << 20);
    ASSERT_GE(fd, 0) << x.error;
    // The host has the connection before the client goes.
    EXPECT_TRUE(eventually([&] { return b_host_connections() == 1; })) << node_b_->output();
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(fd);
  }));
  EXPECT_TRUE(eventually([&] { return b_host_connections() == 0; }))
      << node_a_->output() << node_b_->output();
}

TEST_F(PortMappingTcp, ANodeThatDoesNotAllowMappingConnectsNothing) {
  auto* lan = add_lan();
  ASSERT_TRUE(lan);
  start_lan(*lan, kLanHost);
  start_nodes("", kMappings);
  support::TcpTransfer x;
  ASSERT_TRUE(
      a().run_inside([&] { x = support::tcp_transfer("127.0.0.1", kMappedTcp, 1000, 1000); }));
  EXPECT_EQ(x.line, "") << x.error;
  EXPECT_EQ(x.back_bytes, 0u);
  // A refusal, not a failure of B's.
  EXPECT_EQ(count_of(node_b_->output(), "quic_stream_bi_handle"), 0u) << node_b_->output();
}

TEST_F(PortMappingUdp, AnswersComeFromTheMappedAddressEmptyOnesToo) {
  start_all();
  ASSERT_TRUE(a().run_inside([&] {
    const int one = udp_client();
    const int two = udp_client();
    // The first datagram waits for the stream's connection.
    std::string why;
    EXPECT_TRUE(eventually([&] { return (why = mapped_echo(one, 100, 1)).empty(); }, 20s, 0ms))
        << why;
    for (size_t size : {size_t(0), size_t(1), size_t(1400), size_t(8000), size_t(65507)}) {
      EXPECT_EQ(mapped_echo(one, size, uint8_t(size)), "") << size << " bytes";
      EXPECT_EQ(mapped_echo(two, size, uint8_t(size + 1)), "") << size << " bytes, 2nd client";
    }
    ::close(one);
    ::close(two);
  }));
  // One stream per client address.
  EXPECT_EQ(b_udp_relays(), 2u);
  EXPECT_EQ(count_of(node_a_->output(), "udp_mapping_handle"), 0u) << node_a_->output();
}

TEST_F(PortMappingUdp, AnIdleClientGetsANewStream) {
  start_all({"--mapping-idle", "3000"});
  int fd = -1;
  ASSERT_TRUE(a().run_inside([&] { fd = udp_client(); }));
  std::string why;
  ASSERT_TRUE(eventually([&] { return (why = mapped_echo(fd, 10, 1)).empty(); }, 20s, 0ms)) << why;
  EXPECT_EQ(b_udp_relays(), 1u);
  // Silent on both sides: A ends the stream, and B closes its socket.
  ASSERT_TRUE(eventually([&] { return b_udp_relays() == 0; })) << node_b_->output();
  EXPECT_EQ(mapped_echo(fd, 0, 2), "") << node_a_->output();
  EXPECT_EQ(mapped_echo(fd, 20, 3), "");
  EXPECT_EQ(b_udp_relays(), 1u);
  ::close(fd);
  // An idle end is no error on either side.
  EXPECT_EQ(count_of(node_a_->output(), "udp_mapping_handle"), 0u) << node_a_->output();
  EXPECT_EQ(count_of(node_b_->output(), "quic_stream_bi_handle"), 0u) << node_b_->output();
}

TEST_F(PortMappingUnregistered, EachClientIsClosedAndLoggedWithNoNetworkFound) {
  // No server answers and no address is fixed: A never gets a virtual
  // network, yet its mappings listen from its start.
  server_.reset();
  node_a_ = start_node(a(), "a", "", kMappings);
  ASSERT_TRUE(a().run_inside([&] {
    int fd = -1;
    ASSERT_TRUE(eventually([&] {
      fd = support::socket_with_limit(SOCK_STREAM, 10s);
      auto to = support::ipv4_sockaddr("127.0.0.1", kMappedTcp);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) return true;
      ::close(fd);
      return false;
    }));
    char c;
    EXPECT_LE(::read(fd, &c, 1), 0);  // closed at once, nothing carried
    ::close(fd);
  }));
  ASSERT_TRUE(eventually([&] {
    const auto out = node_a_->output();
    return out.find("TCP TCP Stream Error: ") != std::string::npos &&
           out.find("no network found") != std::string::npos;
  })) << node_a_->output();
  uint16_t client_port = 0;
  ASSERT_TRUE(a().run_inside([&] {
    const int fd = udp_client();
    client_port = port_of(fd);
    auto to = support::ipv4_sockaddr("127.0.0.1", kMappedUdp);
    EXPECT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
    ::close(fd);
  }));
  EXPECT_TRUE(eventually([&] {
    const auto out = node_a_->output();
    const auto at = out.find("udp_mapping_handle ");
    return at != std::string::npos && out.find("no network found", at) != std::string::npos &&
           out.find(",src:127.0.0.1:" + std::to_string(client_port), at) != std::string::npos;
  })) << node_a_->output();
}

}  // namespace
}  // namespace port_mapping_test
