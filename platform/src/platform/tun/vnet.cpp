/*
 * Converts between the kernel's virtio-net header and plain IPv4/TCP packets. It reads and writes
 * that header, completes a checksum the kernel left open, splits a TCPv4 super-packet into
 * ordinary segments, and merges a run of one flow's segments into one super-packet behind a
 * header. TcpSplit::plan checks a super-packet once and counts its segments; segment_len and
 * write_segment then build segment i from it. On the write side, coalescable measures how many
 * leading packets may merge, and coalesce builds the super-packet from such a run. coalesce
 * re-derives header lengths from the first packet and skips each later packet's headers unchecked,
 * so it relies on that measurement.
 */
#include "platform/tun/vnet.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "base/ones_sum.h"

namespace platform::tun::vnet {

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr size_t kTcpChecksumOffset = 16;

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kUrg = 0x20;
constexpr uint8_t kCwr = 0x80;

// The header's fields are in host byte order and are copied as they are; memcpy avoids unaligned
// reads.
uint16_t host16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void put_host16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
// Packet fields are big-endian (network byte order).
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put_be32(uint8_t* p, uint32_t v) {
  put_be16(p, static_cast<uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<uint16_t>(v));
}

// Recomputes the IPv4 header checksum of `ip` (header of `ip_len` bytes).
void fill_ip_checksum(uint8_t* ip, size_t ip_len) {
  // The field is zeroed first so that the old checksum does not enter the sum.
  put_be16(ip + 10, 0);
  put_be16(ip + 10, static_cast<uint16_t>(~checksum_fold(checksum_sum({ip, ip_len}))));
}

// The parts of an IPv4/TCP packet that splitting and coalescing look at.
struct TcpView {
  size_t ip_len = 0;
  size_t tcp_len = 0;
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
  size_t header_len() const { return ip_len + tcp_len; }
};

// A whole, unfragmented IPv4/TCP packet, or nothing. `exact`: the IP total
// length must be the packet's length (a super-packet read from the kernel
// may say otherwise; its length is that of the read).
std::optional<TcpView> parse_tcp(std::span<const uint8_t> p, bool exact) {
  // 40 bytes is the smallest IPv4 header (20) plus the smallest TCP header (20).
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != kProtoTcp) return std::nullopt;
  TcpView v;
  // IHL counts 32-bit words: 5 gives 20 bytes, 15 gives 60.
  v.ip_len = size_t(p[0] & 0x0F) * 4;
  if (v.ip_len < 20 || p.size() < v.ip_len + 20) return std::nullopt;
  // 0x3FFF masks the MF bit and the 13-bit fragment offset; DF may be set.
  if ((be16(&p[6]) & 0x3FFF) != 0) return std::nullopt;  // MF or a fragment offset
  if (exact && be16(&p[2]) != p.size()) return std::nullopt;
  const uint8_t* tcp = &p[v.ip_len];
  v.tcp_len = size_t(tcp[12] >> 4) * 4;
  if (v.tcp_len < 20 || p.size() < v.header_len()) return std::nullopt;
  // The payload is measured from the span, not the IP total length, so an inexact super-packet
  // still gets its true payload.
  v.payload = p.size() - v.header_len();
  v.seq = be32(tcp + 4);
  v.flags = tcp[13];
  return v;
}

// Same IP header apart from length, id and checksum.
bool same_ip_header(const uint8_t* a, const uint8_t* b, size_t len) {
  // Compares version/IHL and TOS (bytes 0-1), flags/offset, TTL and protocol (6-9), then addresses
  // and options (12 on); skips total length, id and checksum.
  return std::memcmp(a, b, 2) == 0 && std::memcmp(a + 6, b + 6, 4) == 0 &&
         std::memcmp(a + 12, b + 12, len - 12) == 0;
}

// Same TCP header apart from sequence number, checksum and PSH.
bool same_tcp_header(const uint8_t* a, const uint8_t* b, size_t len) {
  // Compares ports, ack number, data offset, flags except PSH, window, urgent pointer and options;
  // skips sequence number (4-7) and checksum (16-17).
  return std::memcmp(a, b, 4) == 0 && std::memcmp(a + 8, b + 8, 5) == 0 &&
         (a[13] & ~kPsh) == (b[13] & ~kPsh) && std::memcmp(a + 14, b + 14, 2) == 0 &&
         std::memcmp(a + 18, b + 18, len - 18) == 0;
}

}  // namespace

Header read_header(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  return Header{.flags = p[0],
                .gso_type = p[1],
                .hdr_len = host16(p + 2),
                .gso_size = host16(p + 4),
                .csum_start = host16(p + 6),
                .csum_offset = host16(p + 8)};
}

void write_header(const Header& header, std::span<uint8_t> out) {
  uint8_t* p = out.data();
  p[0] = header.flags;
  p[1] = header.gso_type;
  put_host16(p + 2, header.hdr_len);
  put_host16(p + 4, header.gso_size);
  put_host16(p + 6, header.csum_start);
  put_host16(p + 8, header.csum_offset);
}

uint32_t checksum_sum(std::span<const uint8_t> bytes, uint32_t initial) {
  // Summed in 64 bits and carries folded back, so adding `initial` cannot overflow.
  uint64_t total = uint64_t(base::ones_sum(bytes)) + initial;
  while (total >> 32) total = (total & 0xFFFFFFFF) + (total >> 32);
  return static_cast<uint32_t>(total);
}

// Carries fold back in until 16 bits remain: 0x1FFFE gives 0xFFFF.
uint16_t checksum_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint32_t pseudo_header_sum(std::span<const uint8_t> ip, uint8_t protocol, uint16_t length) {
  const uint8_t* p = ip.data();
  // The addresses (bytes 12-19) as four 16-bit words, plus protocol and length, left unfolded.
  return uint32_t(be16(p + 12)) + be16(p + 14) + be16(p + 16) + be16(p + 18) + protocol + length;
}

base::Result<void> complete_checksum(const Header& header, std::span<uint8_t> packet) {
  const size_t start = header.csum_start;
  const size_t field = start + header.csum_offset;
  if (field + 2 > packet.size()) {
    return base::failf(base::ErrorKind::InvalidData,
                       "checksum at {} + {} lies beyond a packet of {} bytes", header.csum_start,
                       header.csum_offset, packet.size());
  }
  // The field is not cleared: under the virtio-net partial-checksum scheme it holds the
  // pseudo-header sum, which the sum from csum_start then takes in.
  auto sum = static_cast<uint16_t>(~checksum_fold(checksum_sum(packet.subspan(start))));
  // UDP over IPv4 reserves 0 for "no checksum".
  if (sum == 0 && (packet[0] >> 4) == 4 && packet[9] == kProtoUdp) sum = 0xFFFF;
  put_be16(&packet[field], sum);
  return {};
}

base::Result<TcpSplit> TcpSplit::plan(const Header& header, std::span<const uint8_t> packet) {
  auto view = parse_tcp(packet, false);
  if (!view) {
    return base::failf(base::ErrorKind::InvalidData,
                       "a TCP super-packet of {} bytes is no whole IPv4/TCP packet", packet.size());
  }
  // A zero segment size would divide by zero below.
  if (header.gso_size == 0) {
    return base::fail(base::ErrorKind::InvalidData, "a TCP super-packet without segment size");
  }
  TcpSplit split;
  split.packet_ = packet;
  split.ip_len_ = view->ip_len;
  split.header_len_ = view->header_len();
  split.payload_len_ = view->payload;
  split.gso_size_ = header.gso_size;
  // Rounds up: a payload of 3000 with gso_size 1448 gives 3 segments (1448, 1448, 104); a payload
  // of 0 still gives one header-only segment.
  split.count_ = std::max<size_t>(1, (view->payload + split.gso_size_ - 1) / split.gso_size_);
  return split;
}

size_t TcpSplit::segment_len(size_t i) const {
  // The inner min keeps the subtraction from wrapping when i lies past the payload; that segment
  // is headers alone.
  return header_len_ + std::min(gso_size_, payload_len_ - std::min(payload_len_, i * gso_size_));
}

// `out` must hold segment_len(i) bytes and i must be below the count.
size_t TcpSplit::write_segment(size_t i, std::span<uint8_t> out) const {
  const size_t offset = i * gso_size_;
  const size_t payload = std::min(gso_size_, payload_len_ - offset);
  const size_t len = header_len_ + payload;
  uint8_t* ip = out.data();
  std::memcpy(ip, packet_.data(), header_len_);
  std::memcpy(ip + header_len_, packet_.data() + header_len_ + offset, payload);

  put_be16(ip + 2, static_cast<uint16_t>(len));
  // Each segment's IP id is the super-packet's plus i, wrapping at 16 bits.
  put_be16(ip + 4, static_cast<uint16_t>(be16(ip + 4) + i));
  fill_ip_checksum(ip, ip_len_);

  uint8_t* tcp = ip + ip_len_;
  // The sequence number advances by the payload offset, wrapping modulo 2^32 as TCP does.
  put_be32(tcp + 4, be32(tcp + 4) + static_cast<uint32_t>(offset));
  // FIN and PSH stay only on the last segment, CWR only on the first.
  if (i + 1 < count_) tcp[13] &= static_cast<uint8_t>(~(kFin | kPsh));
  if (i > 0) tcp[13] &= static_cast<uint8_t>(~kCwr);
  const auto tcp_len = static_cast<uint16_t>(len - ip_len_);
  // Unlike coalesce, a full checksum is computed here over pseudo-header, TCP header and payload.
  put_be16(tcp + kTcpChecksumOffset, 0);
  uint32_t sum = checksum_sum({tcp, tcp_len}, pseudo_header_sum({ip, ip_len_}, kProtoTcp, tcp_len));
  put_be16(tcp + kTcpChecksumOffset, static_cast<uint16_t>(~checksum_fold(sum)));
  return len;
}

// Returns how many leading packets one super-packet may carry, never above `limit` bytes of IP
// packet; 1 means the first goes out alone, 0 only for an empty span.
size_t coalescable(std::span<const base::TransmissionBuffer> packets, size_t limit) {
  if (packets.empty()) return 0;
  const auto first_bytes = packets[0].as_slice();
  const auto first = parse_tcp(first_bytes, true);
  if (!first || first->payload == 0 || first->header_len() + first->payload > limit) return 1;
  // Only a plain ACK segment (PSH allowed, which ends the run at once) starts a run.
  if (!(first->flags & kAck) || (first->flags & (kSyn | kFin | kRst | kUrg | kCwr))) return 1;
  // Every segment but the last must carry exactly this payload; the last may be shorter.
  const size_t gso = first->payload;
  size_t total = first_bytes.size();
  TcpView prev = *first;
  size_t count = 1;
  for (; count < packets.size(); ++count) {
    // A short or pushed segment ends the run.
    if (prev.payload != gso || (prev.flags & kPsh)) break;
    const auto bytes = packets[count].as_slice();
    const auto next = parse_tcp(bytes, true);
    if (!next || next->ip_len != first->ip_len || next->tcp_len != first->tcp_len) break;
    if (next->payload == 0 || next->payload > gso) break;
    // Segments must follow without gap or overlap: 1000 + 1448 gives 2448.
    if (next->seq != prev.seq + static_cast<uint32_t>(prev.payload)) break;
    if (!same_ip_header(first_bytes.data(), bytes.data(), first->ip_len)) break;
    if (!same_tcp_header(first_bytes.data() + first->ip_len, bytes.data() + first->ip_len,
                         first->tcp_len)) {
      break;
    }
    if (total + next->payload > limit) break;
    total += next->payload;
    prev = *next;
  }
  return count;
}

// Writes kHeaderLen bytes of header and then the merged IP packet into `out`; returns both lengths
// together.
size_t coalesce(std::span<const base::TransmissionBuffer> run, std::span<uint8_t> out) {
  const auto first_bytes = run[0].as_slice();
  const size_t ip_len = size_t(first_bytes[0] & 0x0F) * 4;
  const size_t tcp_len = size_t(first_bytes[ip_len + 12] >> 4) * 4;
  const size_t header_len = ip_len + tcp_len;
  uint8_t* ip = out.data() + kHeaderLen;
  std::memcpy(ip, first_bytes.data(), first_bytes.size());
  size_t len = first_bytes.size();
  for (size_t i = 1; i < run.size(); ++i) {
    const auto bytes = run[i].as_slice();
    std::memcpy(ip + len, bytes.data() + header_len, bytes.size() - header_len);
    len += bytes.size() - header_len;
  }
  put_be16(ip + 2, static_cast<uint16_t>(len));
  fill_ip_checksum(ip, ip_len);
  uint8_t* tcp = ip + ip_len;
  // The first packet carried no PSH, so the merged packet takes the last segment's.
  tcp[13] |= static_cast<uint8_t>(run.back().as_slice()[ip_len + 13] & kPsh);
  const auto segment_len = static_cast<uint16_t>(len - ip_len);
  // The field gets the folded pseudo-header sum uncomplemented; kFlagNeedsCsum asks the kernel to
  // finish it from csum_start.
  put_be16(tcp + kTcpChecksumOffset,
           checksum_fold(pseudo_header_sum({ip, ip_len}, kProtoTcp, segment_len)));
  write_header(Header{.flags = kFlagNeedsCsum,
                      .gso_type = kGsoTcpV4,
                      .hdr_len = static_cast<uint16_t>(header_len),
                      .gso_size = static_cast<uint16_t>(first_bytes.size() - header_len),
                      .csum_start = static_cast<uint16_t>(ip_len),
                      .csum_offset = static_cast<uint16_t>(kTcpChecksumOffset)},
               out);
  return kHeaderLen + len;
}

}  // namespace platform::tun::vnet
