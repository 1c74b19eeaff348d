/*
 * Implements the length framing: the decoder reads a 4-byte big-endian length from the front of a
 * ByteBuf, refuses lengths over kMaxFrameLen, waits (reserving room) until the whole frame is
 * held, then copies the body into a payload with head and tail room. The encoder emits two slices,
 * its own length header and the payload. The default factory gives each connection a fresh pair.
 */
#include "corvane/codec/tcp_frame.h"

#include <cstring>

#include <fmt/format.h>

namespace corvane::codec {

Payload payload_of(std::span<const uint8_t> bytes) {
  auto p = new_payload(bytes.size());
  if (!bytes.empty()) std::memcpy(p.as_mut_slice().data(), bytes.data(), bytes.size());
  return p;
}

base::Result<std::optional<Payload>> TcpFrameDecoder::decode(ByteBuf& buf) {
  const std::size_t len = buf.size();
  if (len <= 3) return std::nullopt;
  const uint8_t* p = buf.data();
  const uint32_t n = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  // Decided from the header alone, before the rest of the frame arrives.
  if (n > kMaxFrameLen) {
    return base::fail(base::ErrorKind::InvalidData, fmt::format("frame too large: {}", n));
  }
  if (len < std::size_t(n) + 4) {
    // Reserves only the missing bytes: with n = 1000 and 100 bytes held, the frame needs 1004, so
    // 904 bytes of free space must follow.
    buf.reserve(std::size_t(n) + 4 - len);
    return std::nullopt;
  }
  buf.advance(4);
  // Every byte of the window is written here; the head and tail room are
  // written by whoever takes them.
  std::optional<Payload> out(Payload::for_overwrite(kPayloadHeadRoom + n + kPayloadTailRoom,
                                                    kPayloadHeadRoom, kPayloadHeadRoom + n));
  // A zero-length frame yields an empty payload without reading the buffer's data.
  if (n != 0) std::memcpy(out->as_mut_slice().data(), buf.data(), n);
  buf.advance(n);
  return out;
}

base::Result<void> TcpFrameEncoder::encode(const Payload& payload,
                                           std::vector<boost::asio::const_buffer>& out) {
  const std::size_t n = payload.len();
  if (n > kMaxFrameLen) {
    return base::fail(base::ErrorKind::InvalidInput, fmt::format("frame too large: {}", n));
  }
  // A length of 300 becomes 00 00 01 2C. The header is kept in the encoder so that its slice stays
  // valid after return.
  state_ = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.emplace_back(state_.data(), state_.size());
  out.emplace_back(payload.as_slice().data(), n);
  return {};
}

namespace {

class DefaultFactory final : public CodecFactory {
 public:
  std::shared_ptr<const CodecFactory> duplicate() const override {
    return std::make_shared<DefaultFactory>();
  }
  base::Result<Codec> make_codec(const base::SocketAddr&) const override { return default_codec(); }
};

}  // namespace

Codec default_codec() {
  return Codec{std::make_unique<TcpFrameDecoder>(), std::make_unique<TcpFrameEncoder>()};
}

std::shared_ptr<const CodecFactory> default_factory() { return std::make_shared<DefaultFactory>(); }

}  // namespace corvane::codec
