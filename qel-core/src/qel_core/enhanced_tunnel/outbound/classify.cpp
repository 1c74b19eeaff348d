/*
 * Decides where a packet read from the device goes, as plain functions of the packet and the
 * node's state. classify_ip picks the route of a tun-mode IPv4 packet by rules in a fixed order;
 * switch_frame does the tap-mode switch step and, while it reads the MAC table, prunes it.
 * frame_for_stack tells whether a frame belongs to a connection held by the enhanced tunnel's IP
 * stack. The outbound handlers call these functions and carry out the decisions.
 */
#include "qel_core/enhanced_tunnel/outbound/classify.h"

#include "qel_core/ethernet/arp.h"
#include "qel_core/protocol/net_packet.h"

namespace qel_core::enhanced_tunnel::outbound {

bool is_broadcast_destination(base::Ipv4 dst, const protocol::VirtualNetInfo& net) {
  // Comparing with net.broadcast covers the network's directed broadcast; the other two checks
  // cover the limited broadcast and multicast.
  return dst.is_multicast() || dst.is_broadcast() || dst == net.broadcast;
}

IpDecision classify_ip(std::span<const uint8_t> packet,
                       const std::optional<protocol::VirtualNetInfo>& net, bool no_broadcast,
                       const RelayClientTest& is_relay_client) {
  IpDecision d;
  // The high nibble of byte 0 is the IPv4 version. Without virtual network info there is no own
  // address yet, so the packet is dropped.
  if (packet.size() < 20 || (packet[0] >> 4) != 4 || !net) return d;
  // Bytes 12 and 16 hold the IPv4 source and destination addresses.
  d.source = base::Ipv4::from_bytes(&packet[12]);
  d.destination = base::Ipv4::from_bytes(&packet[16]);
  if (d.destination.is_unspecified() || d.destination == d.source) return d;
  // The gateway is tested before the relay clients, and both before broadcast, so an address
  // matching several rules gets the first.
  if (net->gateway && d.destination == *net->gateway) {
    d.route = IpRoute::Gateway;
  } else if (is_relay_client && is_relay_client(d.destination)) {
    d.route = IpRoute::RelayClient;
  } else if (is_broadcast_destination(d.destination, *net)) {
    d.route = no_broadcast ? IpRoute::Drop : IpRoute::Broadcast;
  } else {
    d.route = IpRoute::Unicast;
  }
  return d;
}

FrameDecision switch_frame(std::span<const uint8_t> frame,
                           const std::optional<protocol::VirtualNetInfo>& net, bool no_broadcast,
                           const RelayClientTest& is_relay_client, ethernet::MacTable& macs) {
  FrameDecision d;
  auto header = ethernet::parse_ethernet_frame(frame);
  if (!header) return d;
  d.header = *header;
  // A source MAC seen on the local device removes any entry that names it as remote; zero and
  // group MACs are skipped.
  if (header->src_mac != 0 && !ethernet::is_group_mac(header->src_mac)) {
    macs.remove(header->src_mac);
  }
  if (!net) return d;
  // An empty test function makes no address a relay client.
  auto relay = [&](base::Ipv4 a) { return is_relay_client && is_relay_client(a); };

  if (header->ether_type == ethernet::kEtherTypeArp) {
    if (auto arp = ethernet::handle_arp_frame(frame);
        arp && arp->operation == ethernet::kArpRequest) {
      // Only ARP requests for the gateway or a relay client are answered locally; other ARP frames
      // are flooded.
      if ((net->gateway && arp->target_ip == *net->gateway) || relay(arp->target_ip)) {
        d.route = FrameRoute::ArpReply;
        d.target = arp->target_ip;
        return d;
      }
    }
  } else if (header->ether_type == ethernet::kEtherTypeIpv4) {
    auto ip = frame.subspan(header->payload_offset);
    if (ip.size() < 20) return d;
    const base::Ipv4 dst = protocol::ipv4_destination(ip);
    // A refused broadcast returns the default decision, Drop.
    if (no_broadcast && is_broadcast_destination(dst, *net)) return d;
    if (relay(dst)) {
      d.route = FrameRoute::RelayClient;
      d.target = dst;
      return d;
    }
    if (net->gateway && header->dst_mac == ethernet::mac_from_ipv4(*net->gateway)) {
      d.route = FrameRoute::GatewayFrame;
      d.target = *net->gateway;
      return d;
    }
  }

  // Layer-2 forwarding.
  d.route = FrameRoute::Flood;
  // Group destinations are always flooded.
  if (ethernet::is_group_mac(header->dst_mac)) return d;
  auto entry = macs.lookup(header->dst_mac);
  if (!entry) return d;
  if (!macs.is_fresh(*entry)) {
    // The stale entry goes only if it has not been refreshed since the lookup, so a concurrent
    // update is kept.
    macs.remove_if_unchanged(header->dst_mac, entry->at);
    return d;
  }
  // An entry pointing at the node itself is wrong for every MAC of the node, so all of them go and
  // the frame floods.
  if (entry->peer == net->ip) {
    macs.remove_entries_for_ip(net->ip);
    return d;
  }
  d.route = FrameRoute::ToNode;
  d.target = entry->peer;
  return d;
}

bool frame_for_stack(std::span<const uint8_t> frame, const quic_over::IpStackView& stack) {
  auto header = ethernet::parse_ethernet_frame(frame);
  if (!header || header->ether_type != ethernet::kEtherTypeIpv4) return false;
  const auto ip = frame.subspan(header->payload_offset);
  if (ip.size() < 20 || (ip[0] >> 4) != 4) return false;
  // Without `rtx` the decision takes exactly the segments of connections
  // the stack holds, nothing of the node's own.
  return quic_over::divert_decision(ip, /*rtx=*/false, &stack) == quic_over::Divert::Divert;
}

}  // namespace qel_core::enhanced_tunnel::outbound
