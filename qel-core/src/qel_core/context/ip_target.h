#pragma once
// The target of a punch or turn rule: an IPv4 network text, or a bare address
// meaning prefix 32.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ipv4.h"

namespace qel_core::context {

// A piece with '/' reads as a network ("invalid IP address syntax" on
// failure), otherwise as an address with prefix 32 ("invalid IPv4 address
// syntax"). The error text is the reader's text alone.
base::Result<base::Ipv4Net> parse_ip_target(std::string_view piece);

// The bare address for prefix 32, otherwise "a.b.c.d/n".
std::string format_ip_target(const base::Ipv4Net& target);

}  // namespace qel_core::context
