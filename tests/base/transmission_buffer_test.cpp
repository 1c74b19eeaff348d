/*
 * Tests a byte buffer that owns a store and exposes a window [head, tail) inside it, with head
 * room before and tail room after. retreat_head and advance_head add or strip a header in place.
 * append and set_len move the tail. reserve_tail grows the window and reallocates with zeros once
 * the tail room runs out. Each failure shown is an InvalidInput error that leaves the window where
 * it was.
 */
#include "base/transmission_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace base {
namespace {

std::vector<uint8_t> bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(TransmissionBuffer, CreationFormsAreZeroFilledWithTheirWindow) {
  TransmissionBuffer plain(10);
  EXPECT_EQ(plain.head(), 0u);
  EXPECT_EQ(plain.tail(), 10u);
  EXPECT_EQ(bytes(plain.as_slice()), std::vector<uint8_t>(10, 0));

  // new_packet_buffer(len, tail room) starts its window at 0, so capacity is 20 + 16 = 36.
  auto packet = new_packet_buffer(20, 16);
  EXPECT_EQ(packet.capacity(), 36u);
  EXPECT_EQ(packet.len(), 20u);
  EXPECT_EQ(packet.tail_room(), 16u);

  TransmissionBuffer outbound(kOutboundBufferSize, kOutboundHeadRoom, kOutboundHeadRoom);
  EXPECT_EQ(outbound.len(), 0u);
  EXPECT_EQ(outbound.head_room(), 16u);
  auto s = outbound.storage();
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; }));
}

TEST(TransmissionBuffer, FailuresCarryTheirTextAndLeaveTheWindow) {
  struct Case {
    const char* name;
    std::function<base::Result<void>(TransmissionBuffer&)> op;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"advance", [](auto& b) { return b.advance_head(5); },
       "advance_head beyond end: len=5, data_len=4"},
      {"retreat", [](auto& b) { return b.retreat_head(16); },
       "retreat_head beyond start: len=16, head_room=10"},
      {"append", [](auto& b) { return b.append(std::vector<uint8_t>(7, 1)); },
       "data too large:need=7,free=6"},
      {"set_len", [](auto& b) { return b.set_len(11); },
       "set_len exceeds capacity: new_len=11, max=10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The numbers in the error texts follow from this shape: data_len is 14 - 10 = 4, head_room is
    // 10, free tail room is 20 - 14 = 6, and set_len's max is 20 - 10 = 10.
    TransmissionBuffer b(20, 10, 14);  // 10 head room, 4 data, 6 tail room
    auto r = c.op(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().full(), c.text);
    EXPECT_EQ(b.head(), 10u);
    EXPECT_EQ(b.tail(), 14u);
  }
}

TEST(TransmissionBuffer, WindowMovesPutTheHeaderInFrontWithoutCopying) {
  TransmissionBuffer b(kOutboundBufferSize, kOutboundHeadRoom, kOutboundHeadRoom);
  const std::vector<uint8_t> ip = {1, 2, 3, 4, 5};
  ASSERT_TRUE(b.append(ip));
  const uint8_t* payload_at = b.as_slice().data();
  // Retreating 16 uses all the head room; the window grows to 16 + 5 = 21 bytes while the
  // payload's address stays put.
  ASSERT_TRUE(b.retreat_head(16));
  EXPECT_EQ(b.len(), 21u);
  EXPECT_EQ(b.as_slice().data() + 16, payload_at);
  EXPECT_EQ(b.as_slice()[16], 1);
  ASSERT_TRUE(b.advance_head(16));
  EXPECT_EQ(bytes(b.as_slice()), ip);
  // Exact fits succeed.
  TransmissionBuffer full(kOutboundBufferSize, kOutboundHeadRoom, kOutboundHeadRoom);
  // From head 16, exactly 2032 bytes fill the rest of the store, so a single extra byte fails.
  EXPECT_TRUE(full.append(std::vector<uint8_t>(2032, 7)));
  EXPECT_FALSE(full.append(std::vector<uint8_t>(1, 7)));
  EXPECT_TRUE(full.set_len(2032));
  EXPECT_TRUE(full.advance_head(2032));
  EXPECT_TRUE(full.empty());
}

TEST(TransmissionBuffer, SubnetOutputFillsTheStoreThenSetsTheLength) {
  // storage() indexes the whole store from 0, so byte 16 is the window's first byte. set_len(40)
  // then cuts the window to 40 bytes from head.
  TransmissionBuffer b(kOutboundBufferSize, kOutboundHeadRoom, kOutboundBufferSize);
  b.storage()[16] = 0x45;
  ASSERT_TRUE(b.set_len(40));
  EXPECT_EQ(b.len(), 40u);
  EXPECT_EQ(b.as_slice()[0], 0x45);
}

TEST(TransmissionBuffer, ReserveTailUsesSpareRoomThenGrowsWithZeros) {
  auto b = new_packet_buffer(4, 2);
  b.as_mut_slice()[0] = 9;
  const uint8_t* before = b.as_slice().data();
  b.reserve_tail(2);
  EXPECT_EQ(b.as_slice().data(), before);  // no reallocation
  EXPECT_EQ(b.len(), 6u);
  // The first call used up the 2 bytes of tail room, so this one reallocates to exactly 9 bytes,
  // keeps the 9 at the front and zero-fills the rest.
  b.reserve_tail(3);
  EXPECT_EQ(b.len(), 9u);
  EXPECT_EQ(b.capacity(), 9u);
  EXPECT_EQ(bytes(b.as_slice()), (std::vector<uint8_t>{9, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(TransmissionBuffer, MovedFromBufferIsEmptyAndCloneIsIndependent) {
  TransmissionBuffer a(8, 2, 6);
  a.as_mut_slice()[0] = 1;
  auto c = a.clone();
  c.as_mut_slice()[0] = 2;
  EXPECT_EQ(a.as_slice()[0], 1);
  TransmissionBuffer moved(std::move(a));
  EXPECT_EQ(moved.len(), 4u);
  EXPECT_EQ(a.len(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.capacity(), 0u);
}

TEST(TransmissionBuffer, ReusedStoresAreZeroFilledAgain) {
  // Each round drops the buffers it held, so the same sizes are created again after earlier stores
  // were filled with 0xFF. Every new byte must still read zero, as must the 16 bytes that
  // reserve_tail adds past the 0xEE fill.
  for (int round = 0; round < 3; ++round) {
    std::vector<TransmissionBuffer> held;
    for (size_t n : {16u, 1500u, 2048u, 2049u, 9000u}) {
      TransmissionBuffer b(n);
      for (auto& x : b.as_mut_slice()) {
        EXPECT_EQ(x, 0) << n;
        x = 0xFF;
      }
      held.push_back(std::move(b));
      auto grown = new_packet_buffer(n, 0);
      std::fill(grown.as_mut_slice().begin(), grown.as_mut_slice().end(), 0xEE);
      grown.reserve_tail(16);
      EXPECT_TRUE(std::all_of(grown.as_slice().end() - 16, grown.as_slice().end(),
                              [](uint8_t x) { return x == 0; }));
    }
  }
}

}  // namespace
}  // namespace base
