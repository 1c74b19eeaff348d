/*
 * Frames and decodes the proxy handshake and builds its timeout error; the header's coroutines
 * call these for everything apart from I/O.
 */
#include "qel_core/protocol/stream_handshake.h"

#include "qel_core/protocol/proto_codec.h"

namespace qel_core::protocol {

base::Result<std::vector<uint8_t>> encode_proxy_handshake_frame(
    const QuicProxyHandshake& handshake) {
  // ByteSizeLong also caches the sizes that the serialize call below relies on.
  size_t len = handshake.ByteSizeLong();
  if (len > 0xFFFF)
    return base::failf(base::ErrorKind::InvalidInput,
                       "quic handshake of {} bytes does not fit its length prefix", len);
  std::vector<uint8_t> frame(2 + len);
  // Big-endian 16-bit length: 300 bytes give 01 2C.
  frame[0] = uint8_t(len >> 8);
  frame[1] = uint8_t(len);
  if (len > 0) handshake.SerializeWithCachedSizesToArray(frame.data() + 2);
  return frame;
}

base::Result<QuicProxyHandshake> decode_proxy_handshake(std::span<const uint8_t> bytes) {
  return decode_message<QuicProxyHandshake>(bytes);
}

base::Error proxy_handshake_timeout_error(std::chrono::milliseconds after) {
  // Whole seconds print as seconds: 10000 ms gives "10s", 1500 ms gives "1500ms".
  std::string d = after.count() % 1000 == 0 ? fmt::format("{}s", after.count() / 1000)
                                            : fmt::format("{}ms", after.count());
  return base::Error(base::ErrorKind::TimedOut,
                     fmt::format("recv quic handshake timed out after {}", d));
}

}  // namespace qel_core::protocol
