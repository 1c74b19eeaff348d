#include "base/ones_sum.h"

#include <bit>
#include <cstring>

namespace base {

uint16_t ones_sum(std::span<const uint8_t> data) {
  // Native-order words summed into a wide accumulator; the ones' complement sum
  // is byte-order independent up to a final swap (RFC 1071).
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t acc = 0;
  while (n >= 32) {
    uint32_t w[8];
    std::memcpy(w, p, 32);
    acc += uint64_t(w[0]) + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    p += 32;
    n -= 32;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // A trailing byte is the high half of a big-endian word.
    uint8_t tail[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, tail, 2);
    acc += w;
  }
  acc = (acc & 0xFFFFFFFF) + (acc >> 32);
  acc = (acc & 0xFFFFFFFF) + (acc >> 32);
  uint32_t s = uint32_t(acc);
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  auto native = uint16_t(s);
  if constexpr (std::endian::native == std::endian::little) {
    native = uint16_t((native >> 8) | (native << 8));
  }
  return native;
}

}  // namespace base
