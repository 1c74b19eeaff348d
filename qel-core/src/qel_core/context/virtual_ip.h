#pragma once
// A node's virtual address: an IPv4 address with the prefix length of the
// virtual network (0-30); the host bits are the node's own and stay as given.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ipv4.h"

namespace qel_core::context {

struct VirtualIp {
  base::Ipv4 addr;
  uint8_t prefix_len = 24;

  // "a.b.c.d/n".
  std::string to_string() const;
  base::Ipv4Net net() const { return base::Ipv4Net(addr, prefix_len); }

  bool operator==(const VirtualIp&) const = default;
};

// The `ip` text: an address, optionally "/" and a prefix length (24 when
// absent), checked by `virtual_ip_net`.
base::Result<VirtualIp> parse_virtual_ip(std::string_view text);

// The one check every virtual address passes: prefix at most 30, and not the
// network or broadcast address of its network.
base::Result<VirtualIp> virtual_ip_net(base::Ipv4 addr, uint8_t prefix_len);

}  // namespace qel_core::context
