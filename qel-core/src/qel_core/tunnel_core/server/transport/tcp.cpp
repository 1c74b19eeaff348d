#include "qel_core/tunnel_core/server/transport/tcp.h"

#include <cstring>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qel_core/tunnel_core/server/transport/frame_codec.h"
#include "qel_core/tunnel_core/server/transport/queued_connection.h"
#include "qel_core/tunnel_core/server/transport/tls_dial.h"

// g++ 12 reports Asio's own coroutine-frame operator delete as mismatched
// once the frames are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel_core::tunnel_core::server::transport {

namespace asio = boost::asio;

namespace {

const base::log::Logger& tcp_log() {
  static const auto l = base::log::get("qel_core::tunnel_core::server::transport::tcp");
  return l;
}

// Whole frames waiting for a receiver; the reader pauses when it is full.
// Room for the frames of several reads, so the reader is not held up while
// the receiver works through one read's frames.
constexpr size_t kInboundFrames = 512;
// The most frames the reader collects from reads that complete at once
// before it queues them.
constexpr size_t kFramesPerPush = 256;

base::Error recv_failed(base::Error cause) {
  return std::move(cause).context("receive from server failed");
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

class FramedConnection final : public QueuedConnection {
 public:
  FramedConnection(const Executor& ex, std::unique_ptr<tls::TlsConnection> tls)
      : QueuedConnection(ex, kInboundFrames, tcp_log(), "tcp"), tls_(std::move(tls)) {}

  void start() { start_reader(); }

 private:
  base::Result<void> check(const OutgoingMessage& message) const override {
    if (message.packet.len() > kMaxFramePayload) {
      return base::fail(base::ErrorKind::InvalidInput, "frame size too big");
    }
    return {};
  }

  asio::awaitable<base::Result<void>> write_message(OutgoingMessage& message) override {
    auto& packet = message.packet;
    const auto header = frame_header(static_cast<uint32_t>(packet.len()));
    if (packet.head_room() < kFrameHeaderLen) {
      // No head room: header and payload meet in the writer's own buffer
      // (a separate header write would cost a TLS record of its own).
      auto encoded = encode_frame(packet.as_slice(), write_buf_);
      if (!encoded) co_return base::fail(send_failed(std::move(encoded.error())));
      co_return co_await write_buffer();
    }
    // The header goes into the head room: the frame is written from the
    // packet's own memory.
    (void)packet.retreat_head(kFrameHeaderLen);
    std::memcpy(packet.as_mut_slice().data(), header.data(), kFrameHeaderLen);
    co_return co_await write_frames(asio::buffer(packet.as_slice().data(), packet.len()));
  }

  // Writes the writer's buffer, which a large batch or frame does not keep
  // for the connection's life.
  asio::awaitable<base::Result<void>> write_buffer() {
    auto r = co_await write_frames(asio::buffer(write_buf_));
    if (write_buf_.capacity() > kKeepWriteBuffer) std::vector<uint8_t>().swap(write_buf_);
    co_return r;
  }

  asio::awaitable<base::Result<void>> write_frames(asio::const_buffer frames) {
    const size_t len = frames.size();
    auto [ec, n] =
        co_await asio::async_write(tls_->stream, frames, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (n == 0 && ec == asio::error::broken_pipe) {
        co_return base::fail(send_failed(
            base::Error(base::ErrorKind::Closed, "failed to write frame to transport")));
      }
      co_return base::fail(send_failed(base::Error(base::ErrorKind::Other, tls::error_text(ec))));
    }
    if (n != len) {
      co_return base::fail(
          send_failed(base::Error(base::ErrorKind::Closed, "failed to write frame to transport")));
    }
    co_return base::Result<void>{};
  }

  // A batch becomes one run of frames in the writer's buffer and one
  // write: the TLS stream encrypts it in full records, each sent with one
  // system call, where a gathered write would still cost a record and a
  // system call per frame (the stream writes one buffer at a time).
  asio::awaitable<base::Result<void>> write_messages(std::span<OutgoingMessage> messages) override {
    size_t total = 0;
    for (const auto& m : messages) total += kFrameHeaderLen + m.packet.len();
    write_buf_.resize(total);
    uint8_t* out = write_buf_.data();
    for (const auto& m : messages) {
      const auto payload = m.packet.as_slice();
      const auto header = frame_header(static_cast<uint32_t>(payload.size()));
      std::memcpy(out, header.data(), kFrameHeaderLen);
      if (!payload.empty()) std::memcpy(out + kFrameHeaderLen, payload.data(), payload.size());
      out += kFrameHeaderLen + payload.size();
    }
    co_return co_await write_buffer();
  }

  // The error that ends the stream when a read failed, by where in a frame
  // the stream stopped.
  static base::Error read_error(const boost::system::error_code& ec, const FrameSplitter& frames) {
    if (!frames.partial() && is_end_of_stream(ec)) return eof_error();
    if (is_end_of_stream(ec)) {
      return recv_failed(base::Error(base::ErrorKind::InvalidData, "bytes remaining on stream"));
    }
    const auto kind = frames.in_payload() ? base::ErrorKind::InvalidData : base::ErrorKind::Other;
    return recv_failed(base::Error(kind, tls::error_text(ec)));
  }

  // Whether the next read completes without waiting for the network: bytes
  // the TLS engine holds (opened or still sealed) or the socket has.
  bool more_readable() {
    SSL* ssl = tls_->stream.native_handle();
    if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return true;
    boost::system::error_code ec;
    return tls_->stream.lowest_layer().available(ec) > 0 && !ec;
  }

  // Reads what the TLS stream has and queues every whole frame in it. Reads
  // that complete at once follow each other before their frames are
  // queued, so the receiver wakes once for all of them rather than once per
  // TLS record.
  asio::awaitable<void> read_messages() override {
    auto& stream = tls_->stream;
    FrameSplitter frames(kMessageHeadRoom);
    std::vector<IncomingMessage> ready;
    while (true) {
      const auto space = frames.space();
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(space.data(), space.size()),
                                                     asio::as_tuple(asio::use_awaitable));
      frames.filled(n);
      base::Result<std::optional<IncomingMessage>> frame;
      while ((frame = frames.next()) && *frame) ready.push_back(std::move(**frame));
      if (!ec && frame && ready.size() < kFramesPerPush && more_readable()) continue;
      for (auto& m : ready) {
        if (!co_await inbound_.push(std::move(m))) co_return;
      }
      ready.clear();
      if (!frame) {
        co_await inbound_.push(base::fail(recv_failed(std::move(frame.error()))));
        co_return;
      }
      if (ec) {
        if (closed()) co_return;
        co_await inbound_.push(base::fail(read_error(ec, frames)));
        co_return;
      }
    }
  }

  void close_socket() override {
    boost::system::error_code ignored;
    tls_->stream.lowest_layer().close(ignored);
  }

  static constexpr size_t kKeepWriteBuffer = 1024 * 1024;

  std::unique_ptr<tls::TlsConnection> tls_;
  std::vector<uint8_t> write_buf_;  // the writer's, for packets without head room
};

}  // namespace

asio::awaitable<base::Result<void>> TcpTransport::connect(const ConnectConfig& config) {
  if (conn_) co_return base::fail(base::ErrorKind::InvalidInput, "Already connected");
  auto tls = co_await dial_tls(config, tcp_log());
  if (!tls) co_return base::fail(std::move(tls.error()));
  auto conn =
      std::make_shared<FramedConnection>(co_await asio::this_coro::executor, std::move(*tls));
  conn->start();
  conn_ = std::move(conn);
  co_return base::Result<void>{};
}

}  // namespace qel_core::tunnel_core::server::transport
