#include "qel_core/utils/socket_helpers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/socket/socket.h"
#include "platform/socket_options.h"

namespace qel_core::utils {

namespace {

base::Error os_error(int code) { return base::Error(base::ErrorKind::Other, std::strerror(code)); }

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::string limit_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

bool is_loopback_destination(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  return addr.to_v6() == boost::asio::ip::address_v6::loopback();
}

base::Result<void> bind_to_interface(int fd, std::optional<uint32_t> index, bool /*ipv6*/) {
  // SO_BINDTOIFINDEX serves both families.
  if (!index) return {};
  return platform::bind_to_interface(fd, *index);
}

boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> connect_tcp(
    boost::asio::ip::tcp::endpoint dest, std::optional<uint32_t> index, Timings timings) {
  const bool v6 = dest.address().is_v6();
  Fd s{::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
  if (s.fd < 0) co_return base::fail(os_error(errno));
  if (!is_loopback_destination(dest.address())) {
    if (auto r = bind_to_interface(s.fd, index, v6); !r) co_return base::fail(std::move(r.error()));
  }
  int one = 1;
  if (::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    co_return base::fail(os_error(errno));
  if (::connect(s.fd, dest.data(), static_cast<socklen_t>(dest.size())) != 0 &&
      errno != EINPROGRESS) {
    co_return base::fail(os_error(errno));
  }
  boost::asio::ip::tcp::socket sock(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  sock.assign(v6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), s.fd, ec);
  if (ec) co_return base::fail(base::Error(base::ErrorKind::Other, ec.message()));
  s.release();
  auto writable =
      co_await connect_timeout(sock.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                               boost::asio::as_tuple(boost::asio::use_awaitable)),
                               timings.connect_timeout);
  if (!writable) {
    co_return base::failf(base::ErrorKind::TimedOut, "connect to {} timed out after {}",
                          endpoint_text(dest), limit_text(timings.connect_timeout));
  }
  if (auto [wait_ec] = *writable; wait_ec)
    co_return base::fail(base::Error(base::ErrorKind::Other, wait_ec.message()));
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    co_return base::fail(os_error(errno));
  if (err != 0) co_return base::fail(os_error(err));
  co_return std::move(sock);
}

base::Result<boost::asio::ip::udp::socket> bind_udp(const boost::asio::any_io_executor& ex,
                                                    const boost::asio::ip::udp::endpoint& addr,
                                                    std::optional<uint32_t> index) {
  auto fd = corvane::socket::create_udp_socket(addr, index);
  if (!fd) return base::fail(fd.error().to_error());
  boost::asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(addr.address().is_v6() ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(),
              fd->get(), ec);
  if (ec) return base::fail(base::Error(base::ErrorKind::Other, ec.message()));
  fd->release();
  return sock;
}

}  // namespace qel_core::utils
