#pragma once
// The IPv4 header: validation of received headers and writing of the headers
// this stack generates (20 bytes, no options).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/ipv4.h"

namespace netstack {

inline constexpr size_t kIpv4HeaderLen = 20;
inline constexpr size_t kMaxIpv4PacketLen = 65535;
inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
inline constexpr uint8_t kDefaultTtl = 64;

struct Ipv4Header {
  size_t header_len = 0;  // IHL * 4
  size_t total_len = 0;   // from the header; bytes past it in the buffer are padding
  uint16_t id = 0;
  bool dont_fragment = false;
  bool more_fragments = false;
  size_t fragment_offset = 0;  // in bytes
  uint8_t ttl = 0;
  uint8_t proto = 0;
  base::Ipv4 src;
  base::Ipv4 dst;

  bool is_fragment() const { return more_fragments || fragment_offset != 0; }
  size_t payload_len() const { return total_len - header_len; }
};

enum class HeaderError {
  TooShort,        // under 20 bytes
  BadVersion,      // not 4
  BadHeaderLen,    // IHL under 5 or past the buffer
  BadTotalLength,  // under IHL*4 or past the buffer
  BadChecksum,
};

// Checks, in this order: length, version, IHL, total length, header checksum
// (when `verify_checksum`).
std::expected<Ipv4Header, HeaderError> parse_ipv4_header(std::span<const uint8_t> packet,
                                                         bool verify_checksum);

// What the stack writes into the headers it generates.
struct HeaderFields {
  base::Ipv4 src;
  base::Ipv4 dst;
  uint8_t proto = 0;
  uint16_t id = 0;
  uint8_t ttl = kDefaultTtl;
  bool dont_fragment = false;
  bool more_fragments = false;
  size_t fragment_offset = 0;  // bytes, a multiple of 8
  size_t total_len = 0;        // header included
};

// Writes a 20-byte header with its checksum at `out`.
void write_ipv4_header(uint8_t* out, const HeaderFields& fields);

}  // namespace netstack
