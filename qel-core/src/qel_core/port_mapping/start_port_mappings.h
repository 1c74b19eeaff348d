#pragma once
// The configured port mappings of an instance start with the enhanced
// tunnel: every TCP mapping in list order, then every UDP mapping in list
// order, each bound on its source address (an IPv6 address binds IPv6
// only) and served by its task in the instance's group. The listeners, the
// UDP sockets and every accepted connection are handed to the start state,
// so they are closed with the instance, also after a failed start.
//
// A mapping whose address cannot be bound fails the start ("Tcp port
// mapping Failed to bind to {}", "Udp port mapping Failed to bind to {}",
// the system's error as cause); the mappings bound before it stay with the
// start state, which closes them.

#include <memory>
#include <vector>

#include "base/error.h"
#include "base/socket_addr.h"
#include "qel_core/context/port_mapping.h"
#include "qel_core/port_mapping/mapping_context.h"

namespace qel_core::core {
struct StartState;
class TaskGroup;
}  // namespace qel_core::core

namespace qel_core::port_mapping {

// The local addresses bound (TCP mappings, then UDP mappings, each in list
// order). Clients are limited by the internal NAT's
// NatLimits::mapping_clients when the start state has a NAT, by the default
// limits otherwise.
base::Result<std::vector<base::SocketAddr>> start_port_mappings(
    core::StartState& s, const std::vector<context::PortMapping>& mappings,
    std::shared_ptr<enhanced_tunnel::quic_over::StreamOpener> opener,
    std::shared_ptr<core::TaskGroup> group, MappingTimings timings = {});

}  // namespace qel_core::port_mapping
