/*
 * Decides the fate of an inbound frame. It learns the frame's source MAC first, so learning also
 * happens for frames that are later dropped. A TAP node delivers every parsable frame; other nodes
 * answer ARP for their own address and pass only IPv4.
 */
#include "qel_core/ethernet/inbound_step.h"

#include "qel_core/ethernet/arp.h"

namespace qel_core::ethernet {

InboundFrame inbound_ethernet_step(std::span<const uint8_t> frame, base::Ipv4 source, bool tap_mode,
                                   base::Ipv4 own_ip, MacTable& macs) {
  auto header = parse_ethernet_frame(frame);
  if (!header) return InboundFrame::Drop;
  macs.learn(header->src_mac, source);
  if (tap_mode) return InboundFrame::Deliver;
  // An ARP frame that is not a request for own_ip falls through to the EtherType test and is
  // dropped.
  if (auto arp = handle_arp_frame(frame);
      arp && arp->operation == kArpRequest && arp->target_ip == own_ip) {
    return InboundFrame::AnswerArp;
  }
  return header->ether_type == kEtherTypeIpv4 ? InboundFrame::Deliver : InboundFrame::Drop;
}

}  // namespace qel_core::ethernet
