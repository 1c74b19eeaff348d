/*
 * Reads Ethernet headers and moves IPv4 packets into and out of frames by shifting a
 * TransmissionBuffer's head, so the payload is never copied. parse_ethernet_frame converts both
 * MACs to the 64-bit form, skips VLAN tags and records where the payload starts.
 * strip_ethernet_ipv4 advances the head by that offset. wrap_ethernet_ipv4 chooses the destination
 * MAC from the packet's IPv4 destination and writes the 14-byte header into the head room.
 */
#include "qel_core/ethernet/ethernet_frame.h"

#include "qel_core/protocol/net_packet.h"

namespace qel_core::ethernet {

namespace {

// Big-endian read: the bytes 0x08 0x00 give 0x0800.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

bool is_vlan_type(uint16_t t) {
  return t == kEtherTypeVlan || t == kEtherTypeQinQ || t == kEtherTypeVlanOld;
}

}  // namespace

MacAddr mac_to_u64(std::span<const uint8_t, 6> b) {
  MacAddr m = 0;
  // Byte i fills bits 8i to 8i+7, so 02:00:0a:00:00:01 becomes 0x0100000A0002.
  for (size_t i = 0; i < 6; ++i) m |= MacAddr(b[i]) << (8 * i);
  return m;
}

void write_mac(std::span<uint8_t, 6> out, MacAddr mac) {
  for (size_t i = 0; i < 6; ++i) out[i] = uint8_t(mac >> (8 * i));
}

MacAddr mac_from_ipv4(base::Ipv4 ip) {
  auto o = ip.octets();
  const uint8_t bytes[6] = {0x02, 0x00, o[0], o[1], o[2], o[3]};
  return mac_to_u64(std::span<const uint8_t, 6>(bytes, 6));
}

std::optional<EthernetFrame> parse_ethernet_frame(std::span<const uint8_t> frame) {
  if (frame.size() < kEthernetHeaderLen) return std::nullopt;
  EthernetFrame out;
  out.dst_mac = mac_to_u64(frame.subspan<0, 6>());
  out.src_mac = mac_to_u64(frame.subspan<6, 6>());
  out.ether_type = be16(&frame[12]);
  size_t offset = kEthernetHeaderLen;
  // Each tag holds 2 bytes of tag control, then the next 2-byte type. With one 802.1Q tag the
  // inner type is read at bytes 16-17 and payload_offset is 18. The loop stops after kMaxVlanTags
  // tags even when the type is still a VLAN type.
  for (int i = 0; i < kMaxVlanTags && is_vlan_type(out.ether_type); ++i) {
    // A tag cut short fails the whole parse instead of reporting a partial header.
    if (frame.size() < offset + kVlanTagLen) return std::nullopt;
    out.ether_type = be16(&frame[offset + 2]);
    offset += kVlanTagLen;
  }
  out.payload_offset = offset;
  return out;
}

bool strip_ethernet_ipv4(base::TransmissionBuffer& buf) {
  auto frame = parse_ethernet_frame(buf.as_slice());
  if (!frame || frame->ether_type != kEtherTypeIpv4) return false;
  // The result depends only on whether advance_head returns a value.
  return buf.advance_head(frame->payload_offset).has_value();
}

bool wrap_ethernet_ipv4(base::TransmissionBuffer& buf, base::Ipv4 sender, base::Ipv4 broadcast,
                        base::Ipv4 own_ip) {
  auto packet = buf.as_slice();
  // 20 bytes is the smallest IPv4 header. Both checks run before the head moves, so these failures
  // leave the buffer as it was.
  if (packet.size() < 20 || buf.head_room() < kEthernetHeaderLen) return false;
  base::Ipv4 dst = protocol::ipv4_destination(packet);
  MacAddr dst_mac;
  if (dst.is_broadcast() || dst == broadcast) {
    dst_mac = kBroadcastMac;
  } else if (dst.is_multicast()) {
    auto o = dst.octets();
    const uint8_t bytes[6] = {0x01, 0x00, 0x5E, uint8_t(o[1] & 0x7F), o[2], o[3]};
    dst_mac = mac_to_u64(std::span<const uint8_t, 6>(bytes, 6));
  } else {
    // Unicast frames are addressed to the local adapter's MAC (from own_ip), not to the
    // destination node's.
    dst_mac = mac_from_ipv4(own_ip);
  }
  // The head has to move back before as_mut_slice, so that the slice starts at the new header's
  // first byte.
  if (!buf.retreat_head(kEthernetHeaderLen)) return false;
  auto header = buf.as_mut_slice();
  write_mac(header.subspan<0, 6>(), dst_mac);
  write_mac(header.subspan<6, 6>(), mac_from_ipv4(sender));
  // The EtherType goes on the wire big-endian, high byte first.
  header[12] = uint8_t(kEtherTypeIpv4 >> 8);
  header[13] = uint8_t(kEtherTypeIpv4 & 0xFF);
  return true;
}

}  // namespace qel_core::ethernet
