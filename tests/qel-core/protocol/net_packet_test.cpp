/*
 * Checks NetPacket, a 16-byte header followed by a payload in a TransmissionBuffer. The tests
 * cover creation from a short buffer, the wire bytes of each header field, the TTL nibbles and the
 * payload size limit. The last test builds the header in head room in front of an existing IP
 * packet.
 */
#include "qel_core/protocol/net_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel_core::protocol {
namespace {

// The buffer holds the 16-byte header plus the payload, so packet(4) is 20 bytes.
NetPacket packet(size_t payload_len) { return NetPacket::with_payload_len(payload_len, 0); }

TEST(NetPacket, NeedsAWholeHeader) {
  auto short_one = NetPacket::create(base::TransmissionBuffer(15));
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error().kind(), base::ErrorKind::InvalidInput);
  EXPECT_TRUE(short_one.error().text().empty());
  auto exact = NetPacket::create(base::TransmissionBuffer(16));
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(exact->payload().empty());
}

TEST(NetPacket, HeaderFieldsHaveTheirWireBytes) {
  auto p = packet(2);
  p.set_msg_type(MsgType::PunchStart1);
  p.set_ttl(15);
  p.set_compressed(true);
  p.set_server_flag();
  p.set_fec(true);
  p.set_ethernet_frame();
  p.set_sequence(0x01020304);
  p.set_source(base::Ipv4(10, 26, 0, 2));
  p.set_destination(base::Ipv4(255, 255, 255, 255));
  ASSERT_TRUE(p.set_payload(std::vector<uint8_t>{0xAA, 0xBB}));
  // Byte 0 holds the type with its high bit used by a flag, and byte 1 is TTL 15 in both nibbles.
  // Byte 2 holds flag bits, then come the sequence, source and destination in network order and
  // the payload.
  const std::vector<uint8_t> wire = {0x89, 0xFF, 0xF0, 0x00, 1,   2,   3,   4,    10,
                                     26,   0,    2,    255,  255, 255, 255, 0xAA, 0xBB};
  EXPECT_EQ(std::vector<uint8_t>(p.data().begin(), p.data().end()), wire);
  EXPECT_EQ(*p.msg_type(), MsgType::PunchStart1);
  EXPECT_EQ(p.sequence(), 0x01020304u);
  EXPECT_EQ(p.source(), base::Ipv4(10, 26, 0, 2));
  EXPECT_EQ(p.destination(), base::Ipv4(255, 255, 255, 255));
  EXPECT_EQ(NetPacket::source_ref(p.data()), base::Ipv4(10, 26, 0, 2));
  // source_ref works on raw bytes and returns nullopt when the slice is too short to hold the
  // source address.
  EXPECT_EQ(NetPacket::source_ref(std::vector<uint8_t>(11)), std::nullopt);

  p.set_compressed(false);
  p.set_fec(false);
  // With compressed and fec cleared, the flags that remain set give 0x50.
  EXPECT_EQ(p.flags(), 0x50);
  EXPECT_TRUE(p.has_server_flag());
  EXPECT_TRUE(p.is_ethernet_frame());
  EXPECT_FALSE(p.is_compressed());
  EXPECT_FALSE(p.is_fec());
}

// 0x91 and 0x11 both read as Quic. 0x90 reads as 16, which is not a type, so the error names the
// value with the high bit dropped.
TEST(NetPacket, TypeIgnoresTheHighBitOnReading) {
  auto p = packet(0);
  for (uint8_t b0 : {uint8_t(0x91), uint8_t(0x11)}) {
    p.data_mut()[0] = b0;
    EXPECT_EQ(*p.msg_type(), MsgType::Quic);
  }
  p.data_mut()[0] = 0x01;
  EXPECT_EQ(*p.msg_type(), MsgType::Turn);
  p.data_mut()[0] = 0x90;
  EXPECT_EQ(p.msg_type().error().full(), "invalid msg type:16");
}

TEST(NetPacket, TtlNibbles) {
  auto p = packet(0);
  // set_ttl writes the value into both nibbles: 5 gives 0x55, and 16 does not fit in four bits and
  // gives 0x00.
  for (auto [t, byte] :
       std::vector<std::pair<uint8_t, uint8_t>>{{15, 0xFF}, {16, 0x00}, {5, 0x55}}) {
    p.set_ttl(t);
    EXPECT_EQ(p.data()[1], byte) << int(t);
  }
  // With the low nibble at 0, decr_ttl leaves the byte unchanged instead of wrapping. From 0xF3 it
  // lowers only the low nibble, so initial_ttl stays 15 and ttl becomes 2.
  p.data_mut()[1] = 0xF0;
  p.decr_ttl();
  EXPECT_EQ(p.data()[1], 0xF0);
  p.data_mut()[1] = 0xF3;
  p.decr_ttl();
  EXPECT_EQ(p.data()[1], 0xF2);
  EXPECT_EQ(p.initial_ttl(), 15);
  EXPECT_EQ(p.ttl(), 2);
}

TEST(NetPacket, SetPayloadMustFit) {
  // A set_payload that does not fit leaves the length and the zeroed payload as they were.
  auto p = packet(4);  // 20 bytes
  auto r = p.set_payload(std::vector<uint8_t>(10, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().full(), "Invalid message length");
  EXPECT_EQ(p.len(), 20u);
  EXPECT_EQ(p.payload()[0], 0);
}

TEST(NetPacket, BuiltInFrontOfAnIpPacketWithoutMovingIt) {
  base::TransmissionBuffer b(base::kOutboundBufferSize, base::kOutboundHeadRoom,
                             base::kOutboundHeadRoom);
  std::vector<uint8_t> ip(20, 0);
  ip[0] = 0x45;
  ip[16] = 10, ip[17] = 0, ip[18] = 0, ip[19] = 9;
  ASSERT_TRUE(b.append(ip));
  EXPECT_EQ(ipv4_destination(b.as_slice()), base::Ipv4(10, 0, 0, 9));
  // retreat_head moves the start back by kHeaderLen into the head room, so the header lies in
  // front of the IP bytes without copying them. That area reads as zero.
  ASSERT_TRUE(b.retreat_head(kHeaderLen));
  auto p = NetPacket::create(std::move(b));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->flags(), 0);
  EXPECT_EQ(p->data()[3], 0);
  EXPECT_EQ(p->payload()[0], 0x45);
}

}  // namespace
}  // namespace qel_core::protocol
