#pragma once
// The flows' share of the enhanced tunnel's boot. First (before the QUIC
// endpoint) the tunnel's own user-space stack, on nodes with a device: the
// internal NAT's settings with the instance MTU, one raw socket for every
// protocol, the stack output task, the stack handed to the device outbound
// path for the diversion, and handed to the instance so that it is closed
// after the endpoint. Last (once the QUIC client exists) the two listeners
// that carry diverted TCP connections and IP flows over it.
//
//   auto stack = create_ip_stack(s, tunnel_group);             // step 1
//   auto service = make_flow_service(s, *stack, port_proxy);   // for the QUIC server
//   ... endpoint, server, client ...
//   if (*stack) start_flow_listeners(**stack, client, spawn_into(tunnel_group));  // step 11
//   ... once the inbound path exists:
//   attach_ip_stack(s, **stack, tunnel_group);

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "netstack/raw_endpoint.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_service.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_timings.h"
#include "qel_core/enhanced_tunnel/quic_over/stack_output.h"
#include "qel_core/enhanced_tunnel/quic_over/streams.h"

namespace qel_core::core {
struct StartState;
class TaskGroup;
}  // namespace qel_core::core

namespace qel_core::enhanced_tunnel::quic_over {

struct IpStack {
  std::shared_ptr<netstack::Stack> stack;
  netstack::RawEndpoint raw;
};

// For an instance being started (nodes with a device): the stack and its
// raw socket, handed to the instance so that they close after what is
// opened later (the QUIC endpoint). Its output runs once the device side
// exists (attach_ip_stack).
base::Result<std::optional<IpStack>> create_ip_stack(core::StartState& s,
                                                     const std::shared_ptr<core::TaskGroup>& group);

// Once the inbound path is built: the stack output task into the device,
// and the stack handed to the device outbound path for the diversion.
void attach_ip_stack(core::StartState& s, const IpStack& stack,
                     const std::shared_ptr<core::TaskGroup>& group);

// The TCP listener and the IP flow dispatcher over the stack.
void start_flow_listeners(const IpStack& stack, std::shared_ptr<StreamOpener> opener,
                          FlowSpawn spawn, FlowTimings timings = {});

// The service of the streams peers open, over what the instance holds.
std::shared_ptr<StreamService> make_flow_service(
    const core::StartState& s, const std::optional<IpStack>& stack,
    std::shared_ptr<const nat::PortProxyContext> ports);

}  // namespace qel_core::enhanced_tunnel::quic_over
