#pragma once
// Kind of virtual device: none, layer-3 TUN or layer-2 TAP.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel_core::context {

enum class DeviceMode : uint8_t { No = 0, Tun = 1, Tap = 2 };

// "no", "tun", "tap".
std::string_view to_string(DeviceMode mode);
// Exactly one of the three texts, lower case.
std::optional<DeviceMode> parse_device_mode(std::string_view text);

}  // namespace qel_core::context
