#pragma once
// Addresses written as text in tests, where a bad literal is the test's own
// fault: parsed and dereferenced without a check.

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

}  // namespace support
