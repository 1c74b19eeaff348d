#pragma once
// The ones' complement sum of the Internet checksum (RFC 1071), kept as a
// "network number": the value read from the bytes as big-endian 16-bit
// words, so partial sums of pieces that start at even offsets add up.

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// Folded ones' complement sum of `data` (not inverted), in 0..0xFFFF; a
// trailing odd byte counts as the high half of a word.
uint16_t ones_sum(std::span<const uint8_t> data);

// Adds two folded sums.
constexpr uint16_t ones_add(uint32_t a, uint32_t b) {
  uint32_t s = a + b;
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

}  // namespace base
