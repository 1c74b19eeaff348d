#pragma once
// The network adapters of the system and their addresses, described as a
// Windows adapter list would describe them (interface type, tunnel type,
// operational state, friendly name), so that choosing the node's own local
// addresses reads the same on every platform.
//
// Linux: the adapters come from /sys/class/net/IF: `type` (ARPHRD_*),
// `operstate` (only "up" is up), `wireless` or `phy80211` (an 802.11
// adapter), `tun_flags` (a TUN or TAP device; TAP reports an Ethernet type and
// only this file marks it), `ifindex` and `ifalias` (the friendly name when
// set). The addresses come from getifaddrs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"

namespace platform {

// IANA ifType numbers, as the Windows adapter list reports them.
enum class AdapterType : uint32_t {
  Other = 1,
  Ethernet = 6,
  Ppp = 23,
  Loopback = 24,
  Wireless = 71,
  Tunnel = 131,
};

// Tunnel types: none, or a TUN/TAP device of the system's tunnel driver.
enum class TunnelType : uint32_t { None = 0, TunTap = 1 };

struct AdapterInfo {
  uint32_t index = 0;
  std::string name;           // the system's interface name
  std::string friendly_name;  // the alias when set, else the name
  AdapterType type = AdapterType::Other;
  TunnelType tunnel = TunnelType::None;
  bool up = false;  // operationally up

  bool operator==(const AdapterInfo&) const = default;
};

struct InterfaceAddress {
  std::string name;
  std::optional<uint32_t> index;
  boost::asio::ip::address address;
};

// One adapter as described under `sys_class_net`/`name`; nullopt when the
// directory or its ifindex cannot be read.
std::optional<AdapterInfo> read_adapter(const std::filesystem::path& sys_class_net,
                                        const std::string& name);
// Every adapter under `sys_class_net` (default /sys/class/net), ordered by index.
base::Result<std::vector<AdapterInfo>> list_adapters(
    const std::filesystem::path& sys_class_net = "/sys/class/net");
// Every IPv4 and IPv6 address of the calling thread's network namespace.
base::Result<std::vector<InterfaceAddress>> list_interface_addresses();

}  // namespace platform
