#pragma once
// Address lookups shared by the server and forwarding paths.

#include <optional>
#include <span>

#include "base/ipv4.h"
#include "qel_core/context/input_route.h"

namespace qel_core::context {

// The node behind `addr` in a published route list (sorted longest prefix
// first): the target of the first entry whose network holds it.
std::optional<base::Ipv4> node_for_subnet(std::span<const InputRoute> routes, base::Ipv4 addr);

// Whether some entry of the node's output-subnet list holds `addr`.
bool in_local_subnets(std::span<const base::Ipv4Net> subnets, base::Ipv4 addr);

}  // namespace qel_core::context
