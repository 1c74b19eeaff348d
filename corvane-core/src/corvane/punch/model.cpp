/*
 * Names the punch kinds, converts policy sets to and from bit masks using each kind's enum value
 * as its bit position, and evaluates a model as the intersection of its sets.
 */
#include "corvane/punch/model.h"

#include <algorithm>

namespace corvane::punch {

namespace {
// These are the kinds that from_bits and allows_any test; a kind missing here is never read from
// bits nor checked.
constexpr PunchPolicy kAllPolicies[] = {PunchPolicy::IPv4Tcp, PunchPolicy::IPv4Udp,
                                        PunchPolicy::IPv6Tcp, PunchPolicy::IPv6Udp};
}

std::string_view to_string(PunchPolicy p) {
  switch (p) {
    case PunchPolicy::IPv4Tcp:
      return "IPv4Tcp";
    case PunchPolicy::IPv4Udp:
      return "IPv4Udp";
    case PunchPolicy::IPv6Tcp:
      return "IPv6Tcp";
    case PunchPolicy::IPv6Udp:
      return "IPv6Udp";
  }
  return "Unknown";
}

PunchPolicySet PunchPolicySet::all() { return from_bits(0x0F); }

PunchPolicySet PunchPolicySet::from_bits(uint8_t bits) {
  PunchPolicySet s;
  for (PunchPolicy p : kAllPolicies) {
    // Example: bits 0b0101 give IPv4Tcp and IPv6Tcp.
    if (bits & (1u << static_cast<unsigned>(p))) s.insert(p);
  }
  return s;
}

uint8_t PunchPolicySet::bits() const {
  uint8_t b = 0;
  for (PunchPolicy p : models) b |= uint8_t(1u << static_cast<unsigned>(p));
  return b;
}

bool PunchModel::allows(PunchPolicy p) const {
  // Without the emptiness check, all_of would allow every kind for an empty model. Example: sets
  // {IPv4Udp, IPv6Udp} and {IPv4Udp} allow IPv4Udp only.
  return !set.empty() && std::all_of(set.begin(), set.end(),
                                     [p](const PunchPolicySet& s) { return s.contains(p); });
}

bool PunchModel::allows_any() const {
  return std::any_of(std::begin(kAllPolicies), std::end(kAllPolicies),
                     [this](PunchPolicy p) { return allows(p); });
}

std::string debug_string(const PunchModel& m) {
  std::string out = "PunchModel { set: [";
  for (std::size_t i = 0; i < m.set.size(); ++i) {
    if (i) out += ", ";
    out += "PunchPolicySet { models: {";
    bool first = true;
    // unordered_set iteration order is unspecified, so the names may appear in any order.
    for (PunchPolicy p : m.set[i].models) {
      if (!first) out += ", ";
      first = false;
      out += to_string(p);
    }
    out += "} }";
  }
  out += "] }";
  return out;
}

}  // namespace corvane::punch
