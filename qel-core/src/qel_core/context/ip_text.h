#pragma once
// The IPv4 text readers used by every configuration entry: the strict dotted
// address ("invalid IPv4 address syntax") and the network in CIDR notation
// ("invalid IP address syntax").

#include <optional>
#include <string_view>

#include "base/ipv4.h"

namespace qel_core::context {

inline constexpr std::string_view kInvalidIpv4Syntax = "invalid IPv4 address syntax";
inline constexpr std::string_view kInvalidIpSyntax = "invalid IP address syntax";

// Four decimal numbers 0-255 joined by '.', at most 15 characters, no sign,
// no white space and no leading zero in a number of two or more digits.
std::optional<base::Ipv4> parse_ipv4(std::string_view text);

// An address as above, '/', and a prefix length 0-32 in decimal digits. The
// address keeps its host bits.
std::optional<base::Ipv4Net> parse_ipv4_net(std::string_view text);

}  // namespace qel_core::context
