#include "qel_core/tunnel_core/server/transport/frame_codec.h"

#include <gtest/gtest.h>

namespace qel_core::tunnel_core::server::transport {
namespace {

std::vector<uint8_t> header_of(size_t len) {
  std::vector<uint8_t> payload(len, 0xAB);
  std::vector<uint8_t> out;
  EXPECT_TRUE(encode_frame(payload, out).has_value());
  return std::vector<uint8_t>(out.begin(), out.begin() + 4);
}

TEST(FrameCodec, GoldenBytes) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(encode_frame({}, out).has_value());
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 0}));

  const std::vector<uint8_t> payload = {0xDE, 0xAD, 0xBE};
  ASSERT_TRUE(encode_frame(payload, out).has_value());
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 3, 0xDE, 0xAD, 0xBE}));

  EXPECT_EQ(header_of(256), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(header_of(0x010203), (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03}));
  EXPECT_EQ(header_of(8388608), (std::vector<uint8_t>{0x00, 0x80, 0x00, 0x00}));
}

TEST(FrameCodec, RefusesPayloadsAboveEightMiB) {
  std::vector<uint8_t> out = {9, 9};
  const std::vector<uint8_t> big(kMaxFramePayload + 1);
  auto r = encode_frame(big, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "frame size too big");
  EXPECT_EQ(out, (std::vector<uint8_t>{9, 9}));  // untouched
}

TEST(FrameCodec, DecodesLengths) {
  struct Case {
    std::array<uint8_t, 4> header;
    std::optional<size_t> len;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0},
      {{0, 0, 1, 0}, 256},
      {{0, 0x80, 0, 0}, 8388608},
      {{0, 0x80, 0, 1}, std::nullopt},
      {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_frame_header(c.header);
    if (c.len) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.len);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().full(), "frame size too big");
    }
  }
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::transport
