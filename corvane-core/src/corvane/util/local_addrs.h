#pragma once
// The node's own local addresses, as the NAT description advertises them:
// addresses of physical Ethernet or wireless adapters that are up and are not
// tunnels or virtual adapters, or of the one configured interface; else the
// source address the routing picks toward public targets.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "platform/adapters.h"

namespace corvane::util {

// Lower-case fragments of adapter names that are not the node's own network
// connection.
inline constexpr std::array<std::string_view, 16> kVirtualAdapterNameFragments = {
    "tap",      "tun",    "vpn",     "virtual", "wireguard", "wintun",   "openvpn",   "tailscale",
    "zerotier", "docker", "hyper-v", "wsl",     "npcap",     "loopback", "bluetooth", "vethernet"};

// Whether the adapter's addresses count without a configured interface:
// Ethernet or wireless, no tunnel, up, no virtual name fragment in its
// friendly name (any letter case).
bool adapter_counts(const platform::AdapterInfo& adapter);

struct InterfaceAddrs {
  std::vector<boost::asio::ip::address_v4> v4;  // ascending, distinct
  std::vector<boost::asio::ip::address_v6> v6;  // ascending, distinct
};

// The choice over given lists (`collect_interface_addrs` reads them from the
// system): with an interface index only that interface's entries, else only
// those of adapters that count; then 0.0.0.0, 255.255.255.255, 127/8 and
// 224/4 go, and IPv6 addresses that are not global.
InterfaceAddrs select_interface_addrs(std::span<const platform::InterfaceAddress> addrs,
                                      std::span<const platform::AdapterInfo> adapters,
                                      std::optional<uint32_t> interface_index);
// Empty lists when the system's lists cannot be read.
InterfaceAddrs collect_interface_addrs(std::optional<uint32_t> interface_index);

// The routed source address toward the STUN servers, then public resolvers.
boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> resolve_local_ipv4(
    std::vector<std::string> stun_servers, std::optional<uint32_t> interface_index);
boost::asio::awaitable<std::optional<boost::asio::ip::address_v6>> resolve_local_ipv6(
    std::vector<std::string> stun_servers, std::optional<uint32_t> interface_index);

}  // namespace corvane::util
