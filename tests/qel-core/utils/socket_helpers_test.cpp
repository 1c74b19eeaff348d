/*
 * Exercises connect_tcp, bind_udp, platform::bind_to_interface and is_loopback_destination against
 * real kernel sockets. The run helper drives one coroutine to completion on an io_context, and
 * bound_device reads SO_BINDTODEVICE back from a descriptor. The loopback tests pass
 * kNoSuchInterface as the pin. A connect that then succeeds with an empty bound device proves
 * loopback skipped pinning. The mapped-loopback case failing with "No such device" proves the pin
 * was applied.
 */
#include "qel_core/utils/socket_helpers.h"

#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane/socket/socket.h"
#include "platform/socket_options.h"

namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::tcp;
using corvane::socket::is_loopback_destination;
using qel_core::utils::connect_tcp;

// An interface index no interface has: pinning to it fails, so a connection
// that succeeds with it was not pinned.
constexpr uint32_t kNoSuchInterface = 0x7ffffff0;

// The coroutine is spawned detached and writes its result into out; run() returns only once no
// work is left, so out is filled by the time it is dereferenced.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  // After a previous run() returns, the context is stopped and a new run() would return at once;
  // the loop in LoopbackConnectionsAreNeverPinned reuses one io_context, so each call must restart
  // it.
  io.restart();
  io.run();
  return std::move(*out);
}

// Yields the bound device name, an empty string when the socket is unbound, or "?" when getsockopt
// fails. The zeroed buffer has one byte more than IF_NAMESIZE, and strnlen stops at the
// kernel-reported length, so a trailing NUL is dropped.
std::string bound_device(int fd) {
  char name[IF_NAMESIZE + 1] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, strnlen(name, len));
}

TEST(SocketHelpers, LoopbackDestinations) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  for (auto c : {Case{"127.0.0.1", true}, Case{"127.5.5.5", true}, Case{"::1", true},
                 Case{"::ffff:127.0.0.1", false}, Case{"10.0.0.1", false}, Case{"::", false},
                 Case{"128.0.0.1", false}}) {
    EXPECT_EQ(is_loopback_destination(asio::ip::make_address(c.addr)), c.loopback) << c.addr;
  }
}

TEST(SocketHelpers, LoopbackConnectionsAreNeverPinned) {
  asio::io_context io;
  for (const char* a : {"127.0.0.1", "127.5.5.5", "::1"}) {
    auto addr = asio::ip::make_address(a);
    boost::system::error_code ec;
    tcp::acceptor acc(io);
    acc.open(addr.is_v6() ? tcp::v6() : tcp::v4());
    acc.bind(tcp::endpoint(addr, 0), ec);
    if (ec) {
      std::printf("skipping %s: %s\n", a, ec.message().c_str());
      continue;
    }
    acc.listen();
    // Binding to port 0 lets the kernel choose the port, and local_endpoint reports it.
    auto r = run(io, connect_tcp(acc.local_endpoint(), kNoSuchInterface));
    ASSERT_TRUE(r) << a << ": " << r.error().full();
    EXPECT_TRUE(r->is_open());
    EXPECT_EQ(bound_device(r->native_handle()), "") << a;
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ::getsockopt(r->native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    // connect_tcp is also expected to turn on TCP_NODELAY for every loopback connection.
    EXPECT_EQ(nodelay, 1);
  }
}

TEST(SocketHelpers, MappedLoopbackIsPinned) {
  asio::io_context io;
  // Nothing needs to listen on port 9: binding the socket to kNoSuchInterface fails first, and the
  // error text must name the missing device.
  auto r = run(io, connect_tcp(tcp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 9),
                               kNoSuchInterface));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("No such device"), std::string::npos) << r.error().full();
}

TEST(SocketHelpers, RefusedIsTheSystemErrorNotATimeOut) {
  asio::io_context io;
  tcp::endpoint closed;
  {
    // Opens, binds and listens on a free port; leaving the block closes the acceptor, so connects
    // to that port are refused.
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = acc.local_endpoint();
  }  // nothing listens there any more
  auto r = run(io, connect_tcp(closed, std::nullopt));
  ASSERT_FALSE(r);
  // A refusal must surface as ErrorKind::Other carrying exactly the strerror text of ECONNREFUSED.
  EXPECT_EQ(r.error().kind(), base::ErrorKind::Other);
  EXPECT_EQ(r.error().full(), std::strerror(ECONNREFUSED));
}

TEST(SocketHelpers, BindToInterfaceWithoutIndexChangesNothing) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // With no index the socket stays unbound; the index of "lo" then binds it to lo, which
  // bound_device reads back.
  ASSERT_TRUE(platform::bind_to_interface(fd, std::nullopt));
  EXPECT_EQ(bound_device(fd), "");
  ASSERT_TRUE(platform::bind_to_interface(fd, if_nametoindex("lo")));
  EXPECT_EQ(bound_device(fd), "lo");
  ::close(fd);
}

TEST(SocketHelpers, BindUdpGivesABoundAsyncSocket) {
  asio::io_context io;
  auto s = qel_core::utils::bind_udp(
      io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
      std::nullopt);
  ASSERT_TRUE(s) << s.error().full();
  // Port 0 was asked for, so a nonzero port shows the kernel bound the socket.
  EXPECT_NE(s->local_endpoint().port(), 0);
  auto pinned = qel_core::utils::bind_udp(
      io.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
      if_nametoindex("lo"));
  ASSERT_TRUE(pinned) << pinned.error().full();
  EXPECT_EQ(bound_device(pinned->native_handle()), "lo");
}

}  // namespace
