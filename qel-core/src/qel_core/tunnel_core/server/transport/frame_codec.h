#pragma once
// Length framing of server messages on TLS over TCP and on the QUIC stream:
// a 4-byte unsigned big-endian payload length, then the payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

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

}  // namespace qel_core::tunnel_core::server::transport
