#include "qel_core/compression/lz4_compression.h"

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
  thread_local std::vector<uint8_t> area;
  if (area.size() < n) area.resize(n);
  return area;
}

// Compressor state kept per thread: a fast reset invalidates the previous
// packet's hash entries instead of clearing the whole 16 KiB table, and the
// block written stays independent of earlier ones.
LZ4_stream_t* compressor() {
  struct Stream {
    LZ4_stream_t* s = LZ4_createStream();
    ~Stream() { LZ4_freeStream(s); }
  };
  thread_local Stream stream;
  return stream.s;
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
  const size_t area_len = payload.size() * 110 / 100 + 24;
  auto& area = work_area(area_len);
  LZ4_stream_t* stream = compressor();
  if (stream == nullptr) return packet;
  LZ4_resetStream_fast(stream);
  const int block =
      LZ4_compress_fast_continue(stream, reinterpret_cast<const char*>(payload.data()),
                                 reinterpret_cast<char*>(area.data() + kLengthLen),
                                 int(payload.size()), int(area_len - kLengthLen), 1);
  const size_t compressed_len = kLengthLen + size_t(block);
  if (block <= 0 || compressed_len >= payload.size()) return packet;

  const uint32_t n = uint32_t(payload.size());
  area[0] = uint8_t(n);
  area[1] = uint8_t(n >> 8);
  area[2] = uint8_t(n >> 16);
  area[3] = uint8_t(n >> 24);
  // Every byte of the new buffer is written here: header, compressed form,
  // zeroed tag room.
  const size_t len = kHeaderLen + compressed_len;
  auto buffer = base::TransmissionBuffer::for_overwrite(len + spare, 0, len);
  uint8_t* dst = buffer.storage().data();
  std::memcpy(dst, packet.data().data(), kHeaderLen);
  std::memcpy(dst + kHeaderLen, area.data(), compressed_len);
  std::memset(dst + len, 0, spare);
  auto out = *NetPacket::create(std::move(buffer));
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
  if (declared > kMaxDeclaredLen) {
    return decompress_failed(
        fmt::format("declared length {} above the limit {}", declared, kMaxDeclaredLen));
  }
  const size_t block_len = payload.size() - kLengthLen;
  if (block_len > size_t(LZ4_MAX_INPUT_SIZE)) return decompress_failed("block too large");

  // The header and the expanded bytes fill the buffer; whatever the block
  // leaves of the declared length is zeroed below.
  auto buffer =
      base::TransmissionBuffer::for_overwrite(kHeaderLen + declared, 0, kHeaderLen + declared);
  uint8_t* dst = buffer.storage().data();
  const int produced =
      LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data() + kLengthLen),
                          reinterpret_cast<char*>(dst + kHeaderLen), int(block_len), int(declared));
  if (produced < 0 || size_t(produced) > declared) {
    return decompress_failed("malformed LZ4 block or longer than its declared length");
  }
  std::memcpy(dst, packet.data().data(), kHeaderLen);
  std::memset(dst + kHeaderLen + size_t(produced), 0, declared - size_t(produced));
  (void)buffer.set_len(kHeaderLen + size_t(produced));
  auto out = *NetPacket::create(std::move(buffer));
  out.set_compressed(false);
  return out;
}

}  // namespace qel_core::compression
