/*
 * Validates and normalises a configuration before an instance starts, resolves the outbound
 * interface text to an index and a name, and settles the MTU. check_core_config runs its steps in
 * a fixed order and returns the first failure. Some steps rewrite the configuration in place
 * (repeated turn rules dropped, punch rules merged per target, mappings truncated and
 * deduplicated) before later steps read it. Every refusal is an InvalidInput error whose text is
 * built with fmt.
 */
#include "qel_core/core/config_checks.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "qel_core/context/ip_ranges.h"

namespace qel_core::core {

namespace {

using context::CoreConfig;
using context::SubnetMapping;

const base::log::Logger& core_log() {
  static const auto log = base::log::get("qel_core::core");
  return log;
}

template <class... Args>
base::Result<void> refuse(fmt::format_string<Args...> f, Args&&... args) {
  return base::fail(base::ErrorKind::InvalidInput, fmt::format(f, std::forward<Args>(args)...));
}

// Keeps the first item of each group that `same` calls equal, in the original order. It compares
// each item with every kept one, so the cost is quadratic in the list length.
template <class T, class Same>
void remove_repeated(std::vector<T>& list, Same same) {
  std::vector<T> kept;
  kept.reserve(list.size());
  for (auto& item : list) {
    const bool seen =
        std::any_of(kept.begin(), kept.end(), [&](const T& k) { return same(k, item); });
    if (!seen) kept.push_back(std::move(item));
  }
  list = std::move(kept);
}

// Rules with one target collapse into the first such rule, with the modes OR'd: two rules for T
// with modes 0b01 and 0b10 become one rule for T with 0b11, at the first rule's position.
void merge_punch_rules(std::vector<context::PunchModelRule>& rules) {
  std::vector<context::PunchModelRule> merged;
  for (const auto& r : rules) {
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const auto& m) { return m.target == r.target; });
    if (it == merged.end()) {
      merged.push_back(r);
    } else {
      it->modes |= r.modes;
    }
  }
  rules = std::move(merged);
}

base::Result<void> normalise_mappings(std::vector<SubnetMapping>& mappings) {
  for (auto& m : mappings) {
    if (m.mapped.prefix_len() != m.actual.prefix_len()) {
      return refuse("subnet mapping masks must match: {} and {}", m.mapped, m.actual);
    }
    m.mapped = m.mapped.trunc();
    m.actual = m.actual.trunc();
    if (m.mapped == m.actual) return refuse("mapped and actual networks must differ: {}", m.mapped);
  }
  remove_repeated(mappings, [](const SubnetMapping& a, const SubnetMapping& b) { return a == b; });
  return {};
}

// Pairwise over all pairs: one mapped network sent to two actual networks, or one actual network
// reached from two mapped ones, is refused. Exact duplicates were removed earlier, so they do not
// trip this check.
base::Result<void> check_mapping_conflicts(const std::vector<SubnetMapping>& m) {
  for (std::size_t i = 0; i < m.size(); ++i) {
    for (std::size_t j = i + 1; j < m.size(); ++j) {
      if (m[i].mapped == m[j].mapped && m[i].actual != m[j].actual) {
        return refuse("conflicting subnet mappings for {}: {} and {}", m[i].mapped, m[i].actual,
                      m[j].actual);
      }
      if (m[i].actual == m[j].actual && m[i].mapped != m[j].mapped) {
        return refuse("conflicting reverse subnet mappings for {}: {} and {}", m[i].actual,
                      m[i].mapped, m[j].mapped);
      }
    }
  }
  return {};
}

// Every address of each actual network lies in some `output` network: the
// network is cut at every output boundary inside it and the start of each
// piece is looked up.
base::Result<void> check_output_coverage(const std::vector<SubnetMapping>& mappings,
                                         const std::vector<base::Ipv4Net>& output) {
  const auto covered = [&](uint64_t a) {
    return std::any_of(output.begin(), output.end(), [&](const base::Ipv4Net& o) {
      const auto r = context::range_of(o);
      return a >= r.start && a < r.end;
    });
  };
  for (const auto& m : mappings) {
    const auto actual = context::range_of(m.actual);
    std::set<uint64_t> starts{actual.start};
    for (const auto& o : output) {
      const auto r = context::range_of(o);
      for (uint64_t cut : {r.start, r.end}) {
        if (cut > actual.start && cut < actual.end) starts.insert(cut);
      }
    }
    for (uint64_t s : starts) {
      if (!covered(s)) {
        return refuse(
            "actual range {} is not fully covered by output routes (first uncovered address: {})",
            m.actual, base::Ipv4(static_cast<uint32_t>(s)));
      }
    }
  }
  return {};
}

// No server needs a virtual IP. One server needs nothing more. Several servers must have distinct
// text forms, and that is checked before the IP requirement.
base::Result<void> check_servers(const CoreConfig& c) {
  if (c.server.empty()) {
    if (!c.ip) return refuse("未配置服务器时必须指定虚拟 IP");
    return {};
  }
  if (c.server.size() == 1) return {};
  std::set<std::string> seen;
  for (const auto& s : c.server) {
    if (!seen.insert(s.to_string()).second) return refuse("服务器地址不能相同");
  }
  if (!c.ip) return refuse("配置多个服务器时必须指定虚拟 IP");
  return {};
}

// Lengths are std::string sizes, that is bytes. The MTU gets only an upper bound here; settle_mtu
// checks the lower one.
base::Result<void> check_limits(const CoreConfig& c) {
  if (c.network_code.size() > kMaxNetworkCodeLen) {
    return refuse("network_code length exceeds {} characters (current: {})", kMaxNetworkCodeLen,
                  c.network_code.size());
  }
  if (c.device_id.size() > kMaxDeviceIdLen) {
    return refuse("device_id length exceeds {} characters (current: {})", kMaxDeviceIdLen,
                  c.device_id.size());
  }
  if (c.device_name.size() > kMaxDeviceNameLen) {
    return refuse("name length exceeds {} characters (current: {})", kMaxDeviceNameLen,
                  c.device_name.size());
  }
  if (c.mtu && *c.mtu > kMaxMtu) return refuse("MTU is too large (Maximum mtu: {})", kMaxMtu);
  return {};
}

// A decimal unsigned 32-bit number with at most one leading '+'.
std::optional<uint32_t> parse_index(const std::string& t) {
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // At most 10 digits keep the uint64_t accumulation from overflowing. "4294967296" passes this
  // test but fails the UINT32_MAX test below. "+" alone or "" gives nullopt, and leading zeros are
  // allowed.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Only ASCII letters are folded; every other byte must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) {
      return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips C-locale whitespace from both ends; text that is all blanks becomes empty.
std::string trim_blank(const std::string& s) {
  const auto blank = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
  };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

base::Result<OutboundInterface> resolve_text(const std::string& text,
                                             const InterfaceLookup& lookup) {
  // A numeric text is used as an index without checking that it exists. The name falls back to the
  // text when name_of knows none.
  if (auto index = parse_index(text)) {
    return OutboundInterface{index, lookup.name_of(*index).value_or(text)};
  }
  // Texts holding a NUL skip the system name lookup, and an index of 0 from that lookup counts as
  // not found, so both fall through to the adapter scan.
  if (text.find('\0') == std::string::npos) {
    if (auto index = lookup.index_of(text); index && *index != 0) {
      return OutboundInterface{index, lookup.name_of(*index).value_or(text)};
    }
  }
  auto adapters = lookup.list();
  if (!adapters) return base::with_context(std::move(adapters), "读取本机网卡列表失败");
  for (const auto& a : *adapters) {
    // The first adapter whose name or friendly name matches wins, and its system name is returned,
    // not the text as typed.
    if (!ascii_iequal(a.name, text) && !ascii_iequal(a.friendly_name, text)) continue;
    if (a.index == 0) {
      return base::failf(base::ErrorKind::InvalidInput, "出口网卡 '{}' 没有可用索引", a.name);
    }
    return OutboundInterface{a.index, a.name};
  }
  return base::failf(base::ErrorKind::InvalidInput, "找不到出口网卡 '{}'", text);
}

}  // namespace

// The turn-rule conflict check runs on the list as given, before repeated rules are removed.
// Mappings are normalised before the conflict and coverage checks read them.
base::Result<void> check_core_config(CoreConfig& c) {
  if (auto r = context::check_turn_rule_conflicts(c.turn); !r) return r;
  if (auto r = c.validate_tunnel_addr(); !r) return r;
  remove_repeated(c.turn, [](const auto& a, const auto& b) { return a == b; });
  merge_punch_rules(c.punch_model);
  if (auto r = normalise_mappings(c.subnet_mapping); !r) return r;
  if (auto r = check_mapping_conflicts(c.subnet_mapping); !r) return r;
  if (auto r = check_output_coverage(c.subnet_mapping, c.output); !r) return r;
  // The bijection checks get a sorted copy, run once per direction, so the configuration keeps its
  // own mapping order.
  auto sorted = c.subnet_mapping;
  std::sort(sorted.begin(), sorted.end(), [](const SubnetMapping& a, const SubnetMapping& b) {
    return std::tie(a.mapped, a.actual) < std::tie(b.mapped, b.actual);
  });
  if (auto r = context::check_subnet_mapping_bijection(sorted, true); !r) return r;
  if (auto r = context::check_subnet_mapping_bijection(sorted, false); !r) return r;
  if (auto r = check_servers(c); !r) return r;
  return check_limits(c);
}

InterfaceLookup InterfaceLookup::system() {
  return InterfaceLookup{platform::interface_index, platform::interface_name,
                         platform::list_interfaces};
}

base::Result<OutboundInterface> resolve_outbound_interface(const std::optional<std::string>& text,
                                                           const InterfaceLookup& lookup) {
  // An absent or all-blank value means no binding: an empty OutboundInterface, not an error.
  if (!text) return OutboundInterface{};
  const std::string trimmed = trim_blank(*text);
  if (trimmed.empty()) return OutboundInterface{};
  auto r = resolve_text(trimmed, lookup);
  if (r && r->name) SPDLOG_LOGGER_INFO(core_log(), "绑定出口网卡: {}", *r->name);
  return r;
}

base::Result<uint16_t> settle_mtu(std::optional<uint16_t> mtu) {
  // The default is used only when no MTU is set; the upper bound was enforced in check_limits.
  const uint16_t m = mtu.value_or(kDefaultMtu);
  if (m < kMinMtu) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "MTU 必须 >= {}（P2P 栈 IPv6 MTU 下限），当前配置: {}", kMinMtu, m);
  }
  return m;
}

}  // namespace qel_core::core
