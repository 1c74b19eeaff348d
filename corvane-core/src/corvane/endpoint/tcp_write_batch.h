#pragma once
// The frames a TCP connection's write task puts on the wire with one
// vectored write: every payload waiting in the writer queue, up to a cap,
// framed by the connection's encoder. The payload bytes are written from the
// payloads themselves; what an encoder lends from its own state (the length
// header, which it reuses for the next frame) is kept in the batch's own
// store, so that many frames can be gathered before any is written. A partial
// write leaves the batch at the first unwritten byte.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "base/error.h"
#include "corvane/codec/tcp_frame.h"

namespace corvane::endpoint {

class TcpWriteBatch {
 public:
  // Frames and bytes one batch gathers at most (the writer queue's capacity,
  // and about what a loopback or LAN connection takes in one write).
  static constexpr std::size_t kMaxFrames = 64;
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 10;

  // Appends the frame of `payload`; on an encode error nothing is appended and
  // the payload is dropped.
  base::Result<void> add(codec::Payload payload, codec::FrameEncoder& encoder);

  // Whether another frame may still be gathered.
  bool has_room() const { return payloads_.size() < kMaxFrames && total_ < kMaxBytes; }
  std::size_t frames() const { return payloads_.size(); }
  // Bytes not yet written.
  std::size_t remaining() const { return total_ - written_; }
  bool done() const { return written_ == total_; }

  // The unwritten bytes as I/O vectors, at most IOV_MAX of them; valid until
  // the next call of a non-const member.
  std::span<const iovec> unwritten();
  // `n` more bytes have been written.
  void consume(std::size_t n);
  // Drops the frames; the batch is empty again and keeps its storage.
  void clear();

 private:
  // One slice of the wire bytes: borrowed from a payload, or `len` bytes at
  // `offset` of the own store.
  struct Piece {
    const uint8_t* data;  // null: in the own store
    std::size_t offset;
    std::size_t len;
  };

  std::vector<codec::Payload> payloads_;
  std::vector<Piece> pieces_;
  std::vector<uint8_t> own_;
  std::vector<boost::asio::const_buffer> slices_;
  std::vector<iovec> iov_;
  std::size_t total_ = 0;
  std::size_t written_ = 0;
  std::size_t first_ = 0;      // first piece not wholly written
  std::size_t first_off_ = 0;  // bytes of it already written
};

}  // namespace corvane::endpoint
