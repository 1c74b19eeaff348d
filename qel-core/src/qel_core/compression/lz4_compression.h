#pragma once
// LZ4 compression of overlay payloads (flag 0x80). A compressed payload is
// the uncompressed length (u32, little-endian) followed by one LZ4 block,
// without frame header or checksum. The header is never compressed.

#include <cstddef>

#include "base/error.h"
#include "qel_core/protocol/net_packet.h"

namespace qel_core::compression {

class Lz4Compression {
 public:
  // Payloads shorter than this are sent as they are.
  static constexpr size_t kThreshold = 256;
  // Largest declared length accepted on expansion: the largest packet the
  // system handles. A forged length above it fails before any allocation.
  static constexpr size_t kMaxDeclaredLen = 65535;

  // The packet with its payload compressed into a new buffer (with `spare`
  // bytes of tag room behind it) when that is on, the payload is at least
  // `threshold` bytes and the result is strictly shorter; else the packet as
  // it came.
  static protocol::NetPacket compress(size_t threshold, bool enabled, protocol::NetPacket packet,
                                      size_t spare);
  // A flagged packet expanded, with the flag cleared; other packets as they
  // came. Fails with "decompress failed: {}" (invalid data). The expanded
  // bytes go into a per-thread spare buffer that is swapped with the
  // packet's, so no packet allocates in the steady state.
  static base::Result<protocol::NetPacket> decompress(protocol::NetPacket packet);
  // The same on the caller's packet; on failure it is left as it was.
  static base::Result<void> decompress_in_place(protocol::NetPacket& packet);
};

}  // namespace qel_core::compression
