#pragma once
// TCP segments on the wire: sequence arithmetic, parsing of received segments
// (header and options) and building of the IPv4 packets that carry ours.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/ipv4.h"
#include "base/transmission_buffer.h"

namespace netstack {

// Sequence numbers compare modulo 2^32: a is before b when b lies less than
// 2^31 ahead of it.
constexpr bool seq_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
constexpr bool seq_le(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
constexpr bool seq_gt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
constexpr bool seq_ge(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }
constexpr uint32_t seq_max(uint32_t a, uint32_t b) { return seq_lt(a, b) ? b : a; }

namespace tcp_flags {
inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kPsh = 0x08;
inline constexpr uint8_t kAck = 0x10;
}  // namespace tcp_flags

struct SackBlock {
  uint32_t left = 0;   // first sequence number held
  uint32_t right = 0;  // one past the last
};

struct TcpOptions {
  std::optional<uint16_t> mss;
  std::optional<uint8_t> window_shift;
  bool sack_permitted = false;
  bool has_timestamp = false;
  uint32_t ts_val = 0;
  uint32_t ts_ecr = 0;
  uint8_t sack_count = 0;
  std::array<SackBlock, 4> sack{};
};

struct TcpSegment {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;  // as sent, not scaled
  TcpOptions options;
  std::span<const uint8_t> payload;

  bool has(uint8_t f) const { return (flags & f) != 0; }
  // Sequence space the segment occupies: payload, SYN and FIN.
  uint32_t seq_len() const {
    return uint32_t(payload.size()) + (has(tcp_flags::kSyn) ? 1 : 0) +
           (has(tcp_flags::kFin) ? 1 : 0);
  }
};

// Parses a TCP segment (header included, checksum already checked). Nothing
// when the header or an option length is malformed.
std::optional<TcpSegment> parse_tcp(std::span<const uint8_t> segment);

// The addresses of one connection as this side sees them.
struct TcpTuple {
  base::Ipv4 local_ip;
  uint16_t local_port = 0;
  base::Ipv4 remote_ip;
  uint16_t remote_port = 0;
  bool operator==(const TcpTuple&) const = default;
};

// What one outgoing segment carries besides its payload.
struct TcpHeaderOut {
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::span<const uint8_t> options;  // a multiple of 4 bytes
};

// An IPv4 packet (DF set, TTL 64) carrying one segment from the local to the
// remote side; the payload is `a` followed by `b`. The packet is the data of a
// buffer with `base::kOutboundHeadRoom` bytes of room in front.
base::TransmissionBuffer build_tcp_packet(const TcpTuple& t, const TcpHeaderOut& h,
                                          std::span<const uint8_t> a, std::span<const uint8_t> b,
                                          uint16_t ip_id);

// A RST answering `seg`, which arrived for no connection (RFC 793): sent from
// the segment's destination to its source.
base::TransmissionBuffer build_reset_for(base::Ipv4 src, base::Ipv4 dst, const TcpSegment& seg);

}  // namespace netstack
