/*
 * Parses dotted-quad IPv4 text and CIDR text (address/prefix) into base types, returning nullopt
 * on any malformed input.
 */
#include "context/ip_text.h"

namespace qel_core::context {

std::optional<base::Ipv4> parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  uint32_t value = 0;
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned octet = 0;
    // At most three digits are read per octet, so "1234.0.0.1" stops after "123" and then fails on
    // the missing dot.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      octet = octet * 10 + unsigned(text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0 || octet > 255) return std::nullopt;
    // Leading zeros such as "01" are rejected. A lone "0" is accepted.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    value = value << 8 | octet;
  }
  if (pos != text.size()) return std::nullopt;
  return base::Ipv4(value);
}

std::optional<base::Ipv4Net> parse_ipv4_net(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parse_ipv4(text.substr(0, slash));
  if (!addr) return std::nullopt;
  auto len_text = text.substr(slash + 1);
  // Only one or two digits are allowed, so "08" is read as 8 while "008" fails.
  if (len_text.empty() || len_text.size() > 2) return std::nullopt;
  unsigned len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + unsigned(c - '0');
  }
  if (len > 32) return std::nullopt;
  return base::Ipv4Net(*addr, uint8_t(len));
}

}  // namespace qel_core::context
