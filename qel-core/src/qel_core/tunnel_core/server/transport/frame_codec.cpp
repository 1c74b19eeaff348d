/*
 * Encodes and decodes the 4-byte big-endian length prefix and cuts a read stream into payloads.
 * `FrameSplitter` keeps one read buffer: reads land after `end_`, `next` takes whole frames from
 * `pos_`, and an unfinished frame is moved to the front so later reads complete it. The buffer
 * grows to hold one oversize frame and shrinks back to `kReadSize` once drained.
 */
#include "qel_core/tunnel_core/server/transport/frame_codec.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "qel_core/tunnel_core/server/transport/message.h"

namespace qel_core::tunnel_core::server::transport {

namespace {
base::Error too_big() {
  return base::Error(base::ErrorKind::InvalidData, std::string(kMessageTooLarge));
}
}  // namespace

base::Result<size_t> decode_frame_header(std::span<const uint8_t, kFrameHeaderLen> h) {
  // Example: bytes 00 00 01 02 give 258. The limit is checked before any buffer is sized from the
  // length.
  const size_t len = size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | size_t(h[3]);
  if (len > kMaxFramePayload) return base::fail(too_big());
  return len;
}

base::Result<void> encode_frame(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  // Checked before the cast, so the length always fits the header's 32 bits.
  if (payload.size() > kMaxFramePayload) return base::fail(too_big());
  const auto header = frame_header(static_cast<uint32_t>(payload.size()));
  out.resize(kFrameHeaderLen + payload.size());
  std::memcpy(out.data(), header.data(), kFrameHeaderLen);
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderLen, payload.data(), payload.size());
  return {};
}

FrameSplitter::FrameSplitter(size_t head_room) : head_room_(head_room), buf_(kReadSize) {}

std::span<uint8_t> FrameSplitter::space() {
  // Compacts only when no room is left behind `end_` and bytes in front were already taken.
  if (end_ == buf_.size() && pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

// Clamped so `end_` never passes the buffer's size.
void FrameSplitter::filled(size_t n) { end_ += std::min(n, buf_.size() - end_); }

base::Result<std::optional<base::TransmissionBuffer>> FrameSplitter::next() {
  const size_t have = end_ - pos_;
  if (have >= kFrameHeaderLen) {
    auto len = decode_frame_header(
        std::span<const uint8_t, kFrameHeaderLen>(buf_.data() + pos_, kFrameHeaderLen));
    if (!len) return base::fail(std::move(len.error()));
    // Example: 10 bytes buffered with a length of 6 hold the whole frame (4 + 6), and `pos_` moves
    // on by 10.
    if (have - kFrameHeaderLen >= *len) {
      auto payload =
          base::TransmissionBuffer::for_overwrite(head_room_ + *len, head_room_, head_room_ + *len);
      // The head room is zeroed, as the splitter promises each payload.
      std::memset(payload.storage().data(), 0, head_room_);
      if (*len > 0) {
        std::memcpy(payload.as_mut_slice().data(), buf_.data() + pos_ + kFrameHeaderLen, *len);
      }
      pos_ += kFrameHeaderLen + *len;
      // Fully drained: both indices reset with no move, and a grown buffer is swapped for a fresh
      // `kReadSize` one.
      if (pos_ == end_) {
        pos_ = end_ = 0;
        // A frame larger than a read does not keep its room.
        if (buf_.size() > kReadSize) std::vector<uint8_t>(kReadSize).swap(buf_);
      }
      return std::optional<base::TransmissionBuffer>(std::move(payload));
    }
    // The frame is unfinished: it moves to the front, with room for all of it.
    if (buf_.size() < kFrameHeaderLen + *len) buf_.resize(kFrameHeaderLen + *len);
  }
  // Also moves a header of fewer than four bytes to the front, so reads always continue it there.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, have);
    pos_ = 0;
    end_ = have;
  }
  return std::optional<base::TransmissionBuffer>();
}

}  // namespace qel_core::tunnel_core::server::transport
