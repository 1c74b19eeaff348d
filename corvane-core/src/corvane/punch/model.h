#pragma once
// Punch models: which kinds of punching may be tried towards one peer. A
// model is the intersection of its sets, so a kind is used only when every
// side that contributed a set allows it.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace corvane::punch {

// One punch kind. The numbers are the bit positions wherever a set of kinds
// travels or is stored as a number.
enum class PunchPolicy : uint8_t { IPv4Tcp = 0, IPv4Udp = 1, IPv6Tcp = 2, IPv6Udp = 3 };

// "IPv4Tcp", "IPv4Udp", "IPv6Tcp", "IPv6Udp".
std::string_view to_string(PunchPolicy p);

struct PunchPolicyHash {
  std::size_t operator()(PunchPolicy p) const noexcept { return static_cast<std::size_t>(p); }
};

struct PunchPolicySet {
  std::unordered_set<PunchPolicy, PunchPolicyHash> models;

  // All four kinds.
  static PunchPolicySet all();
  // Bit i set means kind i; bits above 3 are ignored. No bit set is the empty
  // set (never "all": an empty set must not turn into permission).
  static PunchPolicySet from_bits(uint8_t bits);
  uint8_t bits() const;

  bool contains(PunchPolicy p) const { return models.contains(p); }
  void insert(PunchPolicy p) { models.insert(p); }
  bool empty() const { return models.empty(); }
};

struct PunchModel {
  std::vector<PunchPolicySet> set;

  // True when `set` is not empty and every set holds `p`.
  bool allows(PunchPolicy p) const;
  // Whether any kind at all is allowed; a punch with a model that allows
  // nothing is skipped altogether.
  bool allows_any() const;
};

// "PunchModel { set: [PunchPolicySet { models: {IPv4Udp, IPv4Tcp} }] }".
std::string debug_string(const PunchModel& m);

}  // namespace corvane::punch

template <>
struct fmt::formatter<corvane::punch::PunchModel> : fmt::formatter<std::string_view> {
  auto format(const corvane::punch::PunchModel& m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::punch::debug_string(m), ctx);
  }
};
