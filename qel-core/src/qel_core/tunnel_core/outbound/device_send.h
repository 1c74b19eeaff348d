#pragma once
// Device packets on their way out: the paths of their own (virtual gateway,
// IKEv2 and WireGuard clients, broadcasts) and the unicast send of a TUN
// packet as a Turn overlay packet. Every function takes a packet read from
// the device with at least 16 bytes of head room and writes the overlay
// header into it in place.

#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/protocol/msg_type.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/virtual_net_info.h"
#include "qel_core/tunnel_core/outbound/context.h"

namespace qel_core::tunnel_core::outbound {

// The relay message type for a client address: Ikev2Relay or WireGuardRelay
// when the first online entry of that address is such a client and its kind
// is allowed; nothing otherwise.
std::optional<protocol::MsgType> relay_msg_type_for(std::span<const ClientTypeEntry> clients,
                                                    const core::RuntimeSettings& settings,
                                                    base::Ipv4 addr);

// The same for the first online entry `servers` lists for `addr`, looked up
// without copying the client list (null `servers`: nothing).
std::optional<protocol::MsgType> relay_type(const ServerPath* servers,
                                            const core::RuntimeSettings& settings, base::Ipv4 addr);

// The Turn packet of a device packet for node `destination`: overlay header
// in its head room, then compressed, sealed and FEC-wrapped as `settings`
// say. The batch stage builds its unicast packets with it.
base::Result<protocol::NetPacket> encode_turn(const OutboundSender& sender,
                                              const core::RuntimeSettings& settings,
                                              base::TransmissionBuffer packet,
                                              base::Ipv4 destination,
                                              const protocol::VirtualNetInfo& net);

// Unicast TUN packet (no reverse subnet mapping here: the outbound handler
// has applied it once already). Ok when sent or dropped.
boost::asio::awaitable<base::Result<void>> send_device_packet(const OutboundContext& ctx,
                                                              base::TransmissionBuffer packet,
                                                              protocol::VirtualNetInfo net);

// A packet for the virtual gateway: Turn with the server flag, unsealed, to
// the online servers, lowest rtt first.
boost::asio::awaitable<base::Result<void>> send_to_gateway(const OutboundContext& ctx,
                                                           base::TransmissionBuffer packet,
                                                           protocol::VirtualNetInfo net);

// A packet for an IKEv2 or WireGuard client, unsealed, through a server that
// lists the client. Ok also when one of the checks drops it.
boost::asio::awaitable<base::Result<void>> send_relay_client_packet(const OutboundContext& ctx,
                                                                    base::TransmissionBuffer packet,
                                                                    base::Ipv4 client,
                                                                    protocol::VirtualNetInfo net);

// An IPv4 broadcast or multicast (TUN).
boost::asio::awaitable<base::Result<void>> send_ip_broadcast(const OutboundContext& ctx,
                                                             base::TransmissionBuffer packet,
                                                             protocol::VirtualNetInfo net);

// TAP: whether some path reaches `node` now (a p2p route, the servers or a
// fallback relay), as the unicast route decision sees it.
bool node_has_path(const OutboundContext& ctx, base::Ipv4 node,
                   const protocol::VirtualNetInfo& net);

// TAP: one whole ethernet frame to one node, as Turn with the Ethernet flag,
// compressed, sealed and FEC-grouped as the settings say. No path is
// "no route to {}".
boost::asio::awaitable<base::Result<void>> send_ip_packet(const OutboundContext& ctx,
                                                          base::TransmissionBuffer frame,
                                                          base::Ipv4 node,
                                                          protocol::VirtualNetInfo net);

// TAP: a frame for every node (broadcast, multicast or unknown destination
// MAC), as Broadcast with the Ethernet flag.
boost::asio::awaitable<base::Result<void>> send_device_broadcast(const OutboundContext& ctx,
                                                                 base::TransmissionBuffer frame,
                                                                 protocol::VirtualNetInfo net);

}  // namespace qel_core::tunnel_core::outbound
