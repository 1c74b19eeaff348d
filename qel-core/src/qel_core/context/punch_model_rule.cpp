#include "qel_core/context/punch_model_rule.h"

#include <vector>

#include <fmt/format.h>

#include "qel_core/context/ip_target.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

namespace {

constexpr std::string_view kModeNames[] = {"IPv4Tcp", "IPv4Udp", "IPv6Tcp", "IPv6Udp"};

std::vector<std::string_view> split_trimmed(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    pieces.push_back(trim(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

}  // namespace

base::Result<PunchModelRule> PunchModelRule::from_str(std::string_view text) {
  auto pieces = split_trimmed(text);
  bool any_empty = false;
  for (auto p : pieces) any_empty = any_empty || p.empty();
  if (pieces.size() < 2 || any_empty) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "invalid punch model rule '{}', expected target_ip_or_cidr,mode[,mode...]",
                       text);
  }
  auto target = parse_ip_target(pieces[0]);
  if (!target) {
    return base::failf(base::ErrorKind::InvalidInput, "invalid punch target '{}': {}", pieces[0],
                       target.error().full());
  }
  PunchModelRule rule;
  rule.target = *target;
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string key;
    for (char c : to_lower(pieces[i])) {
      if (c != '-' && c != '_') key.push_back(c);
    }
    bool found = false;
    for (uint8_t m = 0; m < 4; ++m) {
      if (key == to_lower(kModeNames[m])) {
        rule.modes |= uint8_t(1u << m);
        found = true;
      }
    }
    if (!found) {
      return base::failf(
          base::ErrorKind::InvalidInput,
          "invalid punch mode '{}', expected one of: IPv4Tcp, IPv4Udp, IPv6Tcp, IPv6Udp",
          pieces[i]);
    }
  }
  return rule;
}

std::string PunchModelRule::to_string() const {
  std::string out = format_ip_target(target);
  for (uint8_t m = 0; m < 4; ++m) {
    if (modes & (1u << m)) {
      out += ',';
      out += kModeNames[m];
    }
  }
  return out;
}

}  // namespace qel_core::context
