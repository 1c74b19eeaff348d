#pragma once
// What the internal NAT's user-space stack sends (the answers to peers)
// leaves as overlay packets: towards the packet's destination inside the
// virtual network (its source translated when it lies in a mapped subnet),
// or to the node that advertises the subnet of the destination. Relay
// clients (IKEv2, WireGuard) are served through the servers. Each packet
// is built in place in the buffer the stack wrote it into.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/transmission_buffer.h"
#include "qel_core/protocol/virtual_net_info.h"
#include "qel_core/tunnel_core/outbound/context.h"

namespace netstack {
class StackOutput;
}

namespace qel_core::tunnel_core::outbound {

inline constexpr const char* kNoSourceIp = "Not src ip";

// One packet of the stack (with at least 16 bytes of head room): sent, or
// dropped with success (too short, no node serves its destination); "Not
// src ip" before the node has an address; the send's error otherwise.
boost::asio::awaitable<base::Result<void>> send_stack_packet(
    const OutboundContext& ctx, base::TransmissionBuffer packet,
    std::optional<protocol::VirtualNetInfo> net);

// Sends every packet of the stack's output until the stack is gone; a
// packet's failure is logged ("ip_stack_recv_task,{}") and the next one goes.
boost::asio::awaitable<void> ip_stack_recv_task(
    netstack::StackOutput output, std::shared_ptr<const OutboundContext> ctx,
    std::function<std::optional<protocol::VirtualNetInfo>()> net);

}  // namespace qel_core::tunnel_core::outbound
