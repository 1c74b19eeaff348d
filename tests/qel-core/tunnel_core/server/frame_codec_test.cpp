#include "qel_core/tunnel_core/server/transport/frame_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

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

// Feeds `stream` to a splitter in reads of the given sizes (the last size
// repeats) and collects every frame, stopping at the first error.
struct Split {
  std::vector<std::vector<uint8_t>> frames;
  std::string error;
  bool partial = false;
  bool in_payload = false;
};

Split split(std::span<const uint8_t> stream, std::vector<size_t> reads) {
  constexpr size_t kHeadRoom = 16;
  FrameSplitter splitter(kHeadRoom);
  Split out;
  size_t at = 0;
  size_t i = 0;
  while (at < stream.size()) {
    const size_t want = reads[std::min(i++, reads.size() - 1)];
    const auto space = splitter.space();
    EXPECT_FALSE(space.empty());
    const size_t n = std::min({want, space.size(), stream.size() - at});
    std::memcpy(space.data(), stream.data() + at, n);
    splitter.filled(n);
    at += n;
    while (true) {
      auto f = splitter.next();
      if (!f) {
        out.error = f.error().full();
        return out;
      }
      if (!*f) break;
      const auto store = (*f)->storage();
      EXPECT_EQ((*f)->head(), kHeadRoom);
      EXPECT_TRUE(
          std::all_of(store.begin(), store.begin() + kHeadRoom, [](uint8_t b) { return b == 0; }));
      const auto payload = (*f)->as_slice();
      out.frames.emplace_back(payload.begin(), payload.end());
    }
  }
  out.partial = splitter.partial();
  out.in_payload = splitter.in_payload();
  return out;
}

TEST(FrameSplitter, CutsGoldenStreamsAtEveryReadBoundary) {
  // Three frames: "abc", an empty one, 0x01 0x02.
  const std::vector<uint8_t> stream = {0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 2, 1, 2};
  const std::vector<std::vector<uint8_t>> want = {{'a', 'b', 'c'}, {}, {1, 2}};
  for (size_t first = 1; first <= stream.size(); ++first) {
    for (size_t rest : {size_t(1), size_t(3), stream.size()}) {
      SCOPED_TRACE(::testing::Message() << "first read " << first << ", then " << rest);
      auto got = split(stream, {first, rest});
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.frames, want);
      EXPECT_FALSE(got.partial);
    }
  }
}

TEST(FrameSplitter, FramesLargerThanARead) {
  // A frame of twice the read size between two small ones, in reads of
  // several sizes: the large one arrives whole, and the buffer goes back to
  // its usual size after it.
  std::vector<uint8_t> big(2 * FrameSplitter::kReadSize + 5);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 13);
  std::vector<uint8_t> stream;
  for (const auto& payload : {std::vector<uint8_t>{7}, big, std::vector<uint8_t>{8, 9}}) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(encode_frame(payload, frame).has_value());
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (size_t read : {size_t(1000), FrameSplitter::kReadSize, size_t(1) << 20}) {
    SCOPED_TRACE(read);
    auto got = split(stream, {read});
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.frames.size(), 3u);
    EXPECT_EQ(got.frames[0], std::vector<uint8_t>{7});
    EXPECT_EQ(got.frames[1], big);
    EXPECT_EQ(got.frames[2], (std::vector<uint8_t>{8, 9}));
  }
}

TEST(FrameSplitter, WhereAStreamStopsAndHeadersAboveTheLimit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    size_t frames;  // whole frames handed out first
    std::string error;
    bool partial;
    bool in_payload;
  };
  const Case cases[] = {
      {"between frames", {0, 0, 0, 1, 'x'}, 1, "", false, false},
      {"inside a header", {0, 0, 0, 1, 'x', 0, 0}, 1, "", true, false},
      {"inside a payload", {0, 0, 0, 1, 'x', 0, 0, 0, 3, 'a'}, 1, "", true, true},
      {"header only", {0, 0, 0, 3}, 0, "", true, true},
      {"over the limit after a frame",
       {0, 0, 0, 1, 'x', 0, 0x80, 0, 1, 'y'},
       1,
       "frame size too big",
       true,
       true},
      {"largest length", {0xFF, 0xFF, 0xFF, 0xFF}, 0, "frame size too big", true, true},
  };
  for (const auto& c : cases) {
    for (size_t read : {size_t(1), size_t(64)}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", reads of " << read);
      auto got = split(c.stream, {read});
      EXPECT_EQ(got.frames.size(), c.frames);
      EXPECT_EQ(got.error, c.error);
      if (c.error.empty()) {
        EXPECT_EQ(got.partial, c.partial);
        EXPECT_EQ(got.in_payload, c.in_payload);
      }
    }
  }
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::transport
