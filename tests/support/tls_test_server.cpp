/*
 * Test-side servers. TlsTcpTestServer accepts TLS connections on a listener thread, splits each
 * stream into messages with a 4-byte big-endian length prefix, hands each message to the handler
 * and records it, and queues each connection for the test thread once its handshake completes.
 * Outgoing data from any thread collects in a per-connection queue, and one writer on the listener
 * thread drains it in order. RawTcpTestServer only writes a fixed greeting and can then close.
 * Both destructors close the acceptor and the sockets on the listener thread before that thread
 * stops.
 */
#include "support/tls_test_server.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <span>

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
  // The predicate form returns false only when the wait runs out and the queue is still empty;
  // messages come out in arrival order.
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
  // notify_all, because next_message and wait_ended wait on the same condition variable.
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
  // Sends each received message back with its own length prefix.
  return [](TestConnection& c, const std::vector<uint8_t>& m) { c.send_message(m); };
}

namespace {

const base::log::Logger& log() {
  static const auto logger = base::log::get("test_support::tls_test_server");
  return logger;
}

tcp::endpoint bind_endpoint(const std::string& address, uint16_t port = 0) {
  // Port 0 lets the system pick a free port; port() reads back the one chosen.
  return tcp::endpoint(asio::ip::make_address(address), port);
}

// ---- TLS over TCP ----

class TlsConn final : public TlsTcpConnection, public std::enable_shared_from_this<TlsConn> {
 public:
  TlsConn(tcp::socket socket, asio::ssl::context& ctx, MessageHandler handler)
      : stream_(std::move(socket), ctx), handler_(std::move(handler)) {}

  asio::ssl::stream<tcp::socket>& stream() { return stream_; }

  void send_message(std::vector<uint8_t> payload) override {
    const auto n = static_cast<uint32_t>(payload.size());
    // Big-endian length; a 300-byte payload gets the header 00 00 01 2C.
    const uint8_t header[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    // Header and payload go in one push, so another sender's data can never fall between them.
    push(Op::Data, {header, payload});
  }
  // No length prefix, so tests can send malformed or partial frames.
  void send_raw(std::vector<uint8_t> bytes) override { push(Op::Data, {bytes}); }
  void shutdown_tls() override { push(Op::Shutdown, {}); }
  void close() override { push(Op::Close, {}); }

  // On the listener's thread.
  void close_now() {
    boost::system::error_code ignored;
    // Closes the socket under the TLS layer without a TLS shutdown; the pending read then fails,
    // which ends read_loop.
    stream_.lowest_layer().close(ignored);
  }

  // Reads what the stream has, up to a large buffer at a time, and hands
  // every whole frame in it to the handler; the answers and relayed frames
  // those produce leave together, after the read (see `push`).
  asio::awaitable<void> read_loop() {
    // Keeps the connection alive while the coroutine is suspended.
    auto self = shared_from_this();
    std::vector<uint8_t> in(kReadBuffer);
    size_t have = 0;
    while (true) {
      auto [ec, n] = co_await stream_.async_read_some(
          asio::buffer(in.data() + have, in.size() - have), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      have += n;
      size_t pos = 0;
      size_t need = 0;  // the size of a frame that did not fit
      // Example: with have=10 and a first header giving len=3, one 7-byte frame is taken and pos
      // becomes 7; the 3 bytes left are fewer than a header, so they are moved to the front for
      // the next read.
      while (have - pos >= 4) {
        const uint8_t* h = in.data() + pos;
        const size_t len =
            size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | size_t(h[3]);
        // The limit is 8,388,608 bytes; a prefix of 8,388,609 closes the connection before any of
        // the frame is buffered.
        if (len > 8 * 1024 * 1024) {
          SPDLOG_LOGGER_WARN(log(), "frame of {} bytes is over the 8 MiB limit; closing", len);
          close_now();
          record_end();
          co_return;
        }
        if (have - pos - 4 < len) {
          // A 300,000-byte frame needs 300,004 bytes, which is more than the 256 KiB buffer, so
          // the buffer grows below.
          need = 4 + len;
          break;
        }
        std::vector<uint8_t> payload(h + 4, h + 4 + len);
        // The handler runs on the listener thread before the message is recorded, so replies it
        // pushes are queued before a test can see the message.
        if (handler_) handler_(*this, payload);
        record_message(std::move(payload));
        pos += 4 + len;
      }
      // memmove, because the leftover bytes and their new place can overlap.
      std::memmove(in.data(), in.data() + pos, have - pos);
      have -= pos;
      if (need > in.size()) in.resize(need);
    }
    record_end();
  }

 private:
  static constexpr size_t kReadBuffer = 256 * 1024;

  enum class Op { Data, Shutdown, Close };
  struct Write {
    Op op;
    std::vector<uint8_t> bytes;
  };

  // Any thread. Data joins the data already waiting, so everything sent
  // while a write is in flight (or while the reader works through one read)
  // goes out as one write; one post starts the writer, which then runs
  // until nothing is left.
  void push(Op op, std::initializer_list<std::span<const uint8_t>> parts) {
    bool start = false;
    {
      std::lock_guard lock(out_mu_);
      // Data joins the last entry only when that entry is Data; Shutdown and Close always get
      // their own entry, so nothing crosses them in the queue.
      if (op != Op::Data || out_.empty() || out_.back().op != Op::Data) out_.push_back({op, {}});
      auto& bytes = out_.back().bytes;
      for (auto part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
      // writing_ stays true from this push until pump finds the queue empty, so only one post is
      // made per idle period.
      start = !writing_;
      writing_ = true;
    }
    // Posting runs pump on the listener thread even when the sender is a test thread.
    if (start) asio::post(stream_.get_executor(), [self = shared_from_this()] { self->pump(); });
  }

  // On the listener's thread.
  void pump() {
    {
      std::lock_guard lock(out_mu_);
      if (out_.empty()) {
        // The empty check and the reset share the lock, so a concurrent push either sees writing_
        // still true and its data is picked up, or sees it false and posts again.
        writing_ = false;
        return;
      }
      // The bytes stay in a member because async_write needs its buffer alive until completion.
      current_ = std::move(out_.front());
      out_.pop_front();
    }
    // Errors are ignored, so the queue keeps draining after a failed write or a close.
    auto done = [self = shared_from_this()](boost::system::error_code, size_t = 0) {
      self->pump();
    };
    switch (current_.op) {
      case Op::Data:
        asio::async_write(stream_, asio::buffer(current_.bytes), done);
        break;
      case Op::Shutdown:
        // The socket is closed after the TLS close_notify, whether or not that shutdown succeeded.
        stream_.async_shutdown([self = shared_from_this(), done](boost::system::error_code ec) {
          self->close_now();
          done(ec);
        });
        break;
      case Op::Close:
        close_now();
        // Posted rather than called directly, so pump does not re-enter itself.
        asio::post(stream_.get_executor(), [done] { done({}); });
        break;
    }
  }

  asio::ssl::stream<tcp::socket> stream_;
  MessageHandler handler_;
  std::mutex out_mu_;
  std::deque<Write> out_;  // under out_mu_
  bool writing_ = false;   // under out_mu_: the writer runs or is posted
  Write current_;          // listener thread: the write in flight
};

}  // namespace

asio::ssl::context server_context(const TestCert& cert) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  // Allows only TLS 1.2 and newer.
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return ctx;
}

struct TlsTcpTestServer::Impl {
  // Members start in declaration order, so the thread exists before the acceptor uses its io
  // context.
  Impl(const TestCert& cert, MessageHandler handler, const std::string& bind_address, uint16_t port)
      : ctx(server_context(cert)),
        handler(std::move(handler)),
        acceptor(thread.io(), bind_endpoint(bind_address, port)) {}

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // Also ends when close_all closes the acceptor.
      if (ec) co_return;
      base::async::spawn_logged(thread.io().get_executor(), serve(std::move(socket)), log(),
                                "test listener connection");
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    auto conn = std::make_shared<TlsConn>(std::move(socket), ctx, handler);
    // Listed before the handshake, so close_all also ends connections still handshaking; the
    // weak_ptr lets finished connections be freed.
    live.push_back(conn);
    auto [ec] = co_await conn->stream().async_handshake(asio::ssl::stream_base::server,
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Such a connection never reaches the accepted queue.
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
  // close_all runs on the listener thread, because live and sockets are touched only there.
  impl_->thread.stop([impl = impl_.get()] { impl->close_all(); });
}

uint16_t TlsTcpTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::shared_ptr<TlsTcpConnection> TlsTcpTestServer::next_connection(
    std::chrono::milliseconds wait) {
  auto c = impl_->accepted.pop(wait);
  // A time-out gives nullptr.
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
      // Each connection is handled inline, so the next accept waits until the greeting is written
      // and, with close_after, until the client's first read completes.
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
