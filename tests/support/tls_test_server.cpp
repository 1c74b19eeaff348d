#include "support/tls_test_server.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/spawn.h"
#include "base/log.h"
#include "support/listener_thread.h"

namespace test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

// ---- TestConnection ----

std::optional<std::vector<uint8_t>> TestConnection::next_message(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, wait, [&] { return !messages_.empty(); })) return std::nullopt;
  auto m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

bool TestConnection::wait_ended(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, wait, [&] { return ended_; });
}

void TestConnection::record_message(std::vector<uint8_t> payload) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(payload));
  }
  cv_.notify_all();
}

void TestConnection::record_end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  cv_.notify_all();
}

MessageHandler echo_handler() {
  return [](TestConnection& c, const std::vector<uint8_t>& m) { c.send_message(m); };
}

namespace {

const base::log::Logger& log() {
  static const auto logger = base::log::get("test_support::tls_test_server");
  return logger;
}

tcp::endpoint bind_endpoint(const std::string& address, uint16_t port = 0) {
  return tcp::endpoint(asio::ip::make_address(address), port);
}

std::vector<uint8_t> frame(const std::vector<uint8_t>& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> out{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// ---- TLS over TCP ----

class TlsConn final : public TlsTcpConnection, public std::enable_shared_from_this<TlsConn> {
 public:
  TlsConn(tcp::socket socket, asio::ssl::context& ctx, MessageHandler handler)
      : stream_(std::move(socket), ctx), handler_(std::move(handler)) {}

  asio::ssl::stream<tcp::socket>& stream() { return stream_; }

  void send_message(std::vector<uint8_t> payload) override { enqueue({Op::Data, frame(payload)}); }
  void send_raw(std::vector<uint8_t> bytes) override { enqueue({Op::Data, std::move(bytes)}); }
  void shutdown_tls() override { enqueue({Op::Shutdown, {}}); }
  void close() override { enqueue({Op::Close, {}}); }

  // On the listener's thread.
  void close_now() {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    while (true) {
      uint8_t header[4];
      auto [ec, n] = co_await asio::async_read(stream_, asio::buffer(header),
                                               asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      const size_t len = size_t(header[0]) << 24 | size_t(header[1]) << 16 |
                         size_t(header[2]) << 8 | size_t(header[3]);
      if (len > 8 * 1024 * 1024) {
        SPDLOG_LOGGER_WARN(log(), "frame of {} bytes is over the 8 MiB limit; closing", len);
        close_now();
        break;
      }
      std::vector<uint8_t> payload(len);
      auto [pec, pn] = co_await asio::async_read(stream_, asio::buffer(payload),
                                                 asio::as_tuple(asio::use_awaitable));
      if (pec) break;
      if (handler_) handler_(*this, payload);
      record_message(std::move(payload));
    }
    record_end();
  }

 private:
  enum class Op { Data, Shutdown, Close };
  struct Write {
    Op op;
    std::vector<uint8_t> bytes;
  };

  void enqueue(Write w) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), w = std::move(w)]() mutable {
      self->writes_.push_back(std::move(w));
      self->pump();
    });
  }

  void pump() {
    if (writing_ || writes_.empty()) return;
    writing_ = true;
    Write& w = writes_.front();
    auto done = [self = shared_from_this()](boost::system::error_code, size_t = 0) {
      self->writing_ = false;
      self->writes_.pop_front();
      self->pump();
    };
    switch (w.op) {
      case Op::Data:
        asio::async_write(stream_, asio::buffer(w.bytes), done);
        break;
      case Op::Shutdown:
        stream_.async_shutdown([self = shared_from_this(), done](boost::system::error_code ec) {
          self->close_now();
          done(ec);
        });
        break;
      case Op::Close:
        close_now();
        asio::post(stream_.get_executor(), [done] { done({}); });
        break;
    }
  }

  asio::ssl::stream<tcp::socket> stream_;
  MessageHandler handler_;
  std::deque<Write> writes_;
  bool writing_ = false;
};

asio::ssl::context server_context(const TestCert& cert) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return ctx;
}

}  // namespace

struct TlsTcpTestServer::Impl {
  Impl(const TestCert& cert, MessageHandler handler, const std::string& bind_address, uint16_t port)
      : ctx(server_context(cert)),
        handler(std::move(handler)),
        acceptor(thread.io(), bind_endpoint(bind_address, port)) {}

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      base::async::spawn_logged(thread.io().get_executor(), serve(std::move(socket)), log(),
                                "test listener connection");
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    auto conn = std::make_shared<TlsConn>(std::move(socket), ctx, handler);
    live.push_back(conn);
    auto [ec] = co_await conn->stream().async_handshake(asio::ssl::stream_base::server,
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ++failed;
      conn->close_now();
      co_return;
    }
    accepted.push(conn);
    co_await conn->read_loop();
  }

  void close_all() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : live) {
      if (auto c = weak.lock()) c->close_now();
    }
  }

  ListenerThread thread;
  asio::ssl::context ctx;
  MessageHandler handler;
  tcp::acceptor acceptor;
  std::vector<std::weak_ptr<TlsConn>> live;  // listener thread only
  HandoffQueue<std::shared_ptr<TlsTcpConnection>> accepted;
  std::atomic<size_t> failed{0};
};

TlsTcpTestServer::TlsTcpTestServer(const TestCert& cert, MessageHandler on_message,
                                   const std::string& bind_address, uint16_t port)
    : impl_(std::make_unique<Impl>(cert, std::move(on_message), bind_address, port)) {
  base::async::spawn_logged(impl_->thread.io().get_executor(), impl_->accept_loop(), log(),
                            "test listener accept loop");
}

TlsTcpTestServer::~TlsTcpTestServer() {
  impl_->thread.stop([impl = impl_.get()] { impl->close_all(); });
}

uint16_t TlsTcpTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::shared_ptr<TlsTcpConnection> TlsTcpTestServer::next_connection(
    std::chrono::milliseconds wait) {
  auto c = impl_->accepted.pop(wait);
  return c ? *c : nullptr;
}

size_t TlsTcpTestServer::failed_handshakes() const { return impl_->failed.load(); }

// ---- raw TCP ----

struct RawTcpTestServer::Impl {
  Impl(std::vector<uint8_t> greeting, bool close_after, const std::string& bind_address)
      : greeting(std::move(greeting)),
        close_after(close_after),
        acceptor(thread.io(), bind_endpoint(bind_address)) {}

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++count;
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      sockets.push_back(s);
      if (!greeting.empty()) {
        co_await asio::async_write(*s, asio::buffer(greeting), asio::as_tuple(asio::use_awaitable));
      }
      if (close_after) {
        // Read what the client sent first, so that the close is a clean end
        // of stream rather than a reset.
        char sink[4096];
        co_await s->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        s->close(ignored);
      }
    }
  }

  void close_all() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& s : sockets) s->close(ignored);
  }

  ListenerThread thread;
  std::vector<uint8_t> greeting;
  bool close_after;
  tcp::acceptor acceptor;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::atomic<size_t> count{0};
};

RawTcpTestServer::RawTcpTestServer(std::vector<uint8_t> greeting, bool close_after_greeting,
                                   const std::string& bind_address)
    : impl_(std::make_unique<Impl>(std::move(greeting), close_after_greeting, bind_address)) {
  base::async::spawn_logged(impl_->thread.io().get_executor(), impl_->accept_loop(), log(),
                            "test listener accept loop");
}

RawTcpTestServer::~RawTcpTestServer() {
  impl_->thread.stop([impl = impl_.get()] { impl->close_all(); });
}

uint16_t RawTcpTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

size_t RawTcpTestServer::accepted() const { return impl_->count.load(); }

}  // namespace test_support
