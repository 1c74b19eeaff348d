#include <gtest/gtest.h>

#include "corvane/codec/tcp_frame.h"
#include "corvane/endpoint/tcp_write_batch.h"

namespace {

using corvane::codec::Payload;
using corvane::codec::payload_of;
using corvane::codec::TcpFrameEncoder;
using corvane::endpoint::TcpWriteBatch;

Payload frame_payload(std::vector<uint8_t> v) { return payload_of(v); }

// The bytes a write of the batch's unwritten vectors puts on the wire.
std::vector<uint8_t> wire_of(TcpWriteBatch& b) {
  std::vector<uint8_t> out;
  for (const auto& v : b.unwritten()) {
    const auto* p = static_cast<const uint8_t*>(v.iov_base);
    out.insert(out.end(), p, p + v.iov_len);
  }
  return out;
}

// Three frames of one encoder, whose header state is reused frame after frame.
const std::vector<uint8_t> kGolden = {
    0, 0, 0, 5,    'h', 'e', 'l', 'l', 'o',  // "hello"
    0, 0, 0, 0,                              // an empty payload
    0, 0, 1, 0x2C,                           // 300 bytes
};

void fill_golden(TcpWriteBatch& b, TcpFrameEncoder& e) {
  EXPECT_TRUE(b.add(frame_payload({'h', 'e', 'l', 'l', 'o'}), e));
  EXPECT_TRUE(b.add(frame_payload({}), e));
  std::vector<uint8_t> big(300);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i % 251);
  EXPECT_TRUE(b.add(frame_payload(big), e));
}

TcpWriteBatch golden_batch(TcpFrameEncoder& e) {
  TcpWriteBatch b;
  fill_golden(b, e);
  return b;
}

std::vector<uint8_t> golden_wire() {
  auto w = kGolden;
  for (std::size_t i = 0; i < 300; ++i) w.push_back(uint8_t(i % 251));
  return w;
}

TEST(TcpWriteBatch, GatheredFramesKeepEachHeader) {
  TcpFrameEncoder e;
  auto b = golden_batch(e);
  EXPECT_EQ(b.frames(), 3u);
  EXPECT_EQ(b.remaining(), golden_wire().size());
  EXPECT_EQ(wire_of(b), golden_wire());
}

TEST(TcpWriteBatch, PartialWritesContinueFromTheFirstUnwrittenByte) {
  const auto wire = golden_wire();
  // Each row: the lengths the system accepts, one write after the other.
  const std::vector<std::vector<std::size_t>> rows = {
      {1, 1, 1, 1, 1},       // byte by byte through the first header
      {4, 5, 4, 4},          // exactly at the slice boundaries
      {2, 9, 100},           // inside a header, across an empty frame, into the payload
      {wire.size()},         // all at once
      {wire.size() - 1, 1},  // all but the last byte
      {16, 1, 299, 1},       // up to the last header byte, then the payload in two
  };
  for (const auto& row : rows) {
    TcpFrameEncoder e;
    auto b = golden_batch(e);
    std::size_t at = 0;
    for (std::size_t n : row) {
      b.consume(n);
      at += n;
      ASSERT_EQ(wire_of(b), std::vector<uint8_t>(wire.begin() + long(at), wire.end()))
          << "after " << at << " bytes";
      EXPECT_EQ(b.remaining(), wire.size() - at);
    }
    EXPECT_EQ(b.done(), at == wire.size());
  }
}

TEST(TcpWriteBatch, RefusedFrameLeavesTheBatchAsItWas) {
  TcpFrameEncoder e;
  auto b = golden_batch(e);
  auto r = b.add(corvane::codec::new_payload(65537), e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "frame too large: 65537");
  EXPECT_EQ(b.frames(), 3u);
  EXPECT_EQ(wire_of(b), golden_wire());
}

TEST(TcpWriteBatch, CapsAndReuse) {
  TcpFrameEncoder e;
  TcpWriteBatch b;
  // Small frames: the frame count is the cap.
  while (b.has_room()) ASSERT_TRUE(b.add(frame_payload({1, 2, 3}), e));
  EXPECT_EQ(b.frames(), TcpWriteBatch::kMaxFrames);
  // Large frames: the byte count is.
  b.clear();
  EXPECT_TRUE(b.done());
  EXPECT_TRUE(b.unwritten().empty());
  while (b.has_room()) ASSERT_TRUE(b.add(corvane::codec::new_payload(65536), e));
  EXPECT_EQ(b.frames(), TcpWriteBatch::kMaxBytes / (65536 + 4) + 1);
  // A cleared batch gathers anew from its first byte.
  b.clear();
  fill_golden(b, e);
  EXPECT_EQ(wire_of(b), golden_wire());
}

}  // namespace
