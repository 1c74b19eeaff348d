#pragma once
// The Internet checksum (ones' complement sum of 16-bit words) as IPv4, UDP,
// ICMP and TCP use it. Sums are kept as "network numbers": the value obtained
// by reading the bytes as big-endian 16-bit words, so partial sums of pieces
// that start at even offsets can be added together.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ipv4.h"
#include "base/ones_sum.h"

namespace netstack {

using base::ones_add;
using base::ones_sum;

// Folded sum of the IPv4 pseudo-header of a transport segment of `length` bytes.
constexpr uint16_t pseudo_header_sum(base::Ipv4 src, base::Ipv4 dst, uint8_t proto,
                                     uint32_t length) {
  uint32_t s = (src.value() >> 16) + (src.value() & 0xFFFF) + (dst.value() >> 16) +
               (dst.value() & 0xFFFF) + proto + (length >> 16) + (length & 0xFFFF);
  return ones_add(s, 0);
}

// The checksum field value for a header or message whose checksum field is zero.
inline uint16_t internet_checksum(std::span<const uint8_t> data) {
  return uint16_t(~ones_sum(data));
}

// True when `data`, checksum field included, sums to all ones.
inline bool checksum_ok(std::span<const uint8_t> data) { return ones_sum(data) == 0xFFFF; }

// True when a transport segment (UDP or TCP, checksum field included) verifies
// against its pseudo-header.
inline bool transport_checksum_ok(base::Ipv4 src, base::Ipv4 dst, uint8_t proto,
                                  std::span<const uint8_t> segment) {
  return ones_add(pseudo_header_sum(src, dst, proto, uint32_t(segment.size())),
                  ones_sum(segment)) == 0xFFFF;
}

}  // namespace netstack
