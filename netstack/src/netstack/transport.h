#pragma once
// Checks of the transport header and checksum of a received datagram.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/ipv4.h"

namespace netstack {

inline constexpr size_t kUdpHeaderLen = 8;
inline constexpr size_t kTcpHeaderLen = 20;
inline constexpr size_t kIcmpHeaderLen = 4;  // type, code, checksum
// Largest UDP payload the length field can describe.
inline constexpr size_t kMaxUdpPayload = 65535 - kUdpHeaderLen;
// Largest transport payload one IPv4 datagram (20-byte header) can carry.
inline constexpr size_t kMaxIpv4Payload = 65535 - 20;

inline uint16_t read_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The length of the transport segment that counts (the UDP length field trims
// padding), or nothing when the segment is malformed or, with `verify`, fails
// its checksum. Protocols other than UDP, TCP and ICMP pass unchecked.
std::optional<size_t> check_transport(uint8_t proto, base::Ipv4 src, base::Ipv4 dst,
                                      std::span<const uint8_t> segment, bool verify);

}  // namespace netstack
