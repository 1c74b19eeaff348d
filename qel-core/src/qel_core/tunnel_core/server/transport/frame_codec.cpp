#include "qel_core/tunnel_core/server/transport/frame_codec.h"

#include <cstring>

namespace qel_core::tunnel_core::server::transport {

namespace {
base::Error too_big() { return base::Error(base::ErrorKind::InvalidData, "frame size too big"); }
}  // namespace

base::Result<size_t> decode_frame_header(std::span<const uint8_t, kFrameHeaderLen> h) {
  const size_t len = size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | size_t(h[3]);
  if (len > kMaxFramePayload) return base::fail(too_big());
  return len;
}

base::Result<void> encode_frame(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  if (payload.size() > kMaxFramePayload) return base::fail(too_big());
  const auto header = frame_header(static_cast<uint32_t>(payload.size()));
  out.resize(kFrameHeaderLen + payload.size());
  std::memcpy(out.data(), header.data(), kFrameHeaderLen);
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderLen, payload.data(), payload.size());
  return {};
}

}  // namespace qel_core::tunnel_core::server::transport
