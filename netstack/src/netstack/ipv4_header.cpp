/*
 * Parses and writes IPv4 headers. parse_ipv4_header checks size, version, header length, total
 * length and (optionally) the header checksum, in that order, so the first failure decides the
 * error, then reads the fields. write_ipv4_header emits a 20-byte header with no options and fills
 * in its checksum last.
 */
#include "netstack/ipv4_header.h"

#include "netstack/checksum.h"

namespace netstack {

namespace {
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
}  // namespace

std::expected<Ipv4Header, HeaderError> parse_ipv4_header(std::span<const uint8_t> packet,
                                                         bool verify_checksum) {
  if (packet.size() < kIpv4HeaderLen) return std::unexpected(HeaderError::TooShort);
  const uint8_t* p = packet.data();
  if ((p[0] >> 4) != 4) return std::unexpected(HeaderError::BadVersion);
  Ipv4Header h;
  // IHL counts 32-bit words, so 0x45 gives 5 * 4 = 20 bytes.
  h.header_len = size_t(p[0] & 0x0F) * 4;
  if (h.header_len < kIpv4HeaderLen || h.header_len > packet.size()) {
    return std::unexpected(HeaderError::BadHeaderLen);
  }
  h.total_len = be16(p + 2);
  // Bytes past total_len in the span are allowed; fewer bytes than total_len are not.
  if (h.total_len < h.header_len || h.total_len > packet.size()) {
    return std::unexpected(HeaderError::BadTotalLength);
  }
  if (verify_checksum && !checksum_ok(packet.first(h.header_len))) {
    return std::unexpected(HeaderError::BadChecksum);
  }
  h.id = be16(p + 4);
  uint16_t frag = be16(p + 6);
  h.dont_fragment = (frag & 0x4000) != 0;
  h.more_fragments = (frag & 0x2000) != 0;
  // The offset field is in 8-byte units, so a field value of 185 means byte 1480.
  h.fragment_offset = size_t(frag & 0x1FFF) * 8;
  h.ttl = p[8];
  h.proto = p[9];
  h.src = base::Ipv4::from_bytes(p + 12);
  h.dst = base::Ipv4::from_bytes(p + 16);
  return h;
}

void write_ipv4_header(uint8_t* out, const HeaderFields& f) {
  out[0] = 0x45;
  out[1] = 0;
  out[2] = uint8_t(f.total_len >> 8);
  out[3] = uint8_t(f.total_len);
  out[4] = uint8_t(f.id >> 8);
  out[5] = uint8_t(f.id);
  // An offset that is not a multiple of 8 loses its remainder here.
  uint16_t frag = uint16_t(f.fragment_offset / 8) & 0x1FFF;
  if (f.dont_fragment) frag |= 0x4000;
  if (f.more_fragments) frag |= 0x2000;
  out[6] = uint8_t(frag >> 8);
  out[7] = uint8_t(frag);
  out[8] = f.ttl;
  out[9] = f.proto;
  // The checksum field must be zero while the header checksum is computed over it.
  out[10] = 0;
  out[11] = 0;
  f.src.write_bytes(out + 12);
  f.dst.write_bytes(out + 16);
  uint16_t c = internet_checksum({out, kIpv4HeaderLen});
  out[10] = uint8_t(c >> 8);
  out[11] = uint8_t(c);
}

}  // namespace netstack
