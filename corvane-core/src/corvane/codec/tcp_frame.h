#pragma once
// Framing of a TCP connection between nodes. Each payload (the counterpart of
// one UDP datagram) travels as a 4-byte big-endian length and the payload;
// the length is at most 65536. The pair of objects is replaceable through a
// `CodecFactory`.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "base/error.h"
#include "base/transmission_buffer.h"
#include "corvane/codec/byte_buf.h"
#include "corvane/util/addr.h"

namespace corvane::codec {

// One payload: the packet buffer, its data window the payload's bytes. Received
// payloads keep head room for the overlay header and tail room for the seal
// tag, so that they can be opened in place and passed on without a copy.
using Payload = base::TransmissionBuffer;

inline constexpr std::size_t kPayloadHeadRoom = base::kOutboundHeadRoom;
inline constexpr std::size_t kPayloadTailRoom = 16;

// A payload of `n` bytes behind the usual head room, followed by the tail room.
// Up to 2016 bytes the store comes from the per-thread block cache.
inline Payload new_payload(std::size_t n) {
  return Payload(kPayloadHeadRoom + n + kPayloadTailRoom, kPayloadHeadRoom, kPayloadHeadRoom + n);
}
// A payload holding a copy of `bytes`.
Payload payload_of(std::span<const uint8_t> bytes);

// Largest payload of one frame.
inline constexpr std::size_t kMaxFrameLen = 65536;

class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  // One frame taken from the front of `buf`, nothing yet when more bytes are
  // needed (room for them may be reserved), or an error that ends the connection.
  virtual base::Result<std::optional<Payload>> decode(ByteBuf& buf) = 0;
};

class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  // Appends the slices that put one frame on the wire; they may borrow the
  // encoder's state and the payload until the next call.
  virtual base::Result<void> encode(const Payload& payload,
                                    std::vector<boost::asio::const_buffer>& out) = 0;
};

struct Codec {
  std::unique_ptr<FrameDecoder> decoder;
  std::unique_ptr<FrameEncoder> encoder;
};

class CodecFactory {
 public:
  virtual ~CodecFactory() = default;
  virtual std::shared_ptr<const CodecFactory> duplicate() const = 0;
  // A decoder and an encoder for one connection to `peer`.
  virtual base::Result<Codec> make_codec(const base::SocketAddr& peer) const = 0;
};

class TcpFrameDecoder final : public FrameDecoder {
 public:
  base::Result<std::optional<Payload>> decode(ByteBuf& buf) override;
};

class TcpFrameEncoder final : public FrameEncoder {
 public:
  base::Result<void> encode(const Payload& payload,
                            std::vector<boost::asio::const_buffer>& out) override;

 private:
  std::array<uint8_t, 4> state_{};
};

// The built-in length framing.
Codec default_codec();
std::shared_ptr<const CodecFactory> default_factory();

}  // namespace corvane::codec
