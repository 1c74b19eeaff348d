/*
 * Tests the length-prefixed TCP frame codec: a 4-byte big-endian length, then that many payload
 * bytes, up to 65536. The decoder is fed a ByteBuf and gives back a Result holding an optional
 * Payload: an error for a bad header, an empty optional when more bytes are needed, or a frame
 * whose bytes are removed from the buffer. The encoder does the reverse into gather buffers, and
 * the factory hands out decoder/encoder pairs.
 */
#include <gtest/gtest.h>

#include "corvane/codec/tcp_frame.h"

namespace {

using corvane::codec::ByteBuf;
using corvane::codec::Payload;
using corvane::codec::TcpFrameDecoder;
using corvane::codec::TcpFrameEncoder;

// Builds a ByteBuf holding exactly the listed bytes, for short hand-written wire images.
ByteBuf buf_of(std::initializer_list<uint8_t> bytes) {
  ByteBuf b;
  std::vector<uint8_t> v(bytes);
  b.append(v);
  return b;
}

TEST(TcpFrameDecoder, EmptyFrame) {
  TcpFrameDecoder d;
  // A zero length is a valid frame: the four header bytes are consumed and an empty payload comes
  // out.
  auto b = buf_of({0, 0, 0, 0});
  auto r = d.decode(b);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->empty());
  EXPECT_TRUE(b.empty());
}

TEST(TcpFrameDecoder, MaximumFrame) {
  TcpFrameDecoder d;
  ByteBuf b;
  // Big-endian 0x00010000 is 65536, the largest length the decoder accepts.
  std::vector<uint8_t> wire = {0x00, 0x01, 0x00, 0x00};
  // The i * 7 pattern varies byte by byte, so a payload read from the wrong offset fails the
  // comparison.
  for (int i = 0; i < 65536; ++i) wire.push_back(uint8_t(i * 7));
  b.append(wire);
  auto r = d.decode(b);
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->len(), 65536u);
  EXPECT_TRUE(std::equal((*r)->as_slice().begin(), (*r)->as_slice().end(), wire.begin() + 4));
  // Room for the overlay header in front and the seal tag behind.
  EXPECT_EQ((*r)->head_room(), corvane::codec::kPayloadHeadRoom);
  EXPECT_EQ((*r)->tail_room(), corvane::codec::kPayloadTailRoom);
  EXPECT_TRUE(b.empty());
}

TEST(TcpFrameDecoder, OversizedHeaderFailsAtOnce) {
  // 65537 is one above the limit and 0xFFFFFFFF is the largest header value; each fails from the
  // header alone, with no payload bytes present.
  for (uint32_t n : {65537u, 70000u, 0xFFFFFFFFu}) {
    TcpFrameDecoder d;
    auto b = buf_of({uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    auto r = d.decode(b);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidData);
    EXPECT_EQ(r.error().full(), fmt::format("frame too large: {}", n));
    EXPECT_EQ(b.size(), 4u);  // unchanged
  }
}

TEST(TcpFrameDecoder, SplitFrameReservesTheMissingBytes) {
  TcpFrameDecoder d;
  // The header announces 5 bytes but only 2 follow, so 3 are missing.
  auto b = buf_of({0, 0, 0, 5, 'A', 'B'});
  auto r = d.decode(b);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The decoder makes room for the missing bytes, so the next read can take them without growing
  // the buffer.
  EXPECT_GE(b.free_space(), 3u);
  EXPECT_EQ(b.size(), 6u);
  const uint8_t rest[] = {'C', 'D', 'E'};
  b.append(rest);
  r = d.decode(b);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::string((*r)->as_slice().begin(), (*r)->as_slice().end()), "ABCDE");
}

TEST(TcpFrameDecoder, ByteByByteAndTwoFramesInOneBuffer) {
  // One byte at a time: nothing until the whole frame is in.
  TcpFrameDecoder d;
  const std::vector<uint8_t> wire = {0, 0, 0, 2, 'h', 'i', 0, 0, 0, 1, '!'};
  ByteBuf b;
  std::vector<std::string> frames;
  for (uint8_t byte : wire) {
    const uint8_t one[] = {byte};
    b.append(one);
    // Drains every complete frame after each appended byte, since one byte can complete a frame.
    for (;;) {
      auto r = d.decode(b);
      ASSERT_TRUE(r);
      if (!*r) break;
      frames.emplace_back((*r)->as_slice().begin(), (*r)->as_slice().end());
    }
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"hi", "!"}));

  // Both frames at once come out in two calls, in order.
  ByteBuf all;
  all.append(wire);
  // The same decoder is reused after the byte-by-byte run.
  auto a = d.decode(all);
  auto c = d.decode(all);
  ASSERT_TRUE(a && *a && c && *c);
  EXPECT_EQ(std::string((*a)->as_slice().begin(), (*a)->as_slice().end()), "hi");
  EXPECT_EQ(std::string((*c)->as_slice().begin(), (*c)->as_slice().end()), "!");
  EXPECT_TRUE(all.empty());
}

TEST(TcpFrameDecoder, ThreeHeaderBytesNeedMore) {
  TcpFrameDecoder d;
  ByteBuf b;
  // Only three of the four header bytes are here, so the length is unknown and nothing can be
  // reserved yet.
  const uint8_t three[] = {0, 0, 1};
  b.append(three);
  const auto room = b.free_space();
  auto r = d.decode(b);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(b.free_space(), room);
}

TEST(TcpFrameEncoder, HeaderAndLimit) {
  TcpFrameEncoder e;
  Payload max = corvane::codec::new_payload(65536);
  for (auto& b : max.as_mut_slice()) b = 0xAB;
  std::vector<boost::asio::const_buffer> out;
  ASSERT_TRUE(e.encode(max, out));
  ASSERT_EQ(out.size(), 2u);
  const auto* h = static_cast<const uint8_t*>(out[0].data());
  // 65536 in big-endian order is 0, 1, 0, 0.
  EXPECT_EQ(std::vector<uint8_t>(h, h + out[0].size()), (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(out[1].data(), max.as_slice().data());  // the payload is not copied
  EXPECT_EQ(out[1].size(), 65536u);

  Payload big = corvane::codec::new_payload(65537);
  std::vector<boost::asio::const_buffer> none;
  // A payload one byte over the limit is refused as bad input, and nothing is appended to the
  // output.
  auto r = e.encode(big, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().full(), "frame too large: 65537");
  EXPECT_TRUE(none.empty());

  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  Payload five = corvane::codec::payload_of(hello);
  out.clear();
  ASSERT_TRUE(e.encode(five, out));
  h = static_cast<const uint8_t*>(out[0].data());
  EXPECT_EQ(std::vector<uint8_t>(h, h + 4), (std::vector<uint8_t>{0, 0, 0, 5}));
}

TEST(CodecFactory, DefaultMakesIndependentPairs) {
  auto f = corvane::codec::default_factory();
  auto copy = f->duplicate();
  ASSERT_NE(copy, nullptr);
  auto a = copy->make_codec(base::SocketAddr());
  auto b = copy->make_codec(base::SocketAddr());
  ASSERT_TRUE(a && b);
  // Each make_codec call gives its own decoder and encoder objects, so connections share no
  // decoding state.
  EXPECT_NE(a->decoder.get(), b->decoder.get());
  EXPECT_NE(a->encoder.get(), b->encoder.get());
}

}  // namespace
