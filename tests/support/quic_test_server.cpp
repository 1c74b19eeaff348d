/*
 * Runs a QUIC listener on a private io_context thread. The constructor binds a UDP socket, starts
 * a driver over it and spawns an accept loop, which wraps each accepted session in a Conn, queues
 * it for next_connection and spawns the Conn's serve coroutine. serve reads 4-byte big-endian
 * length-prefixed frames from the first stream the client opens, records each one and passes it to
 * the handler. Writes from test threads are posted to the connection's strand and sent in order by
 * one writer coroutine at a time. A second coroutine per connection publishes the close reason
 * under a mutex, which lets wait_closed block on it from the test thread.
 */
#include "support/quic_test_server.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/notify.h"
#include "quic/driver.h"
#include "quic/udp_port.h"

namespace test_support {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

// Prefixes the payload with its length as four big-endian bytes, e.g. a 300-byte payload gets the
// header 00 00 01 2C.
std::vector<uint8_t> frame(const std::vector<uint8_t>& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> out{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// State is split in two: the outgoing queue, writing_ and send_ are used through the strand, while
// closed_ is shared with test threads under mu_.
class Conn final : public QuicTestConnection, public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& io, std::shared_ptr<quic::Session> session)
      : strand_(asio::make_strand(io)), session_(std::move(session)) {}

  void send_message(std::vector<uint8_t> payload) override { send_raw(frame(payload)); }

  // Posting keeps out_ touched only through the strand; bytes queued before the client's stream is
  // accepted wait there until serve stores send_ and calls kick.
  void send_raw(std::vector<uint8_t> bytes) override {
    asio::post(strand_, [self = shared_from_this(), b = std::move(bytes)]() mutable {
      self->out_.push_back(std::move(b));
      self->kick();
    });
  }

  // The session is closed from the io thread rather than the caller's thread.
  void close() override {
    asio::post(strand_, [self = shared_from_this()] { self->session_->close(0, {}); });
  }

  std::string wait_closed(std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return closed_.has_value(); });
    // After a timeout with no close seen, returns the text "not closed" instead of a reason.
    return closed_.value_or("not closed");
  }

  // Reads the client's stream: frames until it ends.
  asio::awaitable<void> serve(MessageHandler on_message) {
    // The connection travels as a parameter, which the coroutine frame
    // keeps: a lambda's captures live in this frame, which may end first.
    auto watch = [](std::shared_ptr<Conn> self) -> asio::awaitable<void> {
      auto why = co_await self->session_->closed();
      std::lock_guard lock(self->mu_);
      self->closed_ = why.full();
      self->cv_.notify_all();
    };
    // The watcher starts before the stream is awaited, so a close is recorded even when the client
    // never opens a stream.
    asio::co_spawn(strand_, watch(shared_from_this()), asio::detached);
    auto in = co_await session_->accept_stream();
    // No stream arrived, so the message record is ended at once.
    if (!in) {
      record_end();
      co_return;
    }
    co_await asio::post(strand_, use_awaitable);
    send_ = std::move(in->send);
    // Flushes whatever send_message or send_raw queued before the stream existed.
    kick();
    auto recv = std::move(in->recv);
    for (;;) {
      std::array<uint8_t, 4> header{};
      auto [ec, n] =
          co_await asio::async_read(recv, asio::buffer(header), asio::as_tuple(use_awaitable));
      // Any error, including the client ending its stream, ends the loop, and a partial header is
      // dropped.
      if (ec) break;
      // Decodes the header big-endian: bytes 00 00 01 2C give 300.
      const size_t len =
          size_t(header[0]) << 24 | size_t(header[1]) << 16 | size_t(header[2]) << 8 | header[3];
      // A zero length gives an empty payload; Asio completes a read into an empty buffer at once,
      // so an empty message is recorded.
      std::vector<uint8_t> payload(len);
      auto [ec2, n2] =
          co_await asio::async_read(recv, asio::buffer(payload), asio::as_tuple(use_awaitable));
      if (ec2) break;
      record_message(payload);
      if (on_message) on_message(*this, payload);
    }
    record_end();
  }

 private:
  // On the strand: starts the writer when there is something to write.
  void kick() {
    // Keeps at most one writer running, and leaves the queue untouched until the stream's send
    // half exists.
    if (writing_ || out_.empty() || !send_.valid()) return;
    writing_ = true;
    asio::co_spawn(strand_, write_all(shared_from_this()), asio::detached);
  }

  // Takes the connection by shared_ptr so it outlives every await. On a write error it stops with
  // the rest still queued, and the next kick starts a new writer for it.
  static asio::awaitable<void> write_all(std::shared_ptr<Conn> self) {
    while (!self->out_.empty()) {
      auto bytes = std::move(self->out_.front());
      self->out_.pop_front();
      auto [ec, n] = co_await asio::async_write(self->send_, asio::buffer(bytes),
                                                asio::as_tuple(use_awaitable));
      if (ec) break;
    }
    self->writing_ = false;
  }

  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<quic::Session> session_;
  quic::SendStream send_;  // on the strand
  std::deque<std::vector<uint8_t>> out_;
  bool writing_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> closed_;
};

}  // namespace

struct QuicTestServer::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending, e.g. before the first client
  // arrives.
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::shared_ptr<quic::Driver> driver;
  MessageHandler on_message;
  uint16_t port = 0;
  std::mutex mu;
  std::condition_variable cv;
  // ready is drained by next_connection; all keeps every connection alive for the server's
  // lifetime.
  std::deque<std::shared_ptr<Conn>> ready;
  std::vector<std::shared_ptr<Conn>> all;
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto session = co_await driver->accept();
      // An empty result from accept, as after the driver is closed, ends the loop.
      if (!session) co_return;
      auto conn = std::make_shared<Conn>(io, std::move(*session));
      {
        std::lock_guard lock(mu);
        ready.push_back(conn);
        all.push_back(conn);
        cv.notify_all();
      }
      asio::co_spawn(io, conn->serve(on_message), asio::detached);
    }
  }
};

QuicTestServer::QuicTestServer(const TestCert& cert, MessageHandler on_message,
                               const std::string& bind_address, uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_message = std::move(on_message);
  asio::ip::udp::socket socket(impl_->io,
                               asio::ip::udp::endpoint(asio::ip::make_address(bind_address), port));
  // Binding port 0 lets the system choose a free port, which is read back here for port().
  impl_->port = socket.local_endpoint().port();
  quic::EndpointConfig config;
  config.local = socket.local_endpoint();
  config.server = quic::ServerConfig{};
  config.server->identity = {cert.cert_pem, cert.key_pem};
  impl_->driver = quic::Driver::start(impl_->io.get_executor(),
                                      std::move(*quic::Endpoint::create(std::move(config))),
                                      std::make_unique<quic::UdpPort>(std::move(socket)));
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The thread only runs the io_context; everything it touches lives in impl_.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Closing the driver ends the accept loop, dropping the guard lets run() finish, and stop() ends
// it regardless. The lists are cleared only after join, once the io thread can no longer touch
// them.
QuicTestServer::~QuicTestServer() {
  impl_->driver->close();
  impl_->guard.reset();
  impl_->io.stop();
  impl_->thread.join();
  impl_->ready.clear();
  impl_->all.clear();
}

uint16_t QuicTestServer::port() const { return impl_->port; }

// Hands out each connection once, in accept order; nullptr when none arrives within `wait`.
std::shared_ptr<QuicTestConnection> QuicTestServer::next_connection(
    std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, wait, [&] { return !impl_->ready.empty(); });
  if (impl_->ready.empty()) return nullptr;
  auto c = impl_->ready.front();
  impl_->ready.pop_front();
  return c;
}

quic::EndpointStats QuicTestServer::stats() const { return impl_->driver->stats(); }

}  // namespace test_support
