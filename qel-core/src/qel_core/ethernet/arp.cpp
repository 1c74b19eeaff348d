/*
 * Parses ARP packets out of Ethernet frames and builds each reply by rewriting a copy of the
 * request, so any VLAN tags and padding the request carried are kept.
 */
#include "qel_core/ethernet/arp.h"

#include <algorithm>

namespace qel_core::ethernet {

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

std::optional<ArpPacket> handle_arp_frame(std::span<const uint8_t> frame) {
  auto eth = parse_ethernet_frame(frame);
  if (!eth || eth->ether_type != kEtherTypeArp) return std::nullopt;
  // This length check guards every fixed-offset read below, since the last ARP field ends at byte
  // 28.
  if (frame.size() - eth->payload_offset < kArpPacketLen) return std::nullopt;
  const uint8_t* a = frame.data() + eth->payload_offset;
  if (be16(a) != 1 || be16(a + 2) != kEtherTypeIpv4 || a[4] != 6 || a[5] != 4) return std::nullopt;
  ArpPacket arp;
  arp.offset = eth->payload_offset;
  // Standard ARP field offsets: operation at 6, sender MAC at 8, sender IP at 14, target MAC at
  // 18, target IP at 24.
  arp.operation = be16(a + 6);
  arp.sender_mac = mac_to_u64(std::span<const uint8_t, 6>(a + 8, 6));
  arp.sender_ip = base::Ipv4::from_bytes(a + 14);
  arp.target_mac = mac_to_u64(std::span<const uint8_t, 6>(a + 18, 6));
  arp.target_ip = base::Ipv4::from_bytes(a + 24);
  return arp;
}

std::optional<base::TransmissionBuffer> build_arp_reply(std::span<const uint8_t> frame,
                                                        base::Ipv4 addr) {
  auto req = handle_arp_frame(frame);
  if (!req || req->operation != kArpRequest || req->target_ip != addr) return std::nullopt;
  // The reply is never shorter than the ARP packet, so every write below lands inside the buffer.
  size_t len = std::max(frame.size(), req->offset + kArpPacketLen);
  base::TransmissionBuffer buf(kArpReplyHeadRoom + len, kArpReplyHeadRoom, kArpReplyHeadRoom);
  if (!buf.append(frame) || !buf.set_len(len)) return std::nullopt;
  auto out = buf.as_mut_slice();
  const MacAddr own = mac_from_ipv4(addr);
  // The reply goes to the MAC the requester names in ARP, not the frame's
  // source, so a request relayed by a bridge is still answered correctly.
  write_mac(out.subspan<0, 6>(), req->sender_mac);
  write_mac(out.subspan<6, 6>(), own);
  uint8_t* a = out.data() + req->offset;
  // The operation field is big-endian: high byte 0, low byte 2 for a reply.
  a[6] = 0;
  a[7] = uint8_t(kArpReply);
  write_mac(std::span<uint8_t, 6>(a + 8, 6), own);
  // Sender and target swap: addr answers as the sender and the requester becomes the target.
  addr.write_bytes(a + 14);
  write_mac(std::span<uint8_t, 6>(a + 18, 6), req->sender_mac);
  req->sender_ip.write_bytes(a + 24);
  return buf;
}

}  // namespace qel_core::ethernet
