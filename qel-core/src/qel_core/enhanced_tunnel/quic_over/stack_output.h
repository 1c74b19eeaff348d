#pragma once
// What the tunnel's stack sends towards local applications (the answers of
// diverted TCP connections, the connections and payloads peers open on it)
// goes to the virtual device under the inbound delivery's acceptance rule;
// on TAP the frame's source MAC is derived from the packet's own source.

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "netstack/stack.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_timings.h"
#include "qel_core/protocol/virtual_net_info.h"
#include "qel_core/tun/sender.h"

namespace qel_core::enhanced_tunnel::quic_over {

using NetInfoFn = std::function<std::optional<protocol::VirtualNetInfo>()>;

// Until the stack closes ("IP stack recv error: {}" for another receive
// failure) or the device channel does ("IP stack send error: {}"). A packet
// that comes out before the node has a network record is dropped ("not
// network", at most once per FlowTimings::no_network_log).
boost::asio::awaitable<void> ip_stack_recv_task(netstack::StackOutput output, NetInfoFn net,
                                                tun::TunSender device, FlowTimings timings = {});

}  // namespace qel_core::enhanced_tunnel::quic_over
