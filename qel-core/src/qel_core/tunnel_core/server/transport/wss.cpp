// The one translation unit that instantiates Beast's WebSocket client over
// TLS (slow to compile: keep everything else out of it).
#include "qel_core/tunnel_core/server/transport/wss.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "qel_core/tunnel_core/server/transport/collecting_stream.h"
#include "qel_core/tunnel_core/server/transport/queued_connection.h"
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

using WsStream = websocket::stream<CollectingStream<tls::TlsStream>>;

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

// Beast reads a message into this view of a packet buffer: the message
// lands behind the buffer's head room and the store grows as needed, so the
// payload is copied once, from the stream's read buffer into the packet.
class PacketDynamicBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  explicit PacketDynamicBuffer(base::TransmissionBuffer& packet) : packet_(packet) {}

  size_t size() const { return packet_.len(); }
  size_t max_size() const { return kMaxWebSocketMessage; }
  size_t capacity() const { return packet_.capacity() - packet_.head(); }
  const_buffers_type data() const { return {packet_.as_slice().data(), packet_.len()}; }
  mutable_buffers_type prepare(size_t n) {
    // Beast turns length_error into its buffer-overflow error code; it never
    // leaves the read. This is the one limit of a message (see connect).
    if (n > max_size() - size()) throw std::length_error("WebSocket message too big");
    if (packet_.tail_room() < n) {
      // Doubling keeps a large message from being copied over and over.
      const size_t len = packet_.len();
      packet_.reserve_tail(std::max(n, packet_.capacity()));
      (void)packet_.set_len(len);
    }
    return {packet_.storage().data() + packet_.tail(), n};
  }
  void commit(size_t n) { (void)packet_.set_len(packet_.len() + std::min(n, packet_.tail_room())); }
  void consume(size_t n) { (void)packet_.advance_head(std::min(n, packet_.len())); }

 private:
  base::TransmissionBuffer& packet_;
};

// The store a message is read into first: one cached block.
constexpr size_t kFirstReadStore = 2048;

class WsConnection final : public QueuedConnection {
 public:
  WsConnection(const Executor& ex, tls::TlsClientConfig config, std::unique_ptr<WsStream> ws)
      : QueuedConnection(ex, kInboundMessages, log(), "wss"),
        config_(std::move(config)),
        ws_(std::move(ws)) {}

  void start() {
    // Reading the server's close message runs the closing handshake, and a
    // TLS error in its teardown would hide that the server said goodbye.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_received_ = true;
    });
    start_reader();
  }

 private:
  asio::awaitable<base::Result<void>> write_message(OutgoingMessage& message) override {
    ws_->binary(true);
    const auto bytes = message.packet.as_slice();
    auto [ec, n] = co_await ws_->async_write(asio::buffer(bytes.data(), bytes.size()),
                                             asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      co_return base::fail(send_failed(base::Error(base::ErrorKind::Other, tls::error_text(ec))));
    }
    co_return base::Result<void>{};
  }

  // Each message stays one binary WebSocket message (the protocol's
  // unit); the batch leaves as one TLS write.
  asio::awaitable<base::Result<void>> write_messages(std::span<OutgoingMessage> messages) override {
    ws_->binary(true);
    auto& stream = ws_->next_layer();
    stream.collect();
    boost::system::error_code ec;
    for (auto& m : messages) {
      const auto bytes = m.packet.as_slice();
      auto [wec, n] = co_await ws_->async_write(asio::buffer(bytes.data(), bytes.size()),
                                                asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (wec) {
        ec = wec;
        break;
      }
    }
    // What was collected before a failure is still written whole.
    const auto fec = co_await stream.flush();
    if (!ec) ec = fec;
    if (ec) {
      co_return base::fail(send_failed(base::Error(base::ErrorKind::Other, tls::error_text(ec))));
    }
    co_return base::Result<void>{};
  }

  asio::awaitable<void> read_messages() override {
    while (true) {
      base::TransmissionBuffer data(kFirstReadStore, kMessageHeadRoom, kMessageHeadRoom);
      PacketDynamicBuffer buffer(data);
      auto [ec, n] = co_await ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        if (closed()) co_return;
        if (ec == websocket::error::buffer_overflow) {
          // Over the limit: told as on the other transports, so that a
          // caller sees one condition.
          co_await inbound_.push(
              base::fail(base::Error(base::ErrorKind::InvalidData, std::string(kMessageTooLarge))
                             .context("receive from server failed")));
        } else if (ec == websocket::error::closed || close_received_) {
          // The server's close message (answered by the stream itself).
          co_await inbound_.push(base::fail(base::ErrorKind::Closed, "Disconnected"));
        } else {
          co_await inbound_.push(base::fail(base::Error(base::ErrorKind::Other, tls::error_text(ec))
                                                .context("receive from server failed")));
        }
        co_return;
      }
      // Text messages are not part of the protocol: skip them. Ping and pong
      // never reach here; the stream answers pings itself.
      if (!ws_->got_binary()) continue;
      if (!co_await inbound_.push(std::move(data))) co_return;
    }
  }

  void close_socket() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
  }

  tls::TlsClientConfig config_;  // its callbacks serve the stream
  std::unique_ptr<WsStream> ws_;
  bool close_received_ = false;  // on the strand
};

}  // namespace

std::string websocket_host(const ConnectConfig& config) {
  const std::string& d = config.server_domain;
  const std::string host = d.find(':') != std::string::npos ? "[" + d + "]" : d;
  return host + ":" + std::to_string(config.server_addr.port());
}

asio::awaitable<base::Result<void>> WssTransport::connect(const ConnectConfig& config) {
  if (conn_) co_return base::fail(base::ErrorKind::InvalidInput, "Already connected");
  auto tls = co_await dial_tls(config, log());
  if (!tls) co_return base::fail(std::move(tls.error()));
  tls::TlsClientConfig tls_config = (*tls)->config;
  auto ws = std::make_unique<WsStream>(std::move((*tls)->stream));
  tls->reset();
  // No limit of the stream's own: over it, Beast fails the connection with a
  // close and a TLS shutdown, and the read ends with whatever that meets (the
  // server still sending, say), not with the limit. The packet's store
  // refuses to grow past kMaxWebSocketMessage instead, and the read ends
  // with exactly that.
  ws->read_message_max(0);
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
