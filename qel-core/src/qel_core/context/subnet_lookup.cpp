/*
 * Linear scans: the first route whose network holds the address gives its target, so list order
 * decides overlaps. The subnet check needs any match, and an empty list matches nothing.
 */
#include "qel_core/context/subnet_lookup.h"

namespace qel_core::context {

std::optional<base::Ipv4> node_for_subnet(std::span<const InputRoute> routes, base::Ipv4 addr) {
  for (const auto& r : routes) {
    if (r.net.contains(addr)) return r.target_ip;
  }
  return std::nullopt;
}

bool in_local_subnets(std::span<const base::Ipv4Net> subnets, base::Ipv4 addr) {
  for (const auto& n : subnets) {
    if (n.contains(addr)) return true;
  }
  return false;
}

}  // namespace qel_core::context
