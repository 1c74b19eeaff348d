/*
 * Parses and prints dotted-quad addresses and CIDR networks; Ipv4Net::parse reuses Ipv4::parse for
 * the text before the slash.
 */
#include "base/ipv4.h"

#include <charconv>

namespace base {

std::optional<Ipv4> Ipv4::parse(std::string_view text) {
  uint32_t value = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    const char* start = p;
    while (p != end && *p >= '0' && *p <= '9' && p - start < 4) ++p;
    // The scan stops after four digits, so "0001" counts as 4 and is refused without reading the
    // rest of the run.
    size_t digits = size_t(p - start);
    if (digits == 0 || digits > 3) return std::nullopt;
    // "010" is refused: some readers take a leading zero for octal.
    if (digits > 1 && *start == '0') return std::nullopt;
    unsigned octet = 0;
    // The span holds one to three digits, at most 999, so the range test below catches any octet
    // over 255.
    std::from_chars(start, p, octet);
    if (octet > 255) return std::nullopt;
    value = value << 8 | octet;
  }
  // Text after the fourth octet, as in "1.2.3.4.5", fails.
  if (p != end) return std::nullopt;
  return Ipv4(value);
}

std::string Ipv4::to_string() const {
  auto o = octets();
  return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
}

std::optional<Ipv4Net> Ipv4Net::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = Ipv4::parse(text.substr(0, slash));
  auto len_text = text.substr(slash + 1);
  if (!addr || len_text.empty() || len_text.size() > 2) return std::nullopt;
  unsigned len = 0;
  auto [ptr, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  // The end-pointer test refuses trailing characters such as "/2x"; the two-character limit above
  // already refuses "/032".
  if (ec != std::errc() || ptr != len_text.data() + len_text.size() || len > 32) {
    return std::nullopt;
  }
  return Ipv4Net(*addr, uint8_t(len));
}

std::string Ipv4Net::to_string() const {
  return fmt::format("{}/{}", addr_.to_string(), prefix_len_);
}

}  // namespace base
