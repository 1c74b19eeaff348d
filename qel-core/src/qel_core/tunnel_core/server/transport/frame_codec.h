#pragma once
// Length framing of server messages on TLS over TCP and on the QUIC stream:
// a 4-byte unsigned big-endian payload length, then the payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/transmission_buffer.h"

namespace qel_core::tunnel_core::server::transport {

inline constexpr size_t kFrameHeaderLen = 4;
// Largest payload either side accepts (8 MiB).
inline constexpr size_t kMaxFramePayload = 8 * 1024 * 1024;

// The four header bytes of a payload of `len` bytes.
constexpr std::array<uint8_t, kFrameHeaderLen> frame_header(uint32_t len) {
  return {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
}

// The payload length a header announces, refused above the limit with
// "frame size too big".
base::Result<size_t> decode_frame_header(std::span<const uint8_t, kFrameHeaderLen> header);

// Replaces `out` with header and payload; "frame size too big" (and `out`
// untouched) above the limit.
base::Result<void> encode_frame(std::span<const uint8_t> payload, std::vector<uint8_t>& out);

// Cuts a byte stream into frames, many from one read: the reader reads into
// `space()`, reports `filled(n)`, then takes whole frames with `next()`
// until it gives none; a frame cut by the end of a read is completed by
// the next reads. Each payload is copied once, from the read buffer into a
// packet buffer of its own behind `head_room` bytes of zeroed head room.
//
//   FrameSplitter frames(head_room);
//   auto n = read(frames.space());
//   frames.filled(n);
//   while (auto f = frames.next(); f && *f) use(std::move(**f));
class FrameSplitter {
 public:
  // How much one read asks for: many frames of a full link, and more than
  // one TLS record.
  static constexpr size_t kReadSize = 64 * 1024;

  explicit FrameSplitter(size_t head_room);

  // Where the next read goes; never empty.
  std::span<uint8_t> space();
  // `n` bytes of `space()` were read.
  void filled(size_t n);

  // The next whole frame's payload; none when the bytes buffered do not hold
  // one yet. "frame size too big" for a header above the limit, as soon as
  // the header is complete (the stream is then unusable).
  base::Result<std::optional<base::TransmissionBuffer>> next();

  // Bytes of an unfinished frame are buffered.
  bool partial() const { return end_ > pos_; }
  // The unfinished frame's header is complete: the stream ended inside its
  // payload.
  bool in_payload() const { return end_ - pos_ >= kFrameHeaderLen; }

 private:
  size_t head_room_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;  // the first byte not yet taken
  size_t end_ = 0;  // behind the last byte read
};

}  // namespace qel_core::tunnel_core::server::transport
