#pragma once
// Outbound sockets of an instance: TCP connections with a time limit and UDP
// sockets, both pinned to the configured outbound interface (an interface
// index; none means the routing table decides). Both are the peer library's
// sockets; what stays here is how an instance shows their failures. These
// functions log nothing; a failure of the system comes back with the system's
// own text, the time-out with a text of its own.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"

namespace qel_core::utils {

struct Timings {
  std::chrono::milliseconds connect_timeout{10000};
};

// A TCP connection to `dest` (corvane::socket::connect_tcp: TCP_NODELAY,
// pinned to `index` unless the destination is loopback). Fails with the
// system's error text (a refusal included) or, when the handshake does not
// finish within the limit, with TimedOut "connect to {dest} timed out after {limit}".
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> connect_tcp(
    boost::asio::ip::tcp::endpoint dest, std::optional<uint32_t> index, Timings timings = {});

// A UDP socket bound to `addr` through the peer library (interface pinning,
// non-blocking), registered with the runtime.
base::Result<boost::asio::ip::udp::socket> bind_udp(const boost::asio::any_io_executor& ex,
                                                    const boost::asio::ip::udp::endpoint& addr,
                                                    std::optional<uint32_t> index);

}  // namespace qel_core::utils
