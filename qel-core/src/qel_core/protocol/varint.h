#pragma once
// Protocol-buffer base-128 varints, for the few messages the packet path
// writes straight into a packet buffer instead of going through protobuf.

#include <cstddef>
#include <cstdint>

namespace qel_core::protocol {

// Bytes the varint of `v` takes (1-10).
constexpr size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the varint of `v` at `p`; returns the byte after it. The caller has
// made room for varint_len(v) bytes.
inline uint8_t* put_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = uint8_t(v | 0x80);
    v >>= 7;
  }
  *p++ = uint8_t(v);
  return p;
}

}  // namespace qel_core::protocol
