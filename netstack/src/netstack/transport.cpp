/*
 * Checks the transport header of a received datagram before it is handed on, by protocol. It gives
 * back the length that counts, or nothing when the header is malformed or, with verify, the
 * checksum fails.
 */
#include "netstack/transport.h"

#include "netstack/checksum.h"
#include "netstack/ipv4_header.h"

namespace netstack {

std::optional<size_t> check_transport(uint8_t proto, base::Ipv4 src, base::Ipv4 dst,
                                      std::span<const uint8_t> seg, bool verify) {
  switch (proto) {
    case kProtoUdp: {
      if (seg.size() < kUdpHeaderLen) return std::nullopt;
      size_t len = read_be16(seg.data() + 4);
      if (len < kUdpHeaderLen || len > seg.size()) return std::nullopt;
      // A zero checksum field means the sender computed none.
      bool has_sum = read_be16(seg.data() + 6) != 0;
      if (verify && has_sum && !transport_checksum_ok(src, dst, kProtoUdp, seg.first(len))) {
        return std::nullopt;
      }
      return len;
    }
    case kProtoTcp: {
      if (seg.size() < kTcpHeaderLen) return std::nullopt;
      // TCP's data offset must cover at least the fixed header and fit within the segment. The
      // whole segment is returned because TCP has no length field of its own.
      size_t off = size_t(seg[12] >> 4) * 4;
      if (off < kTcpHeaderLen || off > seg.size()) return std::nullopt;
      if (verify && !transport_checksum_ok(src, dst, kProtoTcp, seg)) return std::nullopt;
      return seg.size();
    }
    case kProtoIcmp: {
      if (seg.size() < kIcmpHeaderLen) return std::nullopt;
      if (verify && !checksum_ok(seg)) return std::nullopt;
      return seg.size();
    }
    default:
      return seg.size();
  }
}

}  // namespace netstack
