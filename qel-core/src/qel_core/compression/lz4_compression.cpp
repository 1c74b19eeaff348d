#include "qel_core/compression/lz4_compression.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <utility>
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

// Receive buffers are of this size; a spare made here is one of them.
constexpr size_t kSpareSize = 2048;

// A buffer is zero outside its data window. The spare keeps that: `dirty`
// is where the bytes it may still hold from its last use end.
struct Spare {
  base::TransmissionBuffer buffer{0};
  size_t dirty = 0;
};

Spare& spare() {
  thread_local Spare s;
  return s;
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

base::Result<void> Lz4Compression::decompress_in_place(NetPacket& packet) {
  if (!packet.is_compressed()) return {};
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

  // The expanded packet is written into this thread's spare buffer, which
  // then takes the packet's place; the packet's old buffer becomes the spare.
  // With receive buffers of one size no packet allocates; a spare too small
  // is replaced by a block from the buffer cache (free once warm).
  const size_t need = kHeaderLen + declared;
  auto& room = spare();
  if (room.buffer.capacity() < need) {
    room.buffer = base::TransmissionBuffer(std::max(need, kSpareSize), 0, 0);
    room.dirty = 0;
  } else if (auto r = room.buffer.retreat_head(room.buffer.head()); !r) {
    return decompress_failed("spare buffer");  // cannot happen: the head room is there
  }
  uint8_t* dst = room.buffer.storage().data();
  const int produced =
      LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data() + kLengthLen),
                          reinterpret_cast<char*>(dst + kHeaderLen), int(block_len), int(declared));
  if (produced < 0 || size_t(produced) > declared) {
    room.dirty = std::max(room.dirty, need);  // a failed expansion may have written up to here
    return decompress_failed("malformed LZ4 block or longer than its declared length");
  }
  const size_t len = kHeaderLen + size_t(produced);
  std::memcpy(dst, packet.data().data(), kHeaderLen);
  if (room.dirty > len) std::memset(dst + len, 0, room.dirty - len);
  (void)room.buffer.set_len(len);
  // The old buffer may hold bytes up to the end of its window.
  const size_t old_dirty = packet.buffer().tail();
  std::swap(packet.buffer(), room.buffer);
  room.dirty = old_dirty;
  packet.set_compressed(false);
  return {};
}

base::Result<NetPacket> Lz4Compression::decompress(NetPacket packet) {
  if (auto r = decompress_in_place(packet); !r) return base::fail(std::move(r.error()));
  return packet;
}

}  // namespace qel_core::compression
