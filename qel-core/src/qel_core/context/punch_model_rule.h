#pragma once
// Which hole-punching modes are allowed towards a range of peers.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ipv4.h"

namespace qel_core::context {

enum class PunchMode : uint8_t { IPv4Tcp = 0, IPv4Udp = 1, IPv6Tcp = 2, IPv6Udp = 3 };

struct PunchModelRule {
  uint8_t modes = 0;     // bit (1 << PunchMode) per allowed mode, at least one
  base::Ipv4Net target;  // address as written

  bool has(PunchMode m) const { return modes & (1u << uint8_t(m)); }

  // "target_ip_or_cidr,mode[,mode...]"; modes case-insensitive, '-' and '_'
  // ignored.
  static base::Result<PunchModelRule> from_str(std::string_view text);
  // Target, then the modes in fixed order, e.g. "10.26.0.0/24,IPv4Udp,IPv6Udp".
  std::string to_string() const;

  bool operator==(const PunchModelRule&) const = default;
};

}  // namespace qel_core::context
