#pragma once
// ARP for IPv4 over Ethernet: recognising requests and answering them on
// behalf of any virtual address, whose MAC is fixed by the address itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/ethernet/ethernet_frame.h"

namespace qel_core::ethernet {

inline constexpr size_t kArpPacketLen = 28;
inline constexpr uint16_t kArpRequest = 1;
inline constexpr uint16_t kArpReply = 2;
// Head room left in front of a built reply, for the overlay header.
inline constexpr size_t kArpReplyHeadRoom = 16;

struct ArpPacket {
  size_t offset = 0;  // where the ARP packet starts in the frame
  uint16_t operation = 0;
  MacAddr sender_mac = 0;
  base::Ipv4 sender_ip;
  MacAddr target_mac = 0;
  base::Ipv4 target_ip;
  bool operator==(const ArpPacket&) const = default;
};

// The ARP packet of a frame: nullopt unless the frame parses, its ether type is
// 0x0806, at least 28 bytes follow the header, and it is ARP for IPv4 over
// Ethernet (hardware type 1, protocol 0x0800, lengths 6 and 4).
std::optional<ArpPacket> handle_arp_frame(std::span<const uint8_t> frame);

// The reply to an ARP request for `addr`, answered with the MAC of `addr`: a
// new buffer with 16 bytes of head room holding a copy of the request (VLAN
// tags and trailing padding kept) with addresses and operation rewritten.
// nullopt unless `frame` is a request (operation 1) whose target is `addr`.
std::optional<base::TransmissionBuffer> build_arp_reply(std::span<const uint8_t> frame,
                                                        base::Ipv4 addr);

}  // namespace qel_core::ethernet
