#pragma once
// The node's place in the virtual network, filled at registration and copied
// out of the shared instance state when a packet is handled.

#include <cstdint>
#include <optional>

#include "base/ipv4.h"

namespace qel_core::protocol {

struct VirtualNetInfo {
  std::optional<base::Ipv4> gateway;  // the server's own virtual address
  base::Ipv4 broadcast;               // ip | host mask
  base::Ipv4 ip;
  uint8_t prefix_len = 0;  // 0-32

  // The info of address `ip` in a network of `prefix_len` bits, with the
  // directed broadcast derived from them.
  static VirtualNetInfo make(base::Ipv4 ip, uint8_t prefix_len,
                             std::optional<base::Ipv4> gateway = std::nullopt);

  base::Ipv4 network() const { return base::Ipv4(ip.value() & base::prefix_mask(prefix_len)); }

  // Whether `addr` can be another node's virtual address: inside the network,
  // neither its network nor its broadcast address, nor 0.0.0.0, the limited
  // broadcast or multicast. The own address counts.
  bool is_peer_ip(base::Ipv4 addr) const;

  bool operator==(const VirtualNetInfo&) const = default;
};

}  // namespace qel_core::protocol
