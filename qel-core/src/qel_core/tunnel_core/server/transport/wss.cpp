// The one translation unit that instantiates Beast's WebSocket client over
// TLS (slow to compile: keep everything else out of it).
#include "qel_core/tunnel_core/server/transport/wss.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "qel_core/tunnel_core/server/transport/inbound_queue.h"
#include "qel_core/tunnel_core/server/transport/tls_dial.h"

namespace qel_core::tunnel_core::server::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

const base::log::Logger& log() {
  static const auto l = base::log::get("qel_core::tunnel_core::server::transport::wss");
  return l;
}

constexpr size_t kInboundMessages = 8;

using WsStream = websocket::stream<tls::TlsStream>;

base::Error send_failed(base::Error cause) {
  return std::move(cause).context("send to server failed");
}

// Only the five headers of a plain opening request, in a fixed order.
void rewrite_request(websocket::request_type& req) {
  const std::string key(req[beast::http::field::sec_websocket_key]);
  const std::string host(req[beast::http::field::host]);
  req.clear();
  req.insert(beast::http::field::host, host);
  req.insert(beast::http::field::connection, "Upgrade");
  req.insert(beast::http::field::upgrade, "websocket");
  req.insert(beast::http::field::sec_websocket_version, "13");
  req.insert(beast::http::field::sec_websocket_key, key);
}

class WsConnection final : public MessageConnection,
                           public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(const Executor& ex, tls::TlsClientConfig config, std::unique_ptr<WsStream> ws)
      : strand_(asio::make_strand(ex)),
        config_(std::move(config)),
        ws_(std::move(ws)),
        queue_(kInboundMessages) {}

  void start() {
    // Reading the server's close message runs the closing handshake, and a
    // TLS error in its teardown would hide that the server said goodbye.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_received_ = true;
    });
    asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
  }

  asio::awaitable<base::Result<void>> send(OutgoingMessage message) override {
    co_return co_await asio::co_spawn(
        strand_, write_message(shared_from_this(), std::move(message)), asio::use_awaitable);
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
      beast::get_lowest_layer(*self->ws_).close(ignored);
    });
  }

 private:
  static asio::awaitable<base::Result<void>> write_message(std::shared_ptr<WsConnection> self,
                                                           OutgoingMessage message) {
    self->ws_->binary(true);
    auto [ec, n] =
        co_await self->ws_->async_write(asio::buffer(message.bytes.data(), message.bytes.size()),
                                        asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      co_return base::fail(send_failed(base::Error(base::ErrorKind::Other, tls::error_text(ec))));
    }
    co_return base::Result<void>{};
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<WsConnection> self) {
    while (true) {
      IncomingMessage data;
      auto buffer = asio::dynamic_buffer(data);
      auto [ec, n] = co_await self->ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        if (self->closed_) co_return;
        base::Result<IncomingMessage> item;
        if (ec == websocket::error::closed || self->close_received_) {
          // The server's close message (answered by the stream itself).
          item = base::fail(base::ErrorKind::Closed, "Disconnected");
        } else {
          item = base::fail(base::Error(base::ErrorKind::Other, tls::error_text(ec))
                                .context("receive from server failed"));
        }
        co_await self->queue_.push(std::move(item));
        co_return;
      }
      // Text messages are not part of the protocol: skip them. Ping and pong
      // never reach here; the stream answers pings itself.
      if (!self->ws_->got_binary()) continue;
      if (!co_await self->queue_.push(std::move(data))) co_return;
    }
  }

  asio::strand<Executor> strand_;
  tls::TlsClientConfig config_;  // its callbacks serve the stream
  std::unique_ptr<WsStream> ws_;
  InboundQueue queue_;
  std::atomic<bool> closed_{false};
  bool close_received_ = false;  // on the strand
};

}  // namespace

std::string websocket_url(const ConnectConfig& config) { return "wss://" + websocket_host(config); }

std::string websocket_host(const ConnectConfig& config) {
  const std::string& d = config.server_domain;
  const std::string host = d.find(':') != std::string::npos ? "[" + d + "]" : d;
  return host + ":" + std::to_string(config.server_addr.port);
}

asio::awaitable<base::Result<void>> WssTransport::connect(const ConnectConfig& config) {
  if (conn_) co_return base::fail(base::ErrorKind::InvalidInput, "Already connected");
  auto tls = co_await dial_tls(config, log());
  if (!tls) co_return base::fail(std::move(tls.error()));
  tls::TlsClientConfig tls_config = (*tls)->config;
  auto ws = std::make_unique<WsStream>(std::move((*tls)->stream));
  tls->reset();
  ws->read_message_max(kMaxWebSocketMessage);
  ws->auto_fragment(false);
  ws->set_option(websocket::stream_base::decorator(rewrite_request));
  auto [ec] = co_await ws->async_handshake(websocket_host(config), "/",
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return base::fail(base::Error(base::ErrorKind::InvalidData, tls::error_text(ec))
                             .context("Failed to perform WebSocket handshake"));
  }
  auto conn = std::make_shared<WsConnection>(co_await asio::this_coro::executor,
                                             std::move(tls_config), std::move(ws));
  conn->start();
  conn_ = std::move(conn);
  co_return base::Result<void>{};
}

}  // namespace qel_core::tunnel_core::server::transport
