/*
 * Parses and prints socket addresses in the "a.b.c.d:port" and "[ipv6%scope]:port" forms. parse
 * splits off the port and any scope with parse_digits, hands the address text to parse_ipv4 or
 * inet_pton, and fills a SocketAddr whose 16-byte array holds either the four IPv4 bytes or all
 * sixteen IPv6 bytes. to_string and ip_string turn it back into text, with ipv6_to_string choosing
 * the compressed IPv6 form.
 */
#include "qel_core/context/socket_addr.h"

#include <arpa/inet.h>

#include "qel_core/context/ip_text.h"

namespace qel_core::context {

namespace {

// Digits only, no sign; the value must fit.
std::optional<uint64_t> parse_digits(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The check after each digit keeps v at or below max before the next multiply, so it cannot
    // wrap for max up to 0xFFFFFFFF; leading zeros are accepted, so "0080" gives 80.
    v = v * 10 + uint64_t(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

}  // namespace

SocketAddr SocketAddr::from_ipv4(base::Ipv4 ip, uint16_t port) {
  SocketAddr a;
  ip.write_bytes(a.addr.data());
  a.port = port;
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto inner = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (!rest.starts_with(':')) return std::nullopt;
    auto port = parse_digits(rest.substr(1), 65535);
    if (!port) return std::nullopt;
    SocketAddr a;
    a.v6 = true;
    a.port = uint16_t(*port);
    // Only digits may follow '%': "[fe80::1%2]:80" gives scope_id 2, while an empty or named scope
    // is refused.
    auto pct = inner.find('%');
    if (pct != std::string_view::npos) {
      auto scope = parse_digits(inner.substr(pct + 1), 0xFFFFFFFFu);
      if (!scope) return std::nullopt;
      a.scope_id = uint32_t(*scope);
      inner = inner.substr(0, pct);
    }
    // inet_pton is lenient about nothing we care for, but it needs a NUL end
    // and refuses anything longer than the longest IPv6 text.
    if (inner.empty() || inner.size() > 45) return std::nullopt;
    std::string buf(inner);
    if (inet_pton(AF_INET6, buf.c_str(), a.addr.data()) != 1) return std::nullopt;
    return a;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, colon));
  auto port = parse_digits(text.substr(colon + 1), 65535);
  if (!ip || !port) return std::nullopt;
  return from_ipv4(*ip, uint16_t(*port));
}

std::string ipv6_to_string(const std::array<uint8_t, 16>& addr) {
  uint16_t groups[8];
  // Groups are read big-endian: bytes 0x20 and 0x01 give the group 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = uint16_t(addr[2 * i] << 8 | addr[2 * i + 1]);
  bool mapped = true;
  for (int i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  if (mapped && groups[5] == 0xFFFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", addr[12], addr[13], addr[14], addr[15]);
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
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  // For 2001:db8:0:0:1:0:0:1 the zero runs at 2 and 5 tie, so "::" replaces groups 2–3 and the
  // result is "2001:db8::1:0:0:1"; the group after "::" gets no extra colon because out already
  // ends with one.
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string SocketAddr::ip_string() const {
  if (!v6) return ipv4().to_string();
  return ipv6_to_string(addr);
}

std::string SocketAddr::to_string() const {
  if (!v6) return fmt::format("{}:{}", ipv4().to_string(), port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ipv6_to_string(addr), scope_id, port);
  return fmt::format("[{}]:{}", ipv6_to_string(addr), port);
}

}  // namespace qel_core::context
