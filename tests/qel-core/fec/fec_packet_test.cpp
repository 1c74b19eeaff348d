/*
 * Checks that make_fec_packet's hand-written protobuf encoding of FecPacket is byte-identical to
 * what the generated qel::client::FecPacket serializes. Cases cover edge group ids, indexes,
 * payload sizes and shard counts. The fixed outer header bytes and the reserved tail room are also
 * checked.
 */
#include "qel_core/fec/fec_packet.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "client.pb.h"

namespace qel_core::fec {
namespace {

using Bytes = std::vector<uint8_t>;

// The hand-written encoding is byte for byte what the protobuf library writes.
TEST(FecPacketEncoding, MatchesTheProtobufLibrary) {
  const uint64_t max64 = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t group_id;
    uint32_t index;
    size_t payload_len;
    std::optional<ParityInfo> parity;
  };
  // Cases include the largest uint64 group id, indexes 127 and 128 on either side of the one-byte
  // varint limit, payloads of 128 and 200000 bytes, and all-zero parity counts that protobuf omits
  // on the wire.
  const std::vector<Case> cases = {
      {0, 0, 100, std::nullopt},        {1, 9, 16, std::nullopt},
      {max64, 127, 128, std::nullopt},  {0x1234567890ull, 11, 1402, ParityInfo{10, 2}},
      {5, 3, 200000, ParityInfo{3, 1}}, {0, 0, 0, ParityInfo{0, 0}},
      {7, 128, 18, ParityInfo{50, 50}},
  };
  for (const auto& c : cases) {
    Bytes payload(c.payload_len);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    auto packet = make_fec_packet(FecPacketHeader{.source = base::Ipv4(10, 0, 0, 1),
                                                  .destination = base::Ipv4(10, 0, 0, 2),
                                                  .ttl = 15,
                                                  .group_id = c.group_id,
                                                  .packet_index = c.index,
                                                  .parity = c.parity},
                                  payload, 16);
    qel::client::FecPacket msg;
    msg.set_group_id(c.group_id);
    msg.set_packet_index(c.index);
    msg.set_payload(payload.data(), payload.size());
    if (c.parity) {
      msg.mutable_parity_data()->set_data_shards(c.parity->data_shards);
      msg.mutable_parity_data()->set_parity_shards(c.parity->parity_shards);
    }
    std::string wire;
    ASSERT_TRUE(msg.SerializeToString(&wire));
    EXPECT_EQ(std::string(packet.payload().begin(), packet.payload().end()), wire)
        << c.group_id << "/" << c.index;
    EXPECT_EQ(packet.buffer().tail_room(), 16u);
    // The first three header bytes are fixed: byte 1 holds TTL 15 in both nibbles, and byte 2 the
    // FEC flag.
    EXPECT_EQ(packet.data()[0], 0x81);
    EXPECT_EQ(packet.data()[1], 0xFF);
    EXPECT_EQ(packet.data()[2], 0x20);
  }
}

// Zero group id and index, with no parity, are left off the wire, so the payload field alone
// remains: a tag byte, a length byte of 20, then the 20 inner bytes, 22 in all.
TEST(FecPacketEncoding, DataPacketOfGroupZeroIndexZeroHoldsOnlyThePayload) {
  const Bytes inner(20, 0xAB);
  auto p = make_fec_packet(FecPacketHeader{}, inner, 0);
  ASSERT_EQ(p.payload().size(), 22u);
  EXPECT_EQ(p.payload()[0], 0x1A);
  EXPECT_EQ(p.payload()[1], 20);
}

}  // namespace
}  // namespace qel_core::fec
