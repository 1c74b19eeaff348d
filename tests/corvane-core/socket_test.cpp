/*
 * Tests the socket helpers. It checks a UDP socket's options and port binding, and the pairing of
 * IPv4 and IPv6 TCP listeners on one port along with conflicts against a port that is not shared.
 * It checks that connect_tcp can connect from a listener's own port, and covers its errors and its
 * TTL and no-delay options. It also checks that local_source_addr rejects loopback answers, and
 * that connect_in_progress classifies errno values correctly. int_opt reads the raw socket options
 * that the assertions compare against.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/socket/socket.h"
#include "corvane/util/addr.h"
#include "runtime.h"
#include "support/addr_literals.h"

namespace {

namespace asio = boost::asio;
using base::SocketAddr;

using support::sa;

// The getsockopt result is not checked. v starts at -1, a value that none of the expectations here
// accept.
int int_opt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(CreateUdpSocket, OptionsAndBinding) {
  auto v6 = corvane::socket::create_udp_socket(sa("[::1]:0"), std::nullopt);
  ASSERT_TRUE(v6) << v6.error().full();
  // The socket must be IPv6-only and non-blocking.
  EXPECT_EQ(int_opt(v6->get(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
  EXPECT_TRUE(::fcntl(v6->get(), F_GETFL) & O_NONBLOCK);
  sockaddr_in6 bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(v6->get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  // Port 0 lets the kernel choose a port, and getsockname gives it back in network byte order.
  const uint16_t port = ntohs(bound.sin6_port);
  EXPECT_NE(port, 0);

  // v6-only: the same port number is free for IPv4.
  auto v4 = corvane::socket::create_udp_socket(
      SocketAddr(asio::ip::make_address_v4("127.0.0.1"), port), std::nullopt);
  ASSERT_TRUE(v4) << v4.error().full();

  // The same IPv6 address and port again is a port conflict.
  auto again = corvane::socket::create_udp_socket(
      SocketAddr(asio::ip::make_address_v6("::1"), port), std::nullopt);
  // A second bind to the same IPv6 address and port fails with EADDRINUSE, and is_port_conflict
  // recognises that error.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), EADDRINUSE);
  EXPECT_TRUE(corvane::socket::is_port_conflict(again.error()));
}

TEST(CreateTcpListener, PairOnOnePort) {
  corvane_test::Runtime rt(1);
  auto l4 = corvane::socket::create_tcp_listener_v4(
      rt.executor(), asio::ip::make_address_v4("127.0.0.1"), std::nullopt, 0);
  ASSERT_TRUE(l4) << l4.error().full();
  // The IPv6 listener takes the IPv4 listener's port number; this works because it is IPv6-only.
  const uint16_t port = l4->local_endpoint().port();
  auto l6 = corvane::socket::create_tcp_listener_v6(rt.executor(), asio::ip::make_address_v6("::1"),
                                                    std::nullopt, port);
  ASSERT_TRUE(l6) << l6.error().full();
  EXPECT_EQ(int_opt(l6->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
  EXPECT_EQ(int_opt(l4->native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
  // Connections from the listener's own port need SO_REUSEPORT on it.
  EXPECT_EQ(int_opt(l4->native_handle(), SOL_SOCKET, SO_REUSEPORT), 1);
  // A port that a socket holds without sharing stays a conflict.
  const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  // This socket binds an ephemeral loopback port without SO_REUSEPORT and listens on it, so its
  // port can't be shared.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(plain, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(plain, reinterpret_cast<sockaddr*>(&a), &len);
  auto dup = corvane::socket::create_tcp_listener_v4(
      rt.executor(), asio::ip::make_address_v4("127.0.0.1"), std::nullopt, ntohs(a.sin_port));
  ::close(plain);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(corvane::socket::is_port_conflict(dup.error()));
}

TEST(ConnectTcp, FromTheListenersOwnPort) {
  corvane_test::Runtime rt(1);
  auto listener = corvane::socket::create_tcp_listener_v4(
      rt.executor(), asio::ip::make_address_v4("127.0.0.1"), std::nullopt, 0);
  ASSERT_TRUE(listener) << listener.error().full();
  auto target = corvane::socket::create_tcp_listener_v4(
      rt.executor(), asio::ip::make_address_v4("127.0.0.1"), std::nullopt, 0);
  ASSERT_TRUE(target) << target.error().full();
  // The connection binds to the first listener's port, so the stream's local port must equal it.
  const SocketAddr own(asio::ip::make_address("127.0.0.1"), listener->local_endpoint().port());
  const SocketAddr to(asio::ip::make_address("127.0.0.1"), target->local_endpoint().port());
  auto stream =
      rt.run([&]() { return corvane::socket::connect_tcp(to, own, std::nullopt, std::nullopt); });
  ASSERT_TRUE(stream) << stream.error().full();
  EXPECT_EQ(stream->local_endpoint().port(), own.port());
}

TEST(ConnectTcp, FamilyMismatchRefusedAndSuccess) {
  corvane_test::Runtime rt(1);
  // The remote address is IPv6 and the local one IPv4. The call fails with InvalidInput and this
  // exact message, before any connect.
  auto mismatch = rt.run([]() {
    return corvane::socket::connect_tcp(sa("[::1]:9"), sa("127.0.0.1:0"), std::nullopt,
                                        std::nullopt);
  });
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), base::ErrorKind::InvalidInput);
  EXPECT_EQ(mismatch.error().full(), "local TCP bind address family differs from remote address");

  // A port nobody listens on: the refusal, not the time-out.
  uint16_t closed_port;
  {
    // The listener closes at the end of this block, leaving its port with no listener, so the
    // connection is refused at once instead of timing out.
    auto l = corvane::socket::create_tcp_listener_v4(
        rt.executor(), asio::ip::make_address_v4("127.0.0.1"), std::nullopt, 0);
    ASSERT_TRUE(l);
    closed_port = l->local_endpoint().port();
  }
  auto refused = rt.run([&]() {
    return corvane::socket::connect_tcp(
        SocketAddr(asio::ip::make_address_v4("127.0.0.1"), closed_port), std::nullopt, std::nullopt,
        std::nullopt);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), ECONNREFUSED);

  auto l = corvane::socket::create_tcp_listener_v4(
      rt.executor(), asio::ip::make_address_v4("127.0.0.1"), std::nullopt, 0);
  ASSERT_TRUE(l);
  const SocketAddr target(asio::ip::make_address_v4("127.0.0.1"), l->local_endpoint().port());
  auto ok = rt.run([&]() {
    // The last argument shows up below as IP_TTL 9 on the connected socket.
    return corvane::socket::connect_tcp(target, sa("127.0.0.1:0"), std::nullopt, uint8_t(9));
  });
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(ok->remote_endpoint().port(), target.port());
  // Option 1 at the TCP level is no-delay, which connect_tcp turns on.
  EXPECT_EQ(int_opt(ok->native_handle(), IPPROTO_TCP, 1 /* TCP_NODELAY */), 1);
  EXPECT_EQ(int_opt(ok->native_handle(), IPPROTO_IP, IP_TTL), 9);
}

TEST(LocalSourceAddr, LoopbackAnswersAreSkipped) {
  corvane_test::Runtime rt(1);
  // The system would use a loopback source for these: no usable result.
  auto r = rt.run([]() {
    // Every destination would get a loopback source, so each is skipped and the call fails with
    // kind Other and this message.
    return corvane::util::local_source_addr("0.0.0.0:0", {"127.0.0.1:9", "127.0.0.2:9"},
                                            std::nullopt);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::Other);
  EXPECT_EQ(r.error().full(), "no reachable route to resolve the local source address");
  // The same holds for IPv6 with ::1; only the error kind is checked here.
  auto r6 = rt.run(
      []() { return corvane::util::local_source_addr("[::]:0", {"[::1]:9"}, std::nullopt); });
  ASSERT_FALSE(r6);
  EXPECT_EQ(r6.error().kind(), base::ErrorKind::Other);
}

TEST(ConnectTcp, OnlyEinprogressMeansUnderWay) {
  const struct {
    int err;
    bool under_way;
  } cases[] = {{EINPROGRESS, true}, {EAGAIN, false}, {EALREADY, false}, {ECONNREFUSED, false}};
  for (const auto& c : cases) {
    // Only EINPROGRESS counts as under way; EAGAIN, EALREADY and ECONNREFUSED all give false.
    EXPECT_EQ(corvane::socket::connect_in_progress(c.err), c.under_way) << c.err;
  }
}

}  // namespace
