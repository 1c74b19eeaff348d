/*
 * Names NAT types and decides whether a new NAT description differs from the old one in the fields
 * that punching depends on.
 */
#include "qel_core/protocol/nat_info.h"

namespace qel_core::protocol {

std::string_view to_string(NatType type) {
  return type == NatType::Symmetric ? "Symmetric" : "Cone";
}

bool NatInfo::is_changed(const NatInfo& old, const NatInfo& next) {
  if (old.nat_type != next.nat_type || old.public_ips != next.public_ips ||
      old.local_ipv4 != next.local_ipv4 || old.local_ipv4s != next.local_ipv4s ||
      old.ipv6 != next.ipv6 || old.local_udp_ports != next.local_udp_ports ||
      old.local_tcp_port != next.local_tcp_port)
    return true;
  // Testing only next's type is enough: when the two types differ, the first check has already
  // returned true.
  if (next.nat_type == NatType::Cone && (old.public_udp_ports != next.public_udp_ports ||
                                         old.public_tcp_port != next.public_tcp_port ||
                                         old.mapping_tcp_addr != next.mapping_tcp_addr ||
                                         old.mapping_udp_addr != next.mapping_udp_addr))
    return true;
  return false;
}

}  // namespace qel_core::protocol
