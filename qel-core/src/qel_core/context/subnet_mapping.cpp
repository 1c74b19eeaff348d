/*
 * Parses, prints and applies subnet mappings. parse splits and checks the text, to_string writes
 * it back in the same form, and forward and reverse move an address between the mapped and actual
 * networks while keeping its offset. The two directions pick a mapping differently: forward takes
 * the first match and reverse takes the longest prefix. With overlapping lists, their answers need
 * not undo each other.
 */
#include "qel_core/context/subnet_mapping.h"

#include <vector>

#include <fmt/format.h>

#include "qel_core/context/ip_text.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

namespace {

// Moves an address from one network to another of the same size, keeping
// its offset (32-bit wrap-around, as the translation is defined).
base::Ipv4 translate(base::Ipv4 addr, const base::Ipv4Net& from, const base::Ipv4Net& to) {
  return base::Ipv4(addr.value() - from.network().value() + to.network().value());
}

}  // namespace

base::Result<SubnetMapping> SubnetMapping::parse(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Splits on every comma so extra commas are counted: "a,b,c" gives three pieces and is refused
  // below.
  for (size_t start = 0;;) {
    auto comma = text.find(',', start);
    pieces.push_back(trim(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.size() != 2) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "invalid subnet mapping '{}', expected mapped_cidr,actual_cidr", text);
  }
  auto mapped = parse_ipv4_net(pieces[0]);
  if (!mapped) {
    return base::failf(base::ErrorKind::InvalidInput, "invalid mapped CIDR '{}'", pieces[0]);
  }
  auto actual = parse_ipv4_net(pieces[1]);
  if (!actual) {
    return base::failf(base::ErrorKind::InvalidInput, "invalid actual CIDR '{}'", pieces[1]);
  }
  // Kept as written, so a saved configuration reads back the same; the
  // translation uses the network addresses only.
  auto m = *mapped;
  auto a = *actual;
  if (m.prefix_len() != a.prefix_len()) {
    return base::failf(base::ErrorKind::InvalidInput, "subnet mapping masks must match: {} and {}",
                       m, a);
  }
  // A /0 mapping would cover every address, and equal networks would map onto themselves, so both
  // are refused.
  if (m.prefix_len() == 0 || m.network() == a.network()) {
    return base::failf(base::ErrorKind::InvalidInput, "mapped and actual networks must differ: {}",
                       m);
  }
  return SubnetMapping{m, a};
}

std::string SubnetMapping::to_string() const { return fmt::format("{},{}", mapped, actual); }

std::optional<base::Ipv4> SubnetMapping::forward(std::span<const SubnetMapping> list,
                                                 base::Ipv4 addr) {
  for (const auto& m : list) {
    if (m.mapped.contains(addr)) return translate(addr, m.mapped, m.actual);
  }
  return std::nullopt;
}

std::optional<base::Ipv4> SubnetMapping::reverse(std::span<const SubnetMapping> list,
                                                 base::Ipv4 addr) {
  const SubnetMapping* best = nullptr;
  for (const auto& m : list) {
    // Using >= lets a later mapping of equal prefix length replace an earlier one.
    if (m.actual.contains(addr) && (!best || m.actual.prefix_len() >= best->actual.prefix_len())) {
      best = &m;
    }
  }
  if (!best) return std::nullopt;
  return translate(addr, best->actual, best->mapped);
}

}  // namespace qel_core::context
