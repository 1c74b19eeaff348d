#pragma once
// The one socket address type: IPv4 address and port, or IPv6 address, port
// and scope id. The same type serves UDP and TCP ends, sockets and
// configuration entries, and has one text form for all of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/ipv4.h"

namespace base {

using SocketAddr = boost::asio::ip::udp::endpoint;

// The error text of a configuration entry that does not parse as below.
inline constexpr std::string_view kInvalidSocketAddrSyntax = "invalid socket address syntax";

inline SocketAddr to_socket_addr(const boost::asio::ip::tcp::endpoint& e) {
  return SocketAddr(e.address(), e.port());
}
inline SocketAddr to_socket_addr(Ipv4 ip, uint16_t port) {
  return SocketAddr(boost::asio::ip::address_v4(ip.value()), port);
}
inline boost::asio::ip::tcp::endpoint to_tcp(const SocketAddr& e) {
  return boost::asio::ip::tcp::endpoint(e.address(), e.port());
}

// "1.2.3.4:5" or "[2001:db8::1]:5"; a non-zero scope id is written as a
// number inside the brackets ("[fe80::1%3]:5"). The IPv6 part is in its
// canonical form (RFC 5952: lower case, the longest run of two or more zero
// groups as "::", the first on a tie; the IPv4-mapped form with a dotted
// tail), so the text is the same on every host.
std::string to_string(const SocketAddr& addr);

// An IPv6 address alone (no brackets, no scope) in the canonical form above.
std::string ipv6_to_string(const boost::asio::ip::address_v6& addr);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes the plain IPv4 address
// with the same port; every other address is returned unchanged.
SocketAddr canonical(const SocketAddr& addr);

// Parses "a.b.c.d:port" or "[ipv6]:port", with an optional decimal scope
// "[ipv6%n]:port": literals only (no host names, no interface names), no
// white space or sign anywhere; octets without leading zeros; the port and
// the scope decimal digits that fit (leading zeros allowed). Reads every text
// `to_string` writes back to the same address.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace base

template <>
struct fmt::formatter<base::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const base::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(base::to_string(a), ctx);
  }
};
