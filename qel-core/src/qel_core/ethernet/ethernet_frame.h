#pragma once
// Ethernet frames as a TAP device reads and writes them: header parsing with
// VLAN tags skipped, MAC addresses, and moving an IPv4 packet in and out of a
// frame without copying it.
//
// A MAC address is a 48-bit number in 64 bits, the first byte on the wire as
// the lowest 8 bits (b0 + b1*2^8 + ... + b5*2^40).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/ipv4.h"
#include "base/transmission_buffer.h"

namespace qel_core::ethernet {

using MacAddr = uint64_t;

inline constexpr size_t kEthernetHeaderLen = 14;
inline constexpr size_t kVlanTagLen = 4;
// At most this many stacked VLAN tags are skipped.
inline constexpr int kMaxVlanTags = 4;

inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint16_t kEtherTypeArp = 0x0806;
inline constexpr uint16_t kEtherTypeVlan = 0x8100;     // IEEE 802.1Q
inline constexpr uint16_t kEtherTypeQinQ = 0x88A8;     // IEEE 802.1ad
inline constexpr uint16_t kEtherTypeVlanOld = 0x9100;  // pre-standard double tagging

inline constexpr MacAddr kBroadcastMac = 0xFFFF'FFFF'FFFFull;

struct EthernetFrame {
  size_t payload_offset = 0;  // 14 plus 4 per VLAN tag skipped
  MacAddr dst_mac = 0;
  MacAddr src_mac = 0;
  uint16_t ether_type = 0;  // the inner type after VLAN tags
  bool operator==(const EthernetFrame&) const = default;
};

// nullopt when the frame is shorter than 14 bytes or a VLAN tag is cut short.
// After four tags the type read last is reported, whatever it is.
std::optional<EthernetFrame> parse_ethernet_frame(std::span<const uint8_t> frame);

MacAddr mac_to_u64(std::span<const uint8_t, 6> bytes);
// Writes `mac` as six bytes in transmission order.
void write_mac(std::span<uint8_t, 6> out, MacAddr mac);

// The fixed MAC of a virtual address: 02:00 followed by its four octets (a
// locally administered unicast address), so ARP for any node can be answered
// without asking anybody.
MacAddr mac_from_ipv4(base::Ipv4 ip);

// True for group (multicast and broadcast) addresses: bit 0 of the first byte.
constexpr bool is_group_mac(MacAddr mac) { return mac & 1; }

// The frame's IPv4 packet: moves the buffer's head past the Ethernet header
// (VLAN tags included). False, buffer unchanged, when the frame does not parse
// or does not carry IPv4.
bool strip_ethernet_ipv4(base::TransmissionBuffer& buf);

// Puts an Ethernet header in front of the IPv4 packet held by `buf`, in its
// head room. Destination: ff:ff:ff:ff:ff:ff for the limited or the network's
// broadcast address, the IPv4 multicast mapping 01:00:5e:xx:xx:xx for
// multicast, else the own adapter's MAC; source: the MAC of `sender`. False,
// buffer unchanged, for a packet under 20 bytes or less than 14 bytes of head
// room.
bool wrap_ethernet_ipv4(base::TransmissionBuffer& buf, base::Ipv4 sender, base::Ipv4 broadcast,
                        base::Ipv4 own_ip);

}  // namespace qel_core::ethernet
