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

#include "corvane/codec/byte_buf.h"
#include "corvane/util/addr.h"
#include "corvane/util/io_error.h"

namespace corvane::codec {

using Payload = std::vector<uint8_t>;

// Largest payload of one frame.
inline constexpr std::size_t kMaxFrameLen = 65536;

class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  // One frame taken from the front of `buf`, nothing yet when more bytes are
  // needed (room for them may be reserved), or an error that ends the connection.
  virtual util::IoResult<std::optional<Payload>> decode(ByteBuf& buf) = 0;
};

class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  // Appends the slices that put one frame on the wire; they may borrow the
  // encoder's state and the payload until the next call.
  virtual util::IoResult<void> encode(const Payload& payload,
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
  virtual util::IoResult<Codec> make_codec(const base::SocketAddr& peer) const = 0;
};

class TcpFrameDecoder final : public FrameDecoder {
 public:
  util::IoResult<std::optional<Payload>> decode(ByteBuf& buf) override;
};

class TcpFrameEncoder final : public FrameEncoder {
 public:
  util::IoResult<void> encode(const Payload& payload,
                              std::vector<boost::asio::const_buffer>& out) override;

 private:
  std::array<uint8_t, 4> state_{};
};

// The built-in length framing.
Codec default_codec();
std::shared_ptr<const CodecFactory> default_factory();

}  // namespace corvane::codec
