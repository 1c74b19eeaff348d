/*
 * Creates the library's sockets on raw descriptors, so every option is set before bind or connect,
 * then hands each descriptor to Boost.Asio. A descriptor stays in an OwnedFd until `assign`
 * succeeds, so any early return closes it. UDP sockets and listeners come out bound and
 * non-blocking. `connect_tcp` starts a non-blocking connect, waits for writability under a
 * deadline, then reads SO_ERROR for the outcome.
 */
#include "corvane/socket/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/deadline.h"
#include "platform/socket_options.h"

namespace corvane::socket {

namespace asio = boost::asio;
using base::SocketAddr;

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  // The self-check keeps `x = std::move(x)` from closing the descriptor it still holds.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void OwnedFd::reset() {
  // Setting -1 after closing means a later reset or the destructor never closes the same number
  // twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

base::Result<void> set_int_opt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return base::last_os_fail();
  return {};
}

base::Result<void> set_nonblocking(int fd) {
  // The flags are read first, so O_NONBLOCK is added to them instead of replacing them.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return base::last_os_fail();
  return {};
}

base::Result<void> bind_fd(int fd, const SocketAddr& addr) {
  if (::bind(fd, addr.data(), static_cast<socklen_t>(addr.size())) != 0) {
    return base::last_os_fail();
  }
  return {};
}

base::Result<OwnedFd> new_socket(bool ipv6, int type) {
  // SOCK_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::last_os_fail();
  return OwnedFd(fd);
}

}  // namespace

base::Result<OwnedFd> create_udp_socket(const SocketAddr& bind,
                                        std::optional<uint32_t> interface_index) {
  const bool v6 = bind.address().is_v6();
  auto fd = new_socket(v6, SOCK_DGRAM);
  if (!fd) return fd;
  if (v6) {
    // IPV6_V6ONLY must be set before bind; it keeps IPv4-mapped traffic off this socket, so an
    // IPv4 socket can hold the same port.
    if (auto r = set_int_opt(fd->get(), IPPROTO_IPV6, IPV6_V6ONLY, 1); !r) {
      return base::fail(r.error());
    }
  }
  if (auto r = platform::bind_to_interface(fd->get(), interface_index); !r) {
    return base::fail(r.error());
  }
  // ICMP port-unreachable reports reach an unconnected UDP socket on Linux only
  // with IP_RECVERR, which is never set here: nothing to switch off.
  if (auto r = set_nonblocking(fd->get()); !r) return base::fail(r.error());
  if (auto r = bind_fd(fd->get(), bind); !r) return base::fail(r.error());
  return fd;
}

base::Result<asio::ip::udp::socket> create_main_udp_socket(
    const asio::any_io_executor& ex, const SocketAddr& bind,
    std::optional<uint32_t> interface_index) {
  auto fd = create_udp_socket(bind, interface_index);
  if (!fd) return base::fail(fd.error());
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(bind.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd->get(), ec);
  if (ec) return base::fail(base::Error::from_code(ec));
  // Released only now: on an assign error the OwnedFd still closes the descriptor, and after
  // success Asio owns it.
  fd->release();
  return sock;
}

base::Result<asio::ip::tcp::acceptor> create_tcp_listener(const asio::any_io_executor& ex,
                                                          const SocketAddr& bind, bool v6_only,
                                                          std::optional<uint32_t> interface_index) {
  const bool v6 = bind.address().is_v6();
  auto fd = new_socket(v6, SOCK_STREAM);
  if (!fd) return base::fail(fd.error());
  if (v6) {
    if (auto r = set_int_opt(fd->get(), IPPROTO_IPV6, IPV6_V6ONLY, v6_only ? 1 : 0); !r) {
      return base::fail(r.error());
    }
  }
  if (auto r = platform::bind_to_interface(fd->get(), interface_index); !r) {
    return base::fail(r.error());
  }
  // SO_REUSEADDR lets a restarted listener bind while old connections on the port are still in
  // TIME_WAIT.
  if (auto r = set_int_opt(fd->get(), SOL_SOCKET, SO_REUSEADDR, 1); !r) {
    return base::fail(r.error());
  }
  // Outgoing connections from the listener's own port (STUN over TCP, TCP
  // punching) need SO_REUSEPORT on both sockets; SO_REUSEADDR alone does not
  // let a connecting socket bind beside a listener.
  if (auto r = set_int_opt(fd->get(), SOL_SOCKET, SO_REUSEPORT, 1); !r) {
    return base::fail(r.error());
  }
  if (auto r = set_nonblocking(fd->get()); !r) return base::fail(r.error());
  if (auto r = bind_fd(fd->get(), bind); !r) return base::fail(r.error());
  if (::listen(fd->get(), 1024) != 0) return base::last_os_fail();
  asio::ip::tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd->get(), ec);
  if (ec) return base::fail(base::Error::from_code(ec));
  fd->release();
  return acc;
}

base::Result<asio::ip::tcp::acceptor> create_tcp_listener_v4(
    const asio::any_io_executor& ex, std::optional<asio::ip::address_v4> addr,
    std::optional<uint32_t> interface_index, uint16_t port) {
  return create_tcp_listener(ex, SocketAddr(addr.value_or(asio::ip::address_v4::any()), port),
                             false, interface_index);
}

base::Result<asio::ip::tcp::acceptor> create_tcp_listener_v6(
    const asio::any_io_executor& ex, std::optional<asio::ip::address_v6> addr,
    std::optional<uint32_t> interface_index, uint16_t port) {
  return create_tcp_listener(ex, SocketAddr(addr.value_or(asio::ip::address_v6::any()), port), true,
                             interface_index);
}

bool is_permission_denied(const base::Error& e) { return e.is_os(EACCES); }

bool is_port_conflict(const base::Error& e) {
  // EACCES counts as a conflict too, so a caller moves on to another port instead of failing.
  return e.is_os(EADDRINUSE) || is_permission_denied(e);
}

bool is_loopback_destination(const asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  return addr.to_v6() == asio::ip::address_v6::loopback();
}

bool connect_in_progress(int err) { return err == EINPROGRESS; }

namespace {

std::string limit_text(std::chrono::milliseconds d) {
  // E.g. 10000 ms prints as "10s" and 1500 ms as "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

asio::awaitable<base::Result<asio::ip::tcp::socket>> connect_tcp(
    SocketAddr remote, std::optional<SocketAddr> local, std::optional<uint32_t> interface_index,
    std::optional<uint8_t> ttl, Timings timings) {
  const bool v6 = remote.address().is_v6();
  auto fd = new_socket(v6, SOCK_STREAM);
  if (!fd) co_return base::fail(fd.error());
  // Loopback destinations are never pinned, because a socket pinned to another interface cannot
  // route to them.
  if (!is_loopback_destination(remote.address())) {
    if (auto r = platform::bind_to_interface(fd->get(), interface_index); !r) {
      co_return base::fail(r.error());
    }
  }
  if (local) {
    // A local address of the other family is refused up front as InvalidInput.
    if (local->address().is_v6() != v6) {
      co_return base::fail(base::ErrorKind::InvalidInput,
                           "local TCP bind address family differs from remote address");
    }
    (void)set_int_opt(fd->get(), SOL_SOCKET, SO_REUSEADDR, 1);
    // A fixed local port may be the TCP listener's own (see create_tcp_listener).
    if (local->port() != 0) (void)set_int_opt(fd->get(), SOL_SOCKET, SO_REUSEPORT, 1);
    if (v6) {
      if (auto r = set_int_opt(fd->get(), IPPROTO_IPV6, IPV6_V6ONLY, 1); !r) {
        co_return base::fail(r.error());
      }
    }
    // A local address with port 0 fixes only the address; the kernel picks the port.
    if (auto r = bind_fd(fd->get(), *local); !r) co_return base::fail(r.error());
  }
  // A failing TTL option is ignored, and the connect goes ahead with the default TTL.
  if (ttl) (void)set_int_opt(fd->get(), IPPROTO_IP, IP_TTL, *ttl);
  // Non-blocking before connect, so connect returns EINPROGRESS at once instead of waiting for the
  // handshake.
  if (auto r = set_nonblocking(fd->get()); !r) co_return base::fail(r.error());
  if (auto r = set_int_opt(fd->get(), IPPROTO_TCP, TCP_NODELAY, 1); !r) {
    co_return base::fail(r.error());
  }
  // A connect that succeeds at once also goes to the wait below, which then finishes immediately.
  if (::connect(fd->get(), remote.data(), static_cast<socklen_t>(remote.size())) != 0 &&
      !connect_in_progress(errno)) {
    co_return base::last_os_fail();
  }
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd->get(), ec);
  if (ec) co_return base::fail(base::Error::from_code(ec));
  fd->release();

  // The deadline covers only the handshake wait; on time-out `sock` goes out of scope and the
  // socket is closed.
  auto writable = co_await base::async::with_deadline(
      timings.connect_timeout,
      sock.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable)));
  if (!writable) {
    co_return base::failf(base::ErrorKind::TimedOut, "connect to {} timed out after {}", remote,
                          limit_text(timings.connect_timeout));
  }
  if (auto [wait_ec] = *writable; wait_ec) co_return base::fail(base::Error::from_code(wait_ec));
  int err = 0;
  socklen_t len = sizeof err;
  // Writability means the handshake has ended either way; SO_ERROR tells success (0) from a
  // refusal or another error.
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    co_return base::last_os_fail();
  }
  if (err != 0) co_return base::os_fail(err);
  co_return std::move(sock);
}

}  // namespace corvane::socket
