#include "qel_core/tunnel_core/server/transport/tcp.h"

#include <array>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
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

const base::log::Logger& log() {
  static const auto l = base::log::get("qel_core::tunnel_core::server::transport::tcp");
  return l;
}

// Whole frames waiting for a receiver; the reader pauses when it is full.
constexpr size_t kInboundFrames = 8;

base::Error recv_failed(base::Error cause) {
  return std::move(cause).context("receive from server failed");
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

class FramedConnection final : public QueuedConnection {
 public:
  FramedConnection(const Executor& ex, std::unique_ptr<tls::TlsConnection> tls)
      : QueuedConnection(ex, kInboundFrames, log(), "tcp"), tls_(std::move(tls)) {}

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
    asio::const_buffer frame;
    if (packet.head_room() >= kFrameHeaderLen) {
      (void)packet.retreat_head(kFrameHeaderLen);
      // The header goes into the head room: the frame is written from the
      // packet's own memory.
      std::memcpy(packet.as_mut_slice().data(), header.data(), kFrameHeaderLen);
      frame = asio::buffer(packet.as_slice().data(), packet.len());
    } else {
      // No head room: header and payload meet in the writer's own buffer
      // (a separate header write would cost a TLS record of its own).
      auto encoded = encode_frame(packet.as_slice(), write_buf_);
      if (!encoded) co_return base::fail(send_failed(std::move(encoded.error())));
      frame = asio::buffer(write_buf_);
    }
    const size_t len = frame.size();
    auto [ec, n] =
        co_await asio::async_write(tls_->stream, frame, asio::as_tuple(asio::use_awaitable));
    // A large frame does not keep its memory for the connection's life.
    if (write_buf_.capacity() > kKeepWriteBuffer) std::vector<uint8_t>().swap(write_buf_);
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

  // Frames with head room are gathered into one write: one TLS pass over
  // the batch instead of one per frame.
  asio::awaitable<base::Result<void>> write_messages(std::span<OutgoingMessage> messages) override {
    std::vector<asio::const_buffer> frames;
    frames.reserve(messages.size());
    size_t total = 0;
    for (auto& m : messages) {
      if (m.packet.head_room() < kFrameHeaderLen) {
        co_return co_await QueuedConnection::write_messages(messages);
      }
    }
    for (auto& m : messages) {
      auto& packet = m.packet;
      const auto header = frame_header(static_cast<uint32_t>(packet.len()));
      (void)packet.retreat_head(kFrameHeaderLen);
      std::memcpy(packet.as_mut_slice().data(), header.data(), kFrameHeaderLen);
      frames.push_back(asio::buffer(packet.as_slice().data(), packet.len()));
      total += packet.len();
    }
    auto [ec, n] =
        co_await asio::async_write(tls_->stream, frames, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (n == 0 && ec == asio::error::broken_pipe) {
        co_return base::fail(send_failed(
            base::Error(base::ErrorKind::Closed, "failed to write frame to transport")));
      }
      co_return base::fail(send_failed(base::Error(base::ErrorKind::Other, tls::error_text(ec))));
    }
    if (n != total) {
      co_return base::fail(
          send_failed(base::Error(base::ErrorKind::Closed, "failed to write frame to transport")));
    }
    co_return base::Result<void>{};
  }

  // The error that ends the stream, when reading a frame's header failed.
  base::Error header_error(const boost::system::error_code& ec, size_t n) const {
    if (n == 0 && is_end_of_stream(ec)) return eof_error();
    if (is_end_of_stream(ec)) {
      return recv_failed(base::Error(base::ErrorKind::InvalidData, "bytes remaining on stream"));
    }
    return recv_failed(base::Error(base::ErrorKind::Other, tls::error_text(ec)));
  }

  asio::awaitable<void> read_messages() override {
    auto& stream = tls_->stream;
    while (true) {
      std::array<uint8_t, kFrameHeaderLen> header{};
      auto [hec, hn] = co_await asio::async_read(stream, asio::buffer(header),
                                                 asio::as_tuple(asio::use_awaitable));
      if (hec) {
        if (closed()) co_return;
        co_await inbound_.push(base::fail(header_error(hec, hn)));
        co_return;
      }
      auto len = decode_frame_header(header);
      if (!len) {
        co_await inbound_.push(base::fail(recv_failed(std::move(len.error()))));
        co_return;
      }
      // The payload goes behind head room; every byte of the store is
      // written, the head room with zeros and the rest by the read.
      auto payload = base::TransmissionBuffer::for_overwrite(
          kMessageHeadRoom + *len, kMessageHeadRoom, kMessageHeadRoom + *len);
      std::memset(payload.storage().data(), 0, kMessageHeadRoom);
      auto [pec, pn] =
          co_await asio::async_read(stream, asio::buffer(payload.as_mut_slice().data(), *len),
                                    asio::as_tuple(asio::use_awaitable));
      if (pec) {
        if (closed()) co_return;
        const auto text =
            is_end_of_stream(pec) ? std::string("bytes remaining on stream") : tls::error_text(pec);
        co_await inbound_.push(
            base::fail(recv_failed(base::Error(base::ErrorKind::InvalidData, text))));
        co_return;
      }
      if (!co_await inbound_.push(std::move(payload))) co_return;
    }
  }

  void close_socket() override {
    boost::system::error_code ignored;
    tls_->stream.lowest_layer().close(ignored);
  }

  static constexpr size_t kKeepWriteBuffer = 256 * 1024;

  std::unique_ptr<tls::TlsConnection> tls_;
  std::vector<uint8_t> write_buf_;  // the writer's, for packets without head room
};

}  // namespace

asio::awaitable<base::Result<void>> TcpTransport::connect(const ConnectConfig& config) {
  if (conn_) co_return base::fail(base::ErrorKind::InvalidInput, "Already connected");
  auto tls = co_await dial_tls(config, log());
  if (!tls) co_return base::fail(std::move(tls.error()));
  auto conn =
      std::make_shared<FramedConnection>(co_await asio::this_coro::executor, std::move(*tls));
  conn->start();
  conn_ = std::move(conn);
  co_return base::Result<void>{};
}

}  // namespace qel_core::tunnel_core::server::transport
