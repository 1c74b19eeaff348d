/*
 * Converts socket addresses to and from one text form: to_string writes IPv4 directly and IPv6
 * through ipv6_to_string, while parse_socket_addr sends bracketed text to parse_v6 and the rest to
 * Ipv4::parse, both reading ports and scopes with parse_digits. canonical turns IPv4-mapped IPv6
 * addresses into plain IPv4.
 */
#include "base/socket_addr.h"

#include <arpa/inet.h>

#include <boost/asio/ip/address.hpp>

#include "base/ipv4.h"

namespace base {

namespace asio = boost::asio;

namespace {

// Digits only, no sign; the value must fit.
std::optional<uint64_t> parse_digits(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    // Checking after every digit keeps v from overflowing: with max 65535, "65536" fails on its
    // last digit and a long digit run stops once it passes max.
    if (v > max) return std::nullopt;
  }
  return v;
}

std::optional<SocketAddr> parse_v6(std::string_view text) {
  const auto close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // Skips the opening bracket the caller matched; the first ']' ends the address.
  auto inner = text.substr(1, close - 1);
  const auto rest = text.substr(close + 1);
  // Only ":" and the port may follow the bracket, so "[::1]" alone or "[::1]x5" fail.
  if (!rest.starts_with(':')) return std::nullopt;
  const auto port = parse_digits(rest.substr(1), 65535);
  if (!port) return std::nullopt;
  uint32_t scope = 0;
  if (const auto pct = inner.find('%'); pct != std::string_view::npos) {
    // A number only: an interface name would read differently on each host.
    const auto s = parse_digits(inner.substr(pct + 1), 0xFFFFFFFFu);
    if (!s) return std::nullopt;
    scope = uint32_t(*s);
    inner = inner.substr(0, pct);
  }
  // inet_pton needs a NUL end; nothing longer than the longest IPv6 text.
  if (inner.empty() || inner.size() > 45) return std::nullopt;
  const std::string buf(inner);
  asio::ip::address_v6::bytes_type bytes{};
  if (inet_pton(AF_INET6, buf.c_str(), bytes.data()) != 1) return std::nullopt;
  return SocketAddr(asio::ip::address_v6(bytes, scope), uint16_t(*port));
}

}  // namespace

std::string ipv6_to_string(const asio::ip::address_v6& addr) {
  const auto b = addr.to_bytes();
  uint16_t groups[8];
  // Groups are read big-endian, e.g. bytes 0x20, 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  bool mapped = true;
  for (int i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  // Five zero groups then 0xffff keep the dotted tail, as in ::ffff:1.2.3.4.
  if (mapped && groups[5] == 0xFFFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strict > keeps the first run on a tie: 1:0:0:2:0:0:3:4 gives 1::2:0:0:3:4.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No separator at the start or after "::", which already ends in a colon.
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string to_string(const SocketAddr& addr) {
  const auto a = addr.address();
  if (a.is_v4()) return fmt::format("{}:{}", a.to_v4().to_string(), addr.port());
  const auto v6 = a.to_v6();
  // The scope is written as a number so parse_v6 reads it back.
  if (v6.scope_id() != 0) {
    return fmt::format("[{}%{}]:{}", ipv6_to_string(v6), v6.scope_id(), addr.port());
  }
  return fmt::format("[{}]:{}", ipv6_to_string(v6), addr.port());
}

SocketAddr canonical(const SocketAddr& addr) {
  const auto a = addr.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), addr.port());
  }
  return addr;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  if (text.starts_with('[')) return parse_v6(text);
  // The last colon splits off the port.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto ip = Ipv4::parse(text.substr(0, colon));
  const auto port = parse_digits(text.substr(colon + 1), 65535);
  if (!ip || !port) return std::nullopt;
  return SocketAddr(asio::ip::address_v4(ip->value()), uint16_t(*port));
}

}  // namespace base
