#pragma once
// Outbound sockets of an instance: TCP connections with a time limit and UDP
// sockets, both pinned to the configured outbound interface (an interface
// index; none means the routing table decides). Connections to loopback
// destinations are never pinned. These functions log nothing; every failure
// comes back as an error with the system's text, the time-out with a text of
// its own.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async/sleep.h"
#include "base/error.h"

namespace qel_core::utils {

struct Timings {
  std::chrono::milliseconds connect_timeout{10000};
};

// 127.0.0.0/8 or exactly ::1 (an IPv4-mapped 127.x address is not loopback here).
bool is_loopback_destination(const boost::asio::ip::address& addr);

// Pins the socket's outgoing traffic to interface `index`; no index leaves the
// socket untouched.
base::Result<void> bind_to_interface(int fd, std::optional<uint32_t> index, bool ipv6);

// A TCP connection to `dest` with TCP_NODELAY, pinned to `index` unless the
// destination is loopback. Fails with the system's error (a refusal included)
// or, when the handshake does not finish within the limit, with TimedOut
// "connect to {dest} timed out after {limit}".
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> connect_tcp(
    boost::asio::ip::tcp::endpoint dest, std::optional<uint32_t> index, Timings timings = {});

// Runs `op` until it completes or `limit` passes; nullopt on time-out.
template <class T>
boost::asio::awaitable<std::optional<T>> connect_timeout(
    boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || base::async::sleep(limit));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// A UDP socket bound to `addr` through the peer library (interface pinning,
// non-blocking), registered with the runtime.
base::Result<boost::asio::ip::udp::socket> bind_udp(const boost::asio::any_io_executor& ex,
                                                    const boost::asio::ip::udp::endpoint& addr,
                                                    std::optional<uint32_t> index);

}  // namespace qel_core::utils
