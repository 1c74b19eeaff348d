// The one test translation unit with Beast's WebSocket server over TLS (slow
// to compile: keep everything else out of it).
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/async/spawn.h"
#include "qel_core/tunnel_core/server/transport/collecting_stream.h"
#include "support/listener_thread.h"
#include "support/tls_test_server.h"

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// A function-local static is created once, on first use, and C++ makes that initialization
// thread-safe.
const base::log::Logger& wss_log() {
  static const auto logger = base::log::get("test_support::wss_test_server");
  return logger;
}

using TlsStream = asio::ssl::stream<tcp::socket>;
// Relayed frames waiting for one connection leave in one write.
using WsStream =
    websocket::stream<qel_core::tunnel_core::server::transport::CollectingStream<TlsStream>>;

// A batch of waiting binary messages ends at this size; the next starts
// right after.
constexpr size_t kBatchBytes = 512 * 1024;

// Writes are queued through enqueue and run in order by one drain coroutine on the stream's
// executor, so the public senders may be called from any thread. Reading happens in read_loop or
// read_silently, driven by Impl::serve. The coroutines hold shared_from_this, so the connection
// lives until they end even after the test drops its handle.
class WsConn final : public WssConnection, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(tcp::socket socket, asio::ssl::context& ctx, MessageHandler handler)
      : ws_(std::move(socket), ctx), handler_(std::move(handler)) {}

  WsStream& ws() { return ws_; }
  // Two layers down: from the WebSocket to the collecting layer, then to the TLS stream.
  TlsStream& tls() { return ws_.next_layer().next_layer(); }

  // The payload is copied into a string because queued writes keep their bytes as strings.
  void send_message(std::vector<uint8_t> payload) override {
    enqueue({Op::Binary, std::string(payload.begin(), payload.end())});
  }
  void send_text(std::string text) override { enqueue({Op::Text, std::move(text)}); }
  void send_ping() override { enqueue({Op::Ping, {}}); }
  void send_pong() override { enqueue({Op::Pong, {}}); }
  void send_close() override { enqueue({Op::CloseMessage, {}}); }
  // The close is queued like the other writes, so the TCP connection ends after everything queued
  // before it; close_now, by contrast, closes at once.
  void close() override { enqueue({Op::TcpClose, {}}); }
  std::string upgrade_request() const override { return request_; }

  void set_upgrade_request(std::string r) { request_ = std::move(r); }

  // Closing the TCP socket makes pending reads and writes on it fail, which ends the read
  // coroutines.
  void close_now() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    while (true) {
      // A fresh buffer for each message, so buffer.data() holds exactly one message.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Beast answers pings and handles close frames inside async_read. Text messages are skipped
      // here: they are neither handed to the handler nor recorded.
      if (!ws_.got_binary()) continue;
      const auto* p = static_cast<const uint8_t*>(buffer.data().data());
      std::vector<uint8_t> payload(p, p + buffer.size());
      // The handler runs before the message is recorded, so any reply it queues is already queued
      // when a test's next_message returns the message.
      if (handler_) handler_(*this, payload);
      record_message(std::move(payload));
    }
    // Reached on any read error, including the client's close or a close_now.
    record_end();
  }

  // Waits for the client to end the connection without answering anything.
  asio::awaitable<void> read_silently() {
    auto self = shared_from_this();
    char sink[512];
    while (true) {
      // Reads the TLS layer directly and discards the bytes; no WebSocket handshake has taken
      // place on these connections.
      auto [ec, n] =
          co_await tls().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    record_end();
  }

 private:
  enum class Op { Binary, Text, Ping, Pong, CloseMessage, TcpClose };
  struct Write {
    Op op;
    std::string bytes;
  };

  void enqueue(Write w) {
    // writes_ and writing_ are touched only in this posted handler or in drain, both on the
    // stream's executor, so they need no lock. writing_ keeps a second drain from starting while
    // one runs.
    asio::post(ws_.get_executor(), [self = shared_from_this(), w = std::move(w)]() mutable {
      self->writes_.push_back(std::move(w));
      if (self->writing_) return;
      self->writing_ = true;
      base::async::spawn_logged(self->ws_.get_executor(), self->drain(), wss_log(),
                                "test listener writer");
    });
  }

  // On the listener's thread, until nothing is waiting. Binary messages
  // that wait together (and those queued while they are written) leave as
  // one write; each stays one WebSocket message.
  asio::awaitable<void> drain() {
    auto self = shared_from_this();
    auto& stream = ws_.next_layer();
    while (!writes_.empty()) {
      if (writes_.front().op == Op::Binary) {
        ws_.text(false);
        ws_.auto_fragment(false);  // one frame per message
        // collect() makes the layer buffer the frames written below instead of sending them; flush
        // then sends them in one write.
        stream.collect();
        // The size check comes before each write, so a batch may pass kBatchBytes by one message.
        // With four 200 KiB messages, three go together (600 KiB) and the fourth starts the next
        // batch. A non-binary write also ends the batch.
        while (!writes_.empty() && writes_.front().op == Op::Binary &&
               stream.collected() < kBatchBytes) {
          Write w = std::move(writes_.front());
          writes_.pop_front();
          co_await ws_.async_write(asio::buffer(w.bytes), asio::as_tuple(asio::use_awaitable));
        }
        co_await stream.flush();
        continue;
      }
      Write w = std::move(writes_.front());
      writes_.pop_front();
      switch (w.op) {
        case Op::Binary:
        case Op::Text:
          // Each write sets the message type and fragmentation itself, since an earlier binary
          // batch may have changed them.
          ws_.text(true);
          ws_.auto_fragment(false);
          co_await ws_.async_write(asio::buffer(w.bytes), asio::as_tuple(asio::use_awaitable));
          break;
        case Op::Ping:
          co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
          break;
        case Op::Pong:
          co_await ws_.async_pong({}, asio::as_tuple(asio::use_awaitable));
          break;
        case Op::CloseMessage:
          co_await ws_.async_close(websocket::close_code::normal,
                                   asio::as_tuple(asio::use_awaitable));
          break;
        case Op::TcpClose:
          close_now();
          break;
      }
    }
    // Cleared on the executor, so an enqueue handler that runs after this starts a new drain.
    writing_ = false;
  }

  WsStream ws_;
  MessageHandler handler_;
  std::string request_;
  std::deque<Write> writes_;
  bool writing_ = false;
};

}  // namespace

// thread is declared first, so it exists when acceptor is built on its io_context. Asio's acceptor
// constructor opens, binds with SO_REUSEADDR and listens, and throws on failure.
struct WssTestServer::Impl {
  Impl(const TestCert& cert, Upgrade upgrade, MessageHandler handler,
       const std::string& bind_address, uint16_t port)
      : ctx(server_context(cert)),
        upgrade(upgrade),
        handler(std::move(handler)),
        acceptor(thread.io(), tcp::endpoint(asio::ip::make_address(bind_address), port)) {}

  asio::awaitable<void> accept_loop() {
    while (true) {
      // The loop ends when close_all closes the acceptor and the pending accept fails.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow handshake never delays the next accept.
      base::async::spawn_logged(thread.io().get_executor(), serve(std::move(socket)), wss_log(),
                                "test listener connection");
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Nagle's delay is off, so small frames leave at once.
    socket.set_option(tcp::no_delay(true));
    auto conn = std::make_shared<WsConn>(std::move(socket), ctx, handler);
    // A weak_ptr, so close_all can reach the connection without keeping it alive; entries are
    // never removed.
    live.push_back(conn);
    auto& tls = conn->tls();
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                              asio::as_tuple(asio::use_awaitable));
    // A connection whose handshake failed is closed here and never handed to the test.
    if (hec) {
      conn->close_now();
      co_return;
    }
    std::string raw;
    // end is the position just past the blank line; raw may already hold bytes that followed it.
    auto [rec, end] = co_await asio::async_read_until(tls, asio::dynamic_buffer(raw), "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
    if (rec) {
      conn->close_now();
      co_return;
    }
    conn->set_upgrade_request(raw.substr(0, end));
    switch (upgrade) {
      case Upgrade::Accept: {
        // Beast parses the request from raw instead of reading it again, so it receives every byte
        // already read.
        auto [aec] = co_await conn->ws().async_accept(asio::buffer(raw),
                                                      asio::as_tuple(asio::use_awaitable));
        // Handed to the test only now: a message written while the accept is
        // still finishing would be refused by the stream and silently lost.
        accepted.push(conn);
        // A refused upgrade still hands the connection to the test, marked as ended, so wait_ended
        // returns true.
        if (aec) {
          conn->record_end();
          co_return;
        }
        co_await conn->read_loop();
        break;
      }
      case Upgrade::Reply200: {
        // The connection is handed over before the 200 answer is written, and the write's result
        // is not checked.
        accepted.push(conn);
        static const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(tls, asio::buffer(kOk), asio::as_tuple(asio::use_awaitable));
        co_await conn->read_silently();
        break;
      }
      case Upgrade::Never:
        accepted.push(conn);
        co_await conn->read_silently();
        break;
    }
  }

  // Closing the acceptor ends accept_loop. Closing every live socket makes each connection's reads
  // fail, so its coroutine records the end and finishes.
  void close_all() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : live) {
      if (auto c = weak.lock()) c->close_now();
    }
  }

  ListenerThread thread;
  asio::ssl::context ctx;
  Upgrade upgrade;
  MessageHandler handler;
  tcp::acceptor acceptor;
  std::vector<std::weak_ptr<WsConn>> live;
  HandoffQueue<std::shared_ptr<WssConnection>> accepted;
};

WssTestServer::WssTestServer(const TestCert& cert, Upgrade upgrade, MessageHandler on_message,
                             const std::string& bind_address, uint16_t port)
    : impl_(std::make_unique<Impl>(cert, upgrade, std::move(on_message), bind_address, port)) {
  // The acceptor is already listening, so port() is valid as soon as the constructor returns;
  // connections that arrive before the loop runs wait in the backlog.
  base::async::spawn_logged(impl_->thread.io().get_executor(), impl_->accept_loop(), wss_log(),
                            "test listener accept loop");
}

WssTestServer::~WssTestServer() {
  // close_all is handed to the listener thread's stop.
  impl_->thread.stop([impl = impl_.get()] { impl->close_all(); });
}

// With port 0, this is the port the system chose at bind time.
uint16_t WssTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::shared_ptr<WssConnection> WssTestServer::next_connection(std::chrono::milliseconds wait) {
  auto c = impl_->accepted.pop(wait);
  // Null when no connection arrived within wait.
  return c ? *c : nullptr;
}

}  // namespace test_support
