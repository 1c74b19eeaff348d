#pragma once
// The internal NAT's plug-in of the core start: opens the stack's endpoints,
// spawns the NAT tasks (ICMP, TCP accept, UDP, UDP expiry, stack output)
// into the NAT group, hands the inbound path its sink and gives the instance
// the NAT's flows to close at stop.

#include <memory>

#include "qel_core/core/core_services.h"

namespace qel_core::tunnel_core {

std::shared_ptr<core::NatPlugin> make_nat_plugin();

}  // namespace qel_core::tunnel_core
