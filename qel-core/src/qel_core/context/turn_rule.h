#pragma once
// Peers in `target` are reached through the node `turn_ip` instead of being
// punched.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ipv4.h"

namespace qel_core::context {

struct TurnRule {
  base::Ipv4 turn_ip;
  base::Ipv4Net target;  // address as written

  // "target_ip_or_cidr,turn_ip".
  static base::Result<TurnRule> from_str(std::string_view text);
  std::string to_string() const;

  bool operator==(const TurnRule&) const = default;
};

}  // namespace qel_core::context
