/*
 * Turns raw TCP bytes into a TcpSegment and builds the IPv4 packets that carry outgoing segments.
 * parse_tcp reads the fixed header, then hands the option bytes to parse_options, and rejects the
 * whole segment if any option is malformed. build_tcp_packet writes the IPv4 header, then the TCP
 * header, options and payload, and finally the checksum over the pseudo-header and segment.
 * build_reset_for swaps a received segment's addresses and builds a RST through build_tcp_packet.
 */
#include "netstack/tcp_segment.h"

#include <cstring>

#include "netstack/checksum.h"
#include "netstack/ipv4_header.h"
#include "netstack/transport.h"

namespace netstack {

namespace {
uint32_t read_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void write_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void write_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Walks kind/length options until the end of the list. A kind-1 no-op takes one byte and every
// other kind needs a length byte. A length under 2, or one running past the option bytes, fails
// the whole parse rather than being skipped.
bool parse_options(std::span<const uint8_t> opts, TcpOptions& out) {
  size_t i = 0;
  while (i < opts.size()) {
    uint8_t kind = opts[i];
    if (kind == 0) break;  // end of list
    if (kind == 1) {       // no-op
      ++i;
      continue;
    }
    if (i + 1 >= opts.size()) return false;
    size_t len = opts[i + 1];
    if (len < 2 || i + len > opts.size()) return false;
    const uint8_t* p = opts.data() + i + 2;
    switch (kind) {
      case 2:
        if (len != 4) return false;
        out.mss = read_be16(p);
        break;
      case 3:
        if (len != 3) return false;
        // The option's shift byte follows kind and length, so p points at it.
        out.window_shift = std::min<uint8_t>(p[0], 14);  // RFC 7323: larger shifts mean 14
        break;
      case 4:
        if (len != 2) return false;
        out.sack_permitted = true;
        break;
      case 5: {
        // Each block is two 32-bit edges. A 34-byte option holds 4 blocks, and a 42-byte one would
        // hold 5, of which only the first 4 fit out.sack and are kept.
        if ((len - 2) % 8 != 0) return false;
        size_t n = std::min<size_t>((len - 2) / 8, out.sack.size());
        for (size_t k = 0; k < n; ++k) {
          out.sack[k] = {read_be32(p + 8 * k), read_be32(p + 8 * k + 4)};
        }
        out.sack_count = uint8_t(n);
        break;
      }
      case 8:
        if (len != 10) return false;
        out.has_timestamp = true;
        out.ts_val = read_be32(p);
        out.ts_ecr = read_be32(p + 4);
        break;
      default:
        break;  // unknown options are skipped by their length
    }
    i += len;
  }
  return true;
}
}  // namespace

std::optional<TcpSegment> parse_tcp(std::span<const uint8_t> s) {
  if (s.size() < kTcpHeaderLen) return std::nullopt;
  // The data offset is the high nibble of byte 12, in 32-bit words. For example, 0x80 gives 32
  // bytes: the 20-byte header plus 12 bytes of options.
  size_t off = size_t(s[12] >> 4) * 4;
  if (off < kTcpHeaderLen || off > s.size()) return std::nullopt;
  TcpSegment seg;
  seg.src_port = read_be16(s.data());
  seg.dst_port = read_be16(s.data() + 2);
  seg.seq = read_be32(s.data() + 4);
  seg.ack = read_be32(s.data() + 8);
  // The mask keeps only FIN, SYN, RST, PSH and ACK.
  seg.flags = s[13] & 0x1F;  // URG is ignored, and so is its pointer
  seg.window = read_be16(s.data() + 14);
  if (!parse_options(s.subspan(kTcpHeaderLen, off - kTcpHeaderLen), seg.options)) {
    return std::nullopt;
  }
  seg.payload = s.subspan(off);
  return seg;
}

base::TransmissionBuffer build_tcp_packet(const TcpTuple& t, const TcpHeaderOut& h,
                                          std::span<const uint8_t> a, std::span<const uint8_t> b,
                                          uint16_t ip_id) {
  const size_t tcp_len = kTcpHeaderLen + h.options.size() + a.size() + b.size();
  const size_t total = kIpv4HeaderLen + tcp_len;
  constexpr size_t room = base::kOutboundHeadRoom;
  // The buffer reserves kOutboundHeadRoom bytes before the packet. They are zeroed so no stale
  // storage goes out if a later layer prepends into them.
  auto pkt = base::TransmissionBuffer::for_overwrite(room + total, room, room + total);
  uint8_t* store = pkt.storage().data();
  std::memset(store, 0, room);
  HeaderFields f;
  f.src = t.local_ip;
  f.dst = t.remote_ip;
  f.proto = kProtoTcp;
  f.id = ip_id;
  f.dont_fragment = true;
  f.total_len = total;
  write_ipv4_header(store + room, f);
  uint8_t* tcp = store + room + kIpv4HeaderLen;
  write_be16(tcp, t.local_port);
  write_be16(tcp + 2, t.remote_port);
  write_be32(tcp + 4, h.seq);
  write_be32(tcp + 8, h.ack);
  // The data offset counts 4-byte words, so options must be a multiple of 4. For example, 12
  // option bytes give (20 + 12) / 4 = 8, written as 0x80.
  tcp[12] = uint8_t(((kTcpHeaderLen + h.options.size()) / 4) << 4);
  tcp[13] = h.flags;
  write_be16(tcp + 14, h.window);
  // The checksum field must be zero while the sum is taken over the segment that contains it.
  write_be16(tcp + 16, 0);
  write_be16(tcp + 18, 0);
  uint8_t* p = tcp + kTcpHeaderLen;
  if (!h.options.empty()) std::memcpy(p, h.options.data(), h.options.size());
  p += h.options.size();
  if (!a.empty()) std::memcpy(p, a.data(), a.size());
  if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
  // The one's-complement sum of the pseudo-header and the whole TCP segment, payload included, is
  // inverted into the checksum field.
  uint16_t sum = ones_add(pseudo_header_sum(t.local_ip, t.remote_ip, kProtoTcp, uint32_t(tcp_len)),
                          ones_sum({tcp, tcp_len}));
  write_be16(tcp + 16, uint16_t(~sum));
  return pkt;
}

base::TransmissionBuffer build_reset_for(base::Ipv4 src, base::Ipv4 dst, const TcpSegment& seg) {
  TcpTuple t{dst, seg.dst_port, src, seg.src_port};
  TcpHeaderOut h;
  // A segment carrying ACK gets a RST whose sequence number is that ACK value, with no ACK flag.
  // Otherwise the RST uses sequence 0 and acknowledges everything the segment occupied: a bare SYN
  // with seq 1000 gets ack 1001.
  if (seg.has(tcp_flags::kAck)) {
    h.seq = seg.ack;
    h.flags = tcp_flags::kRst;
  } else {
    h.seq = 0;
    h.ack = seg.seq + seg.seq_len();
    h.flags = tcp_flags::kRst | tcp_flags::kAck;
  }
  return build_tcp_packet(t, h, {}, {}, 0);
}

}  // namespace netstack
