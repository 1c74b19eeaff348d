/*
 * Parses a turn rule from "target,turn_ip" and writes it back in the same form; from_str trims
 * both sides and names the failing part in its error.
 */
#include "qel_core/context/turn_rule.h"

#include <fmt/format.h>

#include "qel_core/context/ip_target.h"
#include "qel_core/context/ip_text.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

base::Result<TurnRule> TurnRule::from_str(std::string_view text) {
  auto comma = text.find(',');
  // Exactly one comma is allowed: none, or a second one, is refused before any address is read.
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "invalid turn rule '{}', expected target_ip_or_cidr,turn_ip", text);
  }
  auto target_text = trim(text.substr(0, comma));
  auto turn_text = trim(text.substr(comma + 1));
  auto target = parse_ip_target(target_text);
  if (!target) {
    return base::failf(base::ErrorKind::InvalidInput, "invalid turn target '{}': {}", target_text,
                       target.error().full());
  }
  auto turn_ip = parse_ipv4(turn_text);
  if (!turn_ip) {
    // The message gives a fixed syntax text rather than the parser's detail.
    return base::failf(base::ErrorKind::InvalidInput, "invalid turn IP '{}': {}", turn_text,
                       kInvalidIpv4Syntax);
  }
  return TurnRule{*turn_ip, *target};
}

std::string TurnRule::to_string() const {
  return fmt::format("{},{}", format_ip_target(target), turn_ip);
}

}  // namespace qel_core::context
