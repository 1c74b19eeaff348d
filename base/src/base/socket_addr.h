#pragma once
// The one socket address type: IPv4 address and port, or IPv6 address, port
// and scope id. The same type serves UDP and TCP ends, sockets and
// configuration entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace base {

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

// Parses "a.b.c.d:p" or "[v6]:p" (a literal, no host names).
std::optional<SocketAddr> parse_socket_addr(const std::string& text);

}  // namespace base

template <>
struct fmt::formatter<base::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const base::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(base::to_string(a), ctx);
  }
};
