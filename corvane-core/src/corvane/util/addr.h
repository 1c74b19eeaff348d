#pragma once
// Socket addresses and address classification of the peer library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/ipv4.h"
#include "corvane/util/io_error.h"

namespace corvane::util {

// A socket address: IPv4 address and port, or IPv6 address, port and scope id.
// The same type serves UDP and TCP ends.
using SocketAddr = boost::asio::ip::udp::endpoint;

inline SocketAddr to_socket_addr(const boost::asio::ip::tcp::endpoint& e) {
  return SocketAddr(e.address(), e.port());
}
inline boost::asio::ip::tcp::endpoint to_tcp(const SocketAddr& e) {
  return boost::asio::ip::tcp::endpoint(e.address(), e.port());
}

// "1.2.3.4:5" or "[2001:db8::1]:5" (with "%scope" inside the brackets when set).
std::string to_string(const SocketAddr& addr);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes the plain IPv4 address
// with the same port; every other address is returned unchanged.
SocketAddr canonical(const SocketAddr& addr);

// Whether an address is globally reachable: not private, loopback, link-local,
// documentation, reserved, ... Multicast counts as global.
bool is_global_ipv4(const boost::asio::ip::address_v4& addr);
bool is_global_ipv4(base::Ipv4 addr);
bool is_global_ipv6(const boost::asio::ip::address_v6& addr);

// The local address (without port) that the system's routing picks for the
// first reachable target. `bind` is the wildcard to bind ("0.0.0.0:0" or
// "[::]:0"); each target is "host:port", tried in order. A target that cannot
// be resolved at all ends the search with the resolver's error.
boost::asio::awaitable<IoResult<boost::asio::ip::address>> local_source_addr(
    std::string bind, std::vector<std::string> targets, std::optional<uint32_t> interface_index);

// Parses "a.b.c.d:p" or "[v6]:p" (a literal, no host names).
std::optional<SocketAddr> parse_socket_addr(const std::string& text);

}  // namespace corvane::util

template <>
struct fmt::formatter<corvane::util::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const corvane::util::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::util::to_string(a), ctx);
  }
};
