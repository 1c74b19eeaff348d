/*
 * Compresses the payload of a NetPacket into a new packet and expands it back. The header is
 * copied unchanged and only its compressed flag is switched. A compressed payload is a 4-byte
 * little-endian original length followed by one LZ4 block. `compress` falls back to the original
 * packet whenever compression is off, the payload is too small or too large, or nothing is saved.
 * `decompress` fails with InvalidData instead.
 */
#include "compression/lz4_compression.h"

#include <lz4.h>

#include <cstring>
#include <vector>

namespace qel_core::compression {

using protocol::kHeaderLen;
using protocol::NetPacket;

namespace {

constexpr size_t kLengthLen = 4;

// Work area of the compressor, kept per thread so that a packet costs only
// the allocation of its new buffer.
std::vector<uint8_t>& work_area(size_t n) {
  // The area only ever grows, so after the largest payload a thread stops allocating for it.
  thread_local std::vector<uint8_t> area;
  if (area.size() < n) area.resize(n);
  return area;
}

std::unexpected<base::Error> decompress_failed(std::string_view why) {
  return base::failf(base::ErrorKind::InvalidData, "decompress failed: {}", why);
}

}  // namespace

NetPacket Lz4Compression::compress(size_t threshold, bool enabled, NetPacket packet, size_t spare) {
  const auto payload = packet.payload();
  if (!enabled || payload.size() < threshold || payload.size() > size_t(LZ4_MAX_INPUT_SIZE)) {
    return packet;
  }
  // Example: a 1000-byte payload gives area_len 1124. The first 4 bytes are left for the length
  // field.
  const size_t area_len = payload.size() * 110 / 100 + 24;
  auto& area = work_area(area_len);
  const int block = LZ4_compress_default(reinterpret_cast<const char*>(payload.data()),
                                         reinterpret_cast<char*>(area.data() + kLengthLen),
                                         int(payload.size()), int(area_len - kLengthLen));
  const size_t compressed_len = kLengthLen + size_t(block);
  // Example: a 300-byte payload whose block is 297 bytes gives 301 >= 300, so it is sent
  // uncompressed. A failed compression (block <= 0) is also sent uncompressed.
  if (block <= 0 || compressed_len >= payload.size()) return packet;

  const uint32_t n = uint32_t(payload.size());
  // Little-endian: n = 0x12345 is stored as 45 23 01 00.
  area[0] = uint8_t(n);
  area[1] = uint8_t(n >> 8);
  area[2] = uint8_t(n >> 16);
  area[3] = uint8_t(n >> 24);
  auto out = NetPacket::with_payload_len(compressed_len, spare);
  std::memcpy(out.data_mut().data(), packet.data().data(), kHeaderLen);
  std::memcpy(out.payload_mut().data(), area.data(), compressed_len);
  out.set_compressed(true);
  return out;
}

base::Result<NetPacket> Lz4Compression::decompress(NetPacket packet) {
  if (!packet.is_compressed()) return packet;
  const auto payload = packet.payload();
  if (payload.size() < kLengthLen)
    return decompress_failed("payload shorter than its length field");
  const size_t declared = size_t(payload[0]) | size_t(payload[1]) << 8 | size_t(payload[2]) << 16 |
                          size_t(payload[3]) << 24;
  // The declared length is checked before it sizes any allocation.
  if (declared > kMaxDeclaredLen) {
    return decompress_failed(
        fmt::format("declared length {} above the limit {}", declared, kMaxDeclaredLen));
  }
  const size_t block_len = payload.size() - kLengthLen;
  if (block_len > size_t(LZ4_MAX_INPUT_SIZE)) return decompress_failed("block too large");

  auto out = NetPacket::with_payload_len(declared, 0);
  // The capacity given is `declared`, so a block that would expand past it fails instead of
  // writing beyond the buffer.
  const int produced = LZ4_decompress_safe(
      reinterpret_cast<const char*>(payload.data() + kLengthLen),
      reinterpret_cast<char*>(out.payload_mut().data()), int(block_len), int(declared));
  if (produced < 0) {
    return decompress_failed("malformed LZ4 block or longer than its declared length");
  }
  // The header is copied after the expansion, and the flag is then cleared on the copy.
  std::memcpy(out.data_mut().data(), packet.data().data(), kHeaderLen);
  out.set_compressed(false);
  // Shrinks the packet when the block expands to fewer bytes than declared.
  if (auto r = out.buffer().set_len(kHeaderLen + size_t(produced)); !r) {
    return decompress_failed("block longer than its declared length");
  }
  return out;
}

}  // namespace qel_core::compression
