/*
 * Builds a node's virtual-network info and decides which addresses may belong to other nodes; both
 * derive the network and broadcast addresses by masking the node's own address with its prefix.
 */
#include "qel_core/protocol/virtual_net_info.h"

namespace qel_core::protocol {

VirtualNetInfo VirtualNetInfo::make(base::Ipv4 ip, uint8_t prefix_len,
                                    std::optional<base::Ipv4> gateway) {
  return VirtualNetInfo{
      .gateway = gateway,
      .broadcast = base::Ipv4(ip.value() | ~base::prefix_mask(prefix_len)),
      .ip = ip,
      .prefix_len = prefix_len,
  };
}

bool VirtualNetInfo::is_peer_ip(base::Ipv4 addr) const {
  if (addr.is_unspecified() || addr.is_broadcast() || addr.is_multicast()) return false;
  if (addr == network() || addr == broadcast) return false;
  return base::Ipv4Net(ip, prefix_len).contains(addr);
}

}  // namespace qel_core::protocol
