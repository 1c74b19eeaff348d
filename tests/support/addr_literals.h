#pragma once
// Addresses written as text in tests, where a bad literal is the test's own
// fault: parsed and dereferenced without a check.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string_view>

#include "base/ipv4.h"
#include "base/socket_addr.h"

namespace support {

inline base::SocketAddr sa(std::string_view text) { return *base::parse_socket_addr(text); }
inline base::SocketAddr sa(const char* ip, uint16_t port) {
  return base::SocketAddr(boost::asio::ip::make_address(ip), port);
}
inline base::Ipv4 ip(std::string_view text) { return *base::Ipv4::parse(text); }
// A kernel socket address, for the sockets the tests and benches open
// themselves.
inline sockaddr_in sin_of(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

}  // namespace support
