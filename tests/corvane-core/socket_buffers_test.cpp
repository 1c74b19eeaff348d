/*
 * Checks two things. First, the buffer sizes that enlarge_buffers reports match what the socket
 * itself says, and they reach the requested size or the system cap. Second, when a burst lands in
 * a tiny receive buffer before the endpoint pool starts reading, the pool counts the datagrams the
 * kernel dropped. read_option and sysctl_value read the socket's value and the system's value for
 * the comparison.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "corvane/endpoint/pool.h"
#include "corvane/socket/buffers.h"
#include "corvane/socket/socket.h"
#include "endpoint_values.h"
#include "runtime.h"
#include "support/eventually.h"

namespace {

namespace asio = boost::asio;
using base::SocketAddr;
using corvane::endpoint::EndpointPool;
using corvane::endpoint::Tunnel;
using corvane_test::kLo4;

// A failing getsockopt is recorded as a non-fatal test failure, and the test goes on with whatever
// value is returned.
std::size_t read_option(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &value, &len), 0);
  return static_cast<std::size_t>(value);
}

// If the file cannot be opened or parsed, v ends up 0.
std::size_t sysctl_value(const char* path) {
  std::ifstream in(path);
  std::size_t v = 0;
  in >> v;
  return v;
}

TEST(SocketBuffers, GrantedSizesAreWhatTheSocketReports) {
  // With effective uid 0, the request can exceed the system cap, so the full asked size is the
  // bound.
  const bool forced = ::geteuid() == 0;
  struct Case {
    std::size_t asked;
  };
  for (const Case c : {Case{64 << 10}, Case{4 << 20}, Case{8 << 20}}) {
    SCOPED_TRACE(c.asked);
    auto fd = corvane::socket::create_udp_socket(SocketAddr(kLo4, 0), std::nullopt);
    ASSERT_TRUE(fd) << fd.error().full();
    const auto sizes = corvane::socket::enlarge_buffers(fd->get(), c.asked);
    EXPECT_EQ(sizes.receive, read_option(fd->get(), SO_RCVBUF));
    EXPECT_EQ(sizes.send, read_option(fd->get(), SO_SNDBUF));
    // The kernel doubles what it grants; without the privilege to force, the
    // system's cap bounds the plain request.
    const std::size_t rmem_cap =
        forced ? c.asked : std::min(c.asked, sysctl_value("/proc/sys/net/core/rmem_max"));
    const std::size_t wmem_cap =
        forced ? c.asked : std::min(c.asked, sysctl_value("/proc/sys/net/core/wmem_max"));
    // For example, an unprivileged request of 8 MiB with rmem_max at 1 MiB must report at least 1
    // MiB.
    EXPECT_GE(sizes.receive, rmem_cap);
    EXPECT_GE(sizes.send, wmem_cap);
  }
}

// A burst into a tiny receive buffer before the pool reads: the kernel drops
// most of it, and the next datagram read reports exactly how many.
TEST(SocketBuffers, ReceiveDropsOfAFullBufferAreCounted) {
  corvane_test::Runtime rt(2);
  auto sock =
      corvane::socket::create_main_udp_socket(rt.executor(), SocketAddr(kLo4, 0), std::nullopt);
  ASSERT_TRUE(sock) << sock.error().full();
  const SocketAddr target = sock->local_endpoint();
  auto [tx, rx] = base::async::channel<Tunnel>(4);
  // A request of 1 byte gets the kernel's minimum.
  EndpointPool::Parts parts{std::move(*sock), std::nullopt, tx, nullptr, 4096, 1, nullptr};
  auto pool = EndpointPool::create(rt.executor(), std::move(parts));

  const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(peer, 0);
  const std::string datagram(1000, 'b');
  constexpr int kBurst = 200;
  // This sends 200 datagrams of 1000 bytes, about 200 KB, while nothing reads the socket yet.
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(::sendto(peer, datagram.data(), datagram.size(), 0, target.data(),
                       static_cast<socklen_t>(target.size())),
              static_cast<ssize_t>(datagram.size()));
  }
  // Reading starts only here, so the whole burst has already met the tiny buffer.
  ASSERT_TRUE(pool->register_udp_sockets());
  auto tunnel = rt.run([&]() { return rx.receive_for(std::chrono::seconds(5)); });
  ASSERT_TRUE(tunnel) << tunnel.error().full();

  // The burst's survivors come first; then markers until one reports the drops.
  std::size_t kept = 0;
  const std::string marker = "m";
  bool ended = false;
  // Each round drains what has arrived, counting only 1000-byte datagrams. If no drops are
  // reported yet, it sends a one-byte marker, so that another read happens and can report them.
  ASSERT_TRUE(support::eventually([&] {
    while (auto p = tunnel->receiver.try_recv(ended)) {
      if (p->len() == datagram.size()) ++kept;
    }
    if (pool->receive_drops() > 0) return true;
    ::sendto(peer, marker.data(), marker.size(), 0, target.data(),
             static_cast<socklen_t>(target.size()));
    return false;
  }));
  // Picks up datagrams that were queued after the last poll inside eventually.
  while (auto p = tunnel->receiver.try_recv(ended)) {
    if (p->len() == datagram.size()) ++kept;
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, static_cast<std::size_t>(kBurst));
  // Each burst datagram is either kept or counted as dropped; for example, 3 kept means 197 drops.
  EXPECT_EQ(pool->receive_drops(), kBurst - kept);
  ::close(peer);
  pool->close();
}

}  // namespace
