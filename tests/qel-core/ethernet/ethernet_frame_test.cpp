/*
 * Tests Ethernet header parsing, MAC-to-integer conversion, and wrapping and stripping an Ethernet
 * header around an IPv4 packet held in a base::TransmissionBuffer. parse_ethernet_frame reports
 * the payload offset, both MACs and the innermost type after skipping VLAN tags.
 * wrap_ethernet_ipv4 fills the header into the buffer's head room, picking the destination MAC
 * from the packet's IPv4 destination. strip_ethernet_ipv4 removes the header again only for IPv4
 * payloads, and the buffer is left untouched whenever either call refuses.
 */
#include "qel_core/ethernet/ethernet_frame.h"

#include <gtest/gtest.h>

#include "qel-core/protocol/test_bytes.h"

namespace qel_core::ethernet {
namespace {

using qel_test::hex_bytes;
using qel_test::hex_of;

// Broadcast destination followed by 11:22:33:44:55:66 as source: 12 bytes, to which each case adds
// its type and tags.
const std::string kMacs = "ffffffffffff 112233445566";

TEST(EthernetFrame, Parse) {
  struct Case {
    const char* name;
    std::string hex;
    std::optional<EthernetFrame> expected;
  };
  const MacAddr bcast = kBroadcastMac;
  const MacAddr src = 0x665544332211;  // 11:22:33:44:55:66, first byte lowest
  // Each tag adds 4 bytes to the offset, starting from 14. Four tags give 14 + 4 * 4 = 30, and a
  // fifth is not skipped, so its tag type 0x8100 is reported as the frame type.
  const Case cases[] = {
      {"13 bytes", "ffffffffffff 112233445566 08", std::nullopt},
      {"14 bytes", kMacs + "0800", EthernetFrame{14, bcast, src, 0x0800}},
      {"one 802.1Q tag", kMacs + "8100 0064 0806", EthernetFrame{18, bcast, src, 0x0806}},
      {"802.1ad then 802.1Q", kMacs + "88a8 0001 8100 0002 0800",
       EthernetFrame{22, bcast, src, 0x0800}},
      {"old double tag type", kMacs + "9100 0001 0800", EthernetFrame{18, bcast, src, 0x0800}},
      {"four tags", kMacs + "8100 0001 8100 0002 8100 0003 8100 0004 0800",
       EthernetFrame{30, bcast, src, 0x0800}},
      {"five tags: the fifth type is reported",
       kMacs + "8100 0001 8100 0002 8100 0003 8100 0004 8100 0005 0800",
       EthernetFrame{30, bcast, src, 0x8100}},
      {"tag cut short", kMacs + "8100 0001 08", std::nullopt},
      {"tag type with nothing after the header", kMacs + "8100", std::nullopt},
      {"second tag cut short", kMacs + "8100 0001 8100 00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_ethernet_frame(hex_bytes(c.hex));
    EXPECT_EQ(r, c.expected) << c.name;
  }
}

TEST(EthernetFrame, MacNumbers) {
  const uint8_t b[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  // The first byte 0x11 lands in the lowest bits. write_mac reverses this, so the two calls are
  // inverses.
  EXPECT_EQ(mac_to_u64(std::span<const uint8_t, 6>(b, 6)), 0x665544332211u);
  std::array<uint8_t, 6> out{};
  write_mac(out, 0x665544332211u);
  EXPECT_EQ(hex_of(out), "112233445566");
  std::array<uint8_t, 6> own{};
  write_mac(own, mac_from_ipv4(base::Ipv4(10, 26, 0, 5)));
  EXPECT_EQ(hex_of(own), "02000a1a0005");
  // The derived adapter MAC must not count as a group address, while broadcast does.
  EXPECT_FALSE(is_group_mac(mac_from_ipv4(base::Ipv4(10, 26, 0, 5))));
  EXPECT_TRUE(is_group_mac(kBroadcastMac));
}

// An IPv4 header-sized packet to `dst` in a buffer with `head_room` bytes free.
base::TransmissionBuffer ipv4_packet(base::Ipv4 dst, size_t head_room) {
  // After construction the buffer holds 20 bytes with head_room bytes in front, as the head() and
  // len() checks below rely on.
  base::TransmissionBuffer buf(head_room + 20, head_room, head_room + 20);
  auto p = buf.as_mut_slice();
  // 0x45 is IPv4 with a 5-word header. Bytes 12 and 16 are the source and destination address
  // fields.
  p[0] = 0x45;
  base::Ipv4(10, 26, 0, 7).write_bytes(&p[12]);
  dst.write_bytes(&p[16]);
  return buf;
}

TEST(EthernetFrame, WrapIpv4) {
  const base::Ipv4 own(10, 26, 0, 5), bcast(10, 26, 0, 255), sender(10, 26, 0, 7);
  struct Case {
    const char* name;
    base::Ipv4 dst;
    std::string dst_mac;
  };
  const Case cases[] = {
      {"unicast goes to the own adapter", base::Ipv4(10, 26, 0, 5), "02000a1a0005"},
      {"network broadcast", bcast, "ffffffffffff"},
      {"limited broadcast", base::Ipv4(255, 255, 255, 255), "ffffffffffff"},
      {"mDNS group", base::Ipv4(224, 0, 0, 251), "01005e0000fb"},
      {"SSDP group, top bit of the second octet cleared", base::Ipv4(239, 255, 255, 250),
       "01005e7ffffa"},
  };
  for (const auto& c : cases) {
    // 16 bytes of head room is enough for the 14-byte header, so wrapping moves the start back and
    // len goes from 20 to 34.
    auto buf = ipv4_packet(c.dst, 16);
    ASSERT_TRUE(wrap_ethernet_ipv4(buf, sender, bcast, own)) << c.name;
    EXPECT_EQ(buf.len(), 34u);
    EXPECT_EQ(hex_of(buf.as_slice().first(14)), c.dst_mac + "02000a1a0007" + "0800") << c.name;
    // Round trip: stripping gives back the same packet in place.
    ASSERT_TRUE(strip_ethernet_ipv4(buf));
    // Stripping returns the start to 16 and the length to 20, the same position as before
    // wrapping.
    EXPECT_EQ(buf.head(), 16u);
    EXPECT_EQ(buf.len(), 20u);
  }
}

TEST(EthernetFrame, WrapRefusals) {
  const base::Ipv4 own(10, 26, 0, 5), bcast(10, 26, 0, 255);
  // 13 bytes of head room is one short of the header, so wrapping is refused and head() stays at
  // 13.
  auto tight = ipv4_packet(own, 13);
  EXPECT_FALSE(wrap_ethernet_ipv4(tight, own, bcast, own));
  EXPECT_EQ(tight.head(), 13u);
  // A 19-byte packet is shorter than the IPv4 header the wrapper reads, so it is refused and its
  // length stays 19.
  base::TransmissionBuffer short_packet(16 + 19, 16, 16 + 19);
  EXPECT_FALSE(wrap_ethernet_ipv4(short_packet, own, bcast, own));
  EXPECT_EQ(short_packet.len(), 19u);
}

TEST(EthernetFrame, StripKeepsOnlyIpv4) {
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
    size_t payload_len;
  };
  const Case cases[] = {
      {"IPv4", kMacs + "0800 4500", true, 2},
      {"IPv4 behind a VLAN tag", kMacs + "8100 0007 0800 4500", true, 2},
      {"ARP", kMacs + "0806 0001", false, 0},
      {"IPv6", kMacs + "86dd 6000", false, 0},
      {"too short", "ffff", false, 0},
  };
  for (const auto& c : cases) {
    auto bytes = hex_bytes(c.hex);
    // The frame fills the buffer exactly, with nothing in front of it.
    base::TransmissionBuffer buf(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buf.as_mut_slice().begin());
    EXPECT_EQ(strip_ethernet_ipv4(buf), c.ok) << c.name;
    // On success only the bytes after the header remain (2 here, after 14 or 18 header bytes). On
    // refusal the length is unchanged.
    EXPECT_EQ(buf.len(), c.ok ? c.payload_len : bytes.size()) << c.name;
  }
}

}  // namespace
}  // namespace qel_core::ethernet
