#pragma once
// Where a packet read from the device goes: the decisions of the outbound
// handlers as plain functions of the packet and the node's state, so that
// every rule is tested by tables. The handlers (enhanced_outbound.h) carry
// the decisions out.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/ipv4.h"
#include "qel_core/enhanced_tunnel/quic_over/outbound.h"
#include "qel_core/ethernet/ethernet_frame.h"
#include "qel_core/ethernet/mac_table.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace qel_core::enhanced_tunnel::outbound {

// Whether an address is an IKEv2 or WireGuard client that may be relayed.
using RelayClientTest = std::function<bool(base::Ipv4)>;

// Tun mode, in the order the rules apply.
enum class IpRoute {
  Drop,         // not IPv4, too short, no address yet, 0.0.0.0, to itself, broadcast refused
  Gateway,      // the virtual gateway: to the servers
  RelayClient,  // an IKEv2 / WireGuard client: through a server, unsealed
  Broadcast,    // limited, directed or multicast: the broadcast fan-out
  Unicast,      // another node or a network behind one
};

struct IpDecision {
  IpRoute route = IpRoute::Drop;
  base::Ipv4 source;
  base::Ipv4 destination;
  bool operator==(const IpDecision&) const = default;
};

IpDecision classify_ip(std::span<const uint8_t> packet,
                       const std::optional<protocol::VirtualNetInfo>& net, bool no_broadcast,
                       const RelayClientTest& is_relay_client);

// True for 255.255.255.255, the network's broadcast address and multicast.
bool is_broadcast_destination(base::Ipv4 dst, const protocol::VirtualNetInfo& net);

// Tap mode: the switch step for one frame.
enum class FrameRoute {
  Drop,
  ArpReply,      // answer the ARP request for `target` locally
  RelayClient,   // strip the ethernet header, relay to the client `target`
  GatewayFrame,  // an IPv4 frame to the gateway's MAC: routed by its IPv4 content
  Flood,         // to every node
  ToNode,        // the frame whole to node `target`, if a path reaches it
};

struct FrameDecision {
  FrameRoute route = FrameRoute::Drop;
  base::Ipv4 target;
  ethernet::EthernetFrame header;
  bool operator==(const FrameDecision&) const = default;
};

// Reads and prunes `macs`: a source MAC seen on the local device is no
// longer a remote one, an expired entry goes, an entry pointing at the node
// itself goes with all entries of the node.
FrameDecision switch_frame(std::span<const uint8_t> frame,
                           const std::optional<protocol::VirtualNetInfo>& net, bool no_broadcast,
                           const RelayClientTest& is_relay_client, ethernet::MacTable& macs);

// Tap mode: whether the frame carries an IPv4 TCP segment of a connection
// the enhanced tunnel's stack holds (a peer's connection served on this
// node, answered by the local application).
bool frame_for_stack(std::span<const uint8_t> frame, const quic_over::IpStackView& stack);

}  // namespace qel_core::enhanced_tunnel::outbound
