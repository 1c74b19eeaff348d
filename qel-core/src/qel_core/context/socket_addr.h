#pragma once
// A socket address as configuration entries write it: "a.b.c.d:port" or
// "[ipv6]:port". Host names are not accepted.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/ipv4.h"

namespace qel_core::context {

inline constexpr std::string_view kInvalidSocketAddrSyntax = "invalid socket address syntax";

struct SocketAddr {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // IPv4: the first four bytes, network order
  uint16_t port = 0;
  uint32_t scope_id = 0;  // IPv6 only; written as "%n" when non-zero

  static SocketAddr from_ipv4(base::Ipv4 ip, uint16_t port);
  static std::optional<SocketAddr> parse(std::string_view text);

  bool is_ipv4() const { return !v6; }
  base::Ipv4 ipv4() const { return base::Ipv4::from_bytes(addr.data()); }
  // The address part alone (IPv6 without brackets).
  std::string ip_string() const;
  std::string to_string() const;

  bool operator==(const SocketAddr&) const = default;
};

// An IPv6 address in its canonical text form (RFC 5952, lower case, the
// IPv4-mapped form with a dotted tail).
std::string ipv6_to_string(const std::array<uint8_t, 16>& addr);

}  // namespace qel_core::context

template <>
struct fmt::formatter<qel_core::context::SocketAddr> : fmt::formatter<std::string_view> {
  auto format(const qel_core::context::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
