/*
 * Connects and binds outbound sockets through the peer library for an instance. connect_tcp passes
 * the destination, the interface index and the connect limit to corvane::socket::connect_tcp, then
 * rewrites a system failure to carry only the system's text. bind_udp forwards its call unchanged.
 */
#include "qel_core/utils/socket_helpers.h"

#include <cstring>
#include <utility>

#include "base/socket_addr.h"
#include "corvane/socket/socket.h"

namespace qel_core::utils {

namespace {

// An instance shows a system error by the system's text alone.
base::Error plain(base::Error e) {
  // An error with no OS code keeps its own kind and text.
  if (e.os_code() == 0) return e;
  return base::Error(base::ErrorKind::Other, std::strerror(e.os_code()));
}

}  // namespace

boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> connect_tcp(
    boost::asio::ip::tcp::endpoint dest, std::optional<uint32_t> index, Timings timings) {
  auto r = co_await corvane::socket::connect_tcp(base::to_socket_addr(dest), std::nullopt, index,
                                                 std::nullopt, {timings.connect_timeout});
  // Only the error is rewritten; a connected socket is handed back as it is.
  if (!r) co_return base::fail(plain(std::move(r.error())));
  co_return std::move(*r);
}

base::Result<boost::asio::ip::udp::socket> bind_udp(const boost::asio::any_io_executor& ex,
                                                    const boost::asio::ip::udp::endpoint& addr,
                                                    std::optional<uint32_t> index) {
  return corvane::socket::create_main_udp_socket(ex, addr, index);
}

}  // namespace qel_core::utils
