/*
 * Maps DeviceMode to and from its lower-case text; parsing accepts exact matches only.
 */
#include "qel_core/context/device_mode.h"

namespace qel_core::context {

std::string_view to_string(DeviceMode mode) {
  switch (mode) {
    case DeviceMode::No:
      return "no";
    case DeviceMode::Tun:
      return "tun";
    case DeviceMode::Tap:
      return "tap";
  }
  // A value outside the three enumerators renders as "tun".
  return "tun";
}

std::optional<DeviceMode> parse_device_mode(std::string_view text) {
  if (text == "no") return DeviceMode::No;
  if (text == "tun") return DeviceMode::Tun;
  if (text == "tap") return DeviceMode::Tap;
  return std::nullopt;
}

}  // namespace qel_core::context
