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
  // A flagged packet expanded into a new buffer with the flag cleared; other
  // packets as they came. Fails with "decompress failed: {}" (invalid data).
  static base::Result<protocol::NetPacket> decompress(protocol::NetPacket packet);
};

}  // namespace qel_core::compression
