#pragma once
// IPv4 addresses and networks as plain values. An address is a 32-bit number
// with the first octet most significant, the form every wire format here uses.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

class Ipv4 {
 public:
  constexpr Ipv4() = default;
  constexpr explicit Ipv4(uint32_t value) : value_(value) {}
  constexpr Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
      : value_(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d) {}

  // Dotted-quad text only: four decimal octets 0-255, no sign, no spaces, no
  // leading zero in an octet of two or more digits.
  static std::optional<Ipv4> parse(std::string_view text);
  // Four bytes in network order.
  static constexpr Ipv4 from_bytes(const uint8_t* p) { return Ipv4(p[0], p[1], p[2], p[3]); }

  constexpr uint32_t value() const { return value_; }
  constexpr std::array<uint8_t, 4> octets() const {
    return {uint8_t(value_ >> 24), uint8_t(value_ >> 16), uint8_t(value_ >> 8), uint8_t(value_)};
  }
  constexpr void write_bytes(uint8_t* p) const {
    p[0] = uint8_t(value_ >> 24);
    p[1] = uint8_t(value_ >> 16);
    p[2] = uint8_t(value_ >> 8);
    p[3] = uint8_t(value_);
  }
  std::string to_string() const;

  constexpr bool is_unspecified() const { return value_ == 0; }
  constexpr bool is_broadcast() const { return value_ == 0xFFFFFFFFu; }
  constexpr bool is_multicast() const { return (value_ >> 28) == 0xE; }
  constexpr bool is_loopback() const { return (value_ >> 24) == 127; }
  constexpr bool is_private() const {
    return (value_ >> 24) == 10 || (value_ >> 20) == 0xAC1 || (value_ >> 16) == 0xC0A8;
  }
  constexpr bool is_link_local() const { return (value_ >> 16) == 0xA9FE; }

  constexpr auto operator<=>(const Ipv4&) const = default;

 private:
  uint32_t value_ = 0;
};

// The netmask of a prefix length 0-32.
constexpr uint32_t prefix_mask(uint8_t prefix_len) {
  return prefix_len == 0 ? 0 : prefix_len >= 32 ? 0xFFFFFFFFu : ~uint32_t(0) << (32 - prefix_len);
}

// An IPv4 network: an address and a prefix length 0-32. Host bits are kept as
// given; `network()` clears them.
class Ipv4Net {
 public:
  constexpr Ipv4Net() = default;
  constexpr Ipv4Net(Ipv4 addr, uint8_t prefix_len) : addr_(addr), prefix_len_(prefix_len) {}

  // "a.b.c.d/n" with n 0-32.
  static std::optional<Ipv4Net> parse(std::string_view text);

  constexpr Ipv4 addr() const { return addr_; }
  constexpr uint8_t prefix_len() const { return prefix_len_; }
  constexpr uint32_t mask() const { return prefix_mask(prefix_len_); }
  constexpr Ipv4 network() const { return Ipv4(addr_.value() & mask()); }
  constexpr Ipv4 broadcast() const { return Ipv4(addr_.value() | ~mask()); }
  constexpr bool contains(Ipv4 a) const { return (a.value() & mask()) == network().value(); }
  // The same network with host bits cleared.
  constexpr Ipv4Net trunc() const { return Ipv4Net(network(), prefix_len_); }
  std::string to_string() const;

  constexpr auto operator<=>(const Ipv4Net&) const = default;

 private:
  Ipv4 addr_;
  uint8_t prefix_len_ = 0;
};

}  // namespace base

template <>
struct fmt::formatter<base::Ipv4> : fmt::formatter<std::string_view> {
  auto format(base::Ipv4 a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<base::Ipv4Net> : fmt::formatter<std::string_view> {
  auto format(base::Ipv4Net n, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(n.to_string(), ctx);
  }
};
