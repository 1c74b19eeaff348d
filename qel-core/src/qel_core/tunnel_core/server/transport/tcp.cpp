#include "qel_core/tunnel_core/server/transport/tcp.h"

#include <array>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qel_core/tunnel_core/server/transport/frame_codec.h"
#include "qel_core/tunnel_core/server/transport/inbound_queue.h"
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

base::Error send_failed(base::Error cause) {
  return std::move(cause).context("send to server failed");
}

base::Error recv_failed(base::Error cause) {
  return std::move(cause).context("receive from server failed");
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

class FramedConnection final : public MessageConnection,
                               public std::enable_shared_from_this<FramedConnection> {
 public:
  FramedConnection(const Executor& ex, std::unique_ptr<tls::TlsConnection> tls)
      : strand_(asio::make_strand(ex)), tls_(std::move(tls)), queue_(kInboundFrames) {}

  void start() { asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached); }

  asio::awaitable<base::Result<void>> send(OutgoingMessage message) override {
    if (message.bytes.size() > kMaxFramePayload) {
      co_return base::fail(
          send_failed(base::Error(base::ErrorKind::InvalidInput, "frame size too big")));
    }
    co_return co_await asio::co_spawn(strand_, write_frame(shared_from_this(), std::move(message)),
                                      asio::use_awaitable);
  }

  asio::awaitable<base::Result<IncomingMessage>> recv() override { return queue_.pop(); }

  asio::awaitable<base::Result<IncomingMessage>> recv_for(std::chrono::nanoseconds limit) override {
    return queue_.pop_for(limit);
  }

  void close() override {
    if (closed_.exchange(true)) return;
    queue_.close();
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->tls_->stream.lowest_layer().close(ignored);
    });
  }

 private:
  // Runs on the strand, as does the reader.
  static asio::awaitable<base::Result<void>> write_frame(std::shared_ptr<FramedConnection> self,
                                                         OutgoingMessage message) {
    auto encoded = encode_frame(message.bytes, self->write_buf_);
    message = {};  // the payload is in the write buffer now
    if (!encoded) co_return base::fail(send_failed(std::move(encoded.error())));
    auto [ec, n] = co_await asio::async_write(self->tls_->stream, asio::buffer(self->write_buf_),
                                              asio::as_tuple(asio::use_awaitable));
    const size_t len = self->write_buf_.size();
    // A large frame does not keep its memory for the connection's life.
    if (self->write_buf_.capacity() > kKeepWriteBuffer) {
      std::vector<uint8_t>().swap(self->write_buf_);
    }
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

  static asio::awaitable<void> read_loop(std::shared_ptr<FramedConnection> self) {
    auto& stream = self->tls_->stream;
    while (true) {
      std::array<uint8_t, kFrameHeaderLen> header{};
      auto [hec, hn] = co_await asio::async_read(stream, asio::buffer(header),
                                                 asio::as_tuple(asio::use_awaitable));
      base::Result<IncomingMessage> item;
      if (hec) {
        if (self->closed_) co_return;
        if (hn == 0 && is_end_of_stream(hec)) {
          item = base::fail(eof_error());
        } else if (is_end_of_stream(hec)) {
          item = base::fail(
              recv_failed(base::Error(base::ErrorKind::InvalidData, "bytes remaining on stream")));
        } else {
          item = base::fail(recv_failed(base::Error(base::ErrorKind::Other, tls::error_text(hec))));
        }
        co_await self->queue_.push(std::move(item));
        co_return;
      }
      auto len = decode_frame_header(header);
      if (!len) {
        co_await self->queue_.push(base::fail(recv_failed(std::move(len.error()))));
        co_return;
      }
      IncomingMessage payload(*len);
      auto [pec, pn] = co_await asio::async_read(stream, asio::buffer(payload),
                                                 asio::as_tuple(asio::use_awaitable));
      if (pec) {
        if (self->closed_) co_return;
        const auto text =
            is_end_of_stream(pec) ? std::string("bytes remaining on stream") : tls::error_text(pec);
        co_await self->queue_.push(
            base::fail(recv_failed(base::Error(base::ErrorKind::InvalidData, text))));
        co_return;
      }
      if (!co_await self->queue_.push(std::move(payload))) co_return;
    }
  }

  static constexpr size_t kKeepWriteBuffer = 256 * 1024;

  asio::strand<Executor> strand_;
  std::unique_ptr<tls::TlsConnection> tls_;
  InboundQueue queue_;
  std::vector<uint8_t> write_buf_;  // used on the strand only
  std::atomic<bool> closed_{false};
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
