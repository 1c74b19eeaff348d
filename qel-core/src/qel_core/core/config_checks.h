#pragma once
// The checks a configuration passes before an instance starts: limits,
// rule conflicts, subnet mappings, servers; the normalisation of repeated
// rules; the outbound interface; the MTU.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/interfaces.h"
#include "qel_core/context/core_config.h"

namespace qel_core::core {

inline constexpr std::size_t kMaxNetworkCodeLen = 32;
inline constexpr std::size_t kMaxDeviceIdLen = 64;
inline constexpr std::size_t kMaxDeviceNameLen = 128;
inline constexpr uint16_t kMaxMtu = 1500;
inline constexpr uint16_t kMinMtu = 1280;
inline constexpr uint16_t kDefaultMtu = 1380;

// Checks 1-14 in order; the first failure is returned (its text is the whole
// error). Removes repeated turn rules and subnet mappings, merges punch rules
// of one target and clears the host bits of the mappings, in place.
base::Result<void> check_core_config(context::CoreConfig& config);

struct OutboundInterface {
  std::optional<uint32_t> index;
  std::optional<std::string> name;
  bool operator==(const OutboundInterface&) const = default;
};

// Where interface names and indexes come from (the system's, or a test's).
struct InterfaceLookup {
  std::function<std::optional<uint32_t>(const std::string&)> index_of;
  std::function<std::optional<std::string>(uint32_t)> name_of;
  std::function<base::Result<std::vector<platform::InterfaceInfo>>()> list;

  static InterfaceLookup system();
};

// The configured `outbound_interface` as an index and a name: a decimal
// number (one leading '+' allowed) is an index; otherwise a name the system
// knows, else an adapter whose name or friendly name matches (ASCII case
// ignored). "找不到出口网卡 '{}'" when none does.
base::Result<OutboundInterface> resolve_outbound_interface(
    const std::optional<std::string>& text,
    const InterfaceLookup& lookup = InterfaceLookup::system());

// The configured MTU or 1380; below 1280 refused.
base::Result<uint16_t> settle_mtu(std::optional<uint16_t> mtu);

}  // namespace qel_core::core
