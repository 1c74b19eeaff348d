#include "qel_core/protocol/proto_codec.h"

#include <gtest/gtest.h>

#include "client.pb.h"
#include "control.pb.h"
#include "qel-core/protocol/test_bytes.h"

namespace qel_core::protocol {
namespace {

using qel_test::hex_bytes;

TEST(ProtoCodec, ProtobufLogsNothing) {
  silence_protobuf_logging();
  // Invalid UTF-8 in a proto3 text makes the generated parser log an error;
  // peers must not be able to write into our output that way.
  auto bytes = hex_bytes("1202c328");
  qel::control::ErrorResponseMsg m;
  ::testing::internal::CaptureStderr();
  bool parsed = m.ParseFromArray(bytes.data(), int(bytes.size()));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(parsed);
  EXPECT_EQ(err, "");
}

TEST(ProtoCodec, AcceptsPackedAndUnpackedRepeatedScalars) {
  // public_udp_ports 1, 2 packed, then 3 unpacked; unknown field 15 skipped.
  auto r = decode_message<qel::client::NatInfo>(hex_bytes("1a020102 1803 7803"));
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->public_udp_ports_size(), 3);
  EXPECT_EQ(r->public_udp_ports(2), 3u);
}

TEST(ProtoCodec, SkipsUnknownFieldsOfEveryWireType) {
  // Unknown 10 (varint), 11 (fixed64), 12 (len), 13 (group with an inner
  // varint), 14 (fixed32), then known field 9 = 7.
  auto r = decode_message<qel::client::NatInfo>(
      hex_bytes("5001 590102030405060708 6202aabb 6b0801 6c 7501020304 4807"));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->public_tcp_port(), 7u);
}

TEST(ProtoCodec, BadInput) {
  struct Case {
    const char* name;
    std::string hex;
    std::string error;
  };
  std::string deep;
  for (int i = 0; i < 120; ++i) deep += "6b";  // unknown field 13, start group
  const Case cases[] = {
      {"packed fixed32 of 3 bytes", "1203010203", "NatInfo.public_ips: buffer underflow"},
      {"packed varint cut short", "1a0281", "NatInfo.public_udp_ports: buffer underflow"},
      {"length beyond the end", "3205aa", "NatInfo.ipv6: buffer underflow"},
      {"fixed32 cut short", "1501", "NatInfo.public_ips: buffer underflow"},
      {"unknown fixed64 cut short", "590102", "buffer underflow"},
      {"groups nested too deep", deep, "recursion limit reached"},
      {"group closed by another field", "6b74", "unexpected end group tag"},
      {"key above 32 bits", "8080808010", "invalid key value: 4294967296"},
  };
  for (const auto& c : cases) {
    auto r = decode_message<qel::client::NatInfo>(hex_bytes(c.hex));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().full(), "failed to decode Protobuf message: " + c.error) << c.name;
  }
}

TEST(ProtoCodec, PrefixLengths) {
  EXPECT_EQ(*prefix_len_from_wire(32), 32);
  EXPECT_EQ(prefix_len_from_wire(33).error().full(), "invalid IP prefix length");
  EXPECT_EQ(prefix_len_from_wire(256).error().full(), kIntegerRangeError);
}

}  // namespace
}  // namespace qel_core::protocol
