/*
 * Builds IPv4/TCP segments as byte vectors and checks their checksums. build lays a fixed 20-byte
 * IPv4 header and a TCP header from a Tcp description into one vector. It then stores the IP
 * checksum and, last of all, the TCP checksum over the segment plus the pseudo-header.
 * ip_checksum_ok and l4_checksum_ok take the same sums over any packet and expect all ones.
 * be16/be32 and put16/put32 read and write big-endian fields at byte offsets.
 */
#pragma once
// IPv4/TCP packets built and checked byte by byte for the TUN tests, with an
// Internet checksum of their own (independent of the code under test).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tcp_packets {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10,
                         kUrg = 0x20, kCwr = 0x80;

// The Internet checksum the plain way, independent of the code under test.
inline uint16_t ones_sum(const Bytes& data, size_t from, size_t to, uint32_t sum = 0) {
  // Bytes are summed as big-endian 16-bit words and an odd last byte is padded with zero, e.g. the
  // range {0x01,0x02,0x03} adds 0x0102 + 0x0300.
  for (size_t i = from; i < to; i += 2) {
    sum += uint32_t(data[i]) << 8 | (i + 1 < to ? data[i + 1] : 0);
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
inline uint16_t be16(const Bytes& p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}
inline uint32_t be32(const Bytes& p, size_t at) {
  return uint32_t(be16(p, at)) << 16 | be16(p, at + 2);
}
inline void put16(Bytes& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}
inline void put32(Bytes& p, size_t at, uint32_t v) {
  put16(p, at, static_cast<uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<uint16_t>(v));
}
inline uint32_t pseudo(const Bytes& p, size_t ip_len, uint8_t proto) {
  // The pseudo-header adds the protocol, the L4 length taken from the vector's size minus the IP
  // header, and the four address words at offsets 12 to 19.
  uint32_t s = proto + static_cast<uint32_t>(p.size() - ip_len);
  for (size_t i = 12; i < 20; i += 2) s += be16(p, i);
  return s;
}
// IHL counts 32-bit words, so a first byte of 0x45 gives 20.
inline size_t ip_len_of(const Bytes& p) { return size_t(p[0] & 0x0F) * 4; }
// A correct stored checksum is the complement of the rest, so the whole header sums to 0xFFFF.
inline bool ip_checksum_ok(const Bytes& p) { return ones_sum(p, 0, ip_len_of(p)) == 0xFFFF; }
inline bool l4_checksum_ok(const Bytes& p) {
  const size_t ip = ip_len_of(p);
  return ones_sum(p, ip, p.size(), pseudo(p, ip, p[9])) == 0xFFFF;
}

// One IPv4/TCP segment with valid checksums.
struct Tcp {
  uint32_t seq = 1000;
  uint8_t flags = kAck;
  size_t payload = 100;
  uint16_t id = 7;
  uint16_t sport = 40000;
  uint16_t dport = 5201;
  uint32_t ack = 0x01020304;
  uint8_t ttl = 64;
  Bytes options = {};
  uint8_t fill = 0;  // payload byte i is fill + i
  std::array<uint8_t, 4> src = {10, 1, 2, 3};
  std::array<uint8_t, 4> dst = {10, 9, 8, 7};
  uint16_t window = 512;
};

inline Bytes build(const Tcp& t) {
  const size_t tcp_len = 20 + t.options.size();
  Bytes p(20 + tcp_len + t.payload);
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  put16(p, 4, t.id);
  // 0x4000 sets Don't Fragment with a fragment offset of zero.
  put16(p, 6, 0x4000);
  p[8] = t.ttl;
  p[9] = 6;
  std::copy(t.src.begin(), t.src.end(), p.begin() + 12);
  std::copy(t.dst.begin(), t.dst.end(), p.begin() + 16);
  // Bytes 10 and 11 are still zero when this sum is taken, so storing its complement makes the
  // header sum to 0xFFFF.
  put16(p, 10, static_cast<uint16_t>(~ones_sum(p, 0, 20)));
  put16(p, 20, t.sport);
  put16(p, 22, t.dport);
  put32(p, 24, t.seq);
  put32(p, 28, t.ack);
  // The data offset counts 32-bit words in the high nibble, e.g. 20 bytes gives 0x50, so options
  // are expected to be a multiple of four bytes long.
  p[32] = static_cast<uint8_t>(tcp_len / 4 << 4);
  p[33] = t.flags;
  put16(p, 34, t.window);
  std::copy(t.options.begin(), t.options.end(), p.begin() + 40);
  for (size_t i = 0; i < t.payload; ++i) p[20 + tcp_len + i] = static_cast<uint8_t>(t.fill + i);
  // The TCP checksum comes after options and payload are in place, and its own field is still zero
  // while it is summed.
  put16(p, 36, static_cast<uint16_t>(~ones_sum(p, 20, p.size(), pseudo(p, 20, 6))));
  return p;
}

}  // namespace tcp_packets
