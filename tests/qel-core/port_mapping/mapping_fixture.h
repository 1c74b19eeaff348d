#pragma once
// Port mappings end to end inside one process: two QUIC drivers on loopback
// with one connection, a stream opener on it for the entry side, and on the
// serving side a loop that reads each stream's handshake and hands
// `TcpPort` and `UdpPort` streams to a PortProxyContext, recording each
// stream's result. Targets are loopback echo services.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qel_core/enhanced_tunnel/quic_over/streams.h"
#include "qel_core/nat/port_proxy.h"
#include "qel_core/protocol/stream_handshake.h"
#include "quic/driver.h"
#include "quic/udp_port.h"
#include "support/test_certs.h"

namespace mapping_test {

namespace asio = boost::asio;
using asio::use_awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using qel_core::enhanced_tunnel::quic_over::StreamOpener;

inline const test_support::TestCert& cert() {
  static const auto c = test_support::make_self_signed();
  return c;
}

// Opens every stream on the one connection; or refuses each open with
// `refusal` (a node that serves nothing yet).
class SessionOpener final : public StreamOpener {
 public:
  explicit SessionOpener(std::shared_ptr<quic::Session> session) : session_(std::move(session)) {}
  explicit SessionOpener(base::Error refusal) : refusal_(std::move(refusal)) {}

  asio::awaitable<base::Result<std::pair<quic::SendStream, quic::RecvStream>>> open_bi(
      base::Ipv4) override {
    opened_.fetch_add(1);
    if (refusal_) co_return base::fail(*refusal_);
    co_return co_await session_->open_bidi();
  }
  asio::awaitable<base::Result<quic::SendStream>> open_uni(base::Ipv4) override {
    if (refusal_) co_return base::fail(*refusal_);
    co_return co_await session_->open_uni();
  }
  size_t opened() const { return opened_.load(); }

 private:
  std::shared_ptr<quic::Session> session_;
  std::optional<base::Error> refusal_;
  std::atomic<size_t> opened_{0};
};

// What the serving side saw: each stream's kind and result, in the order
// they ended ("ok" or the error's full text).
class Served {
 public:
  void started() { started_.fetch_add(1); }
  void ended(std::string outcome) {
    std::lock_guard lock(mu_);
    outcomes_.push_back(std::move(outcome));
  }
  size_t started_count() const { return started_.load(); }
  std::vector<std::string> outcomes() const {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  std::atomic<size_t> started_{0};
  mutable std::mutex mu_;
  std::vector<std::string> outcomes_;
};

inline asio::awaitable<void> serve_stream(
    quic::IncomingStream in, std::shared_ptr<const qel_core::nat::PortProxyContext> ctx,
    std::shared_ptr<Served> served) {
  auto hs = co_await qel_core::protocol::recv_proxy_handshake(in.recv);
  if (!hs) co_return;
  served->started();
  base::Result<void> r;
  if (hs->has_tcp_port()) {
    const auto& p = hs->tcp_port();
    // Only the low 16 bits of the port count.
    r = co_await ctx->serve_tcp(in.recv, in.send, p.dst_host(), uint16_t(p.dst_port()));
  } else if (hs->has_udp_port()) {
    const auto& p = hs->udp_port();
    r = co_await ctx->serve_udp(in.recv, in.send, p.dst_host(), uint16_t(p.dst_port()));
  }
  served->ended(r ? "ok" : r.error().full());
}

inline asio::awaitable<void> serve_connections(
    std::shared_ptr<quic::Driver> server,
    std::shared_ptr<const qel_core::nat::PortProxyContext> ctx, std::shared_ptr<Served> served) {
  for (;;) {
    auto session = co_await server->accept();
    if (!session) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [s = *session, ctx, served, ex]() -> asio::awaitable<void> {
          for (;;) {
            auto in = co_await s->accept_stream();
            if (!in) co_return;
            // Each stream on a strand of its own, as a task of a group runs.
            asio::co_spawn(asio::make_strand(ex), serve_stream(std::move(*in), ctx, served),
                           asio::detached);
          }
        },
        asio::detached);
  }
}

inline qel_core::nat::PortProxyContext proxy_context(bool allow_mapping = true) {
  qel_core::nat::PortProxyContext ctx;
  ctx.mapping_allowed = [allow_mapping] { return allow_mapping; };
  return ctx;
}

// The serving node (a QUIC server with the proxy behind it) and one
// connection to it from the entry node.
class QuicPair {
 public:
  QuicPair(asio::io_context& io, qel_core::nat::PortProxyContext ctx) : io_(io) {
    {
      asio::ip::udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      auto port = std::make_unique<quic::UdpPort>(std::move(s));
      quic::EndpointConfig config;
      config.local = port->local_address();
      config.server = quic::ServerConfig{};
      config.server->identity = {cert().cert_pem, cert().key_pem};
      server_ = quic::Driver::start(io.get_executor(),
                                    std::move(*quic::Endpoint::create(std::move(config))),
                                    std::move(port));
    }
    {
      asio::ip::udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      auto port = std::make_unique<quic::UdpPort>(std::move(s));
      quic::EndpointConfig config;
      config.local = port->local_address();
      config.client = quic::ClientConfig{};
      client_ = quic::Driver::start(io.get_executor(),
                                    std::move(*quic::Endpoint::create(std::move(config))),
                                    std::move(port));
    }
    asio::co_spawn(
        io,
        serve_connections(server_,
                          std::make_shared<const qel_core::nat::PortProxyContext>(std::move(ctx)),
                          served_),
        asio::detached);
  }
  ~QuicPair() {
    client_->close();
    server_->close();
  }

  // Connects once; the opener carries every stream over that connection.
  asio::awaitable<std::shared_ptr<SessionOpener>> connect() {
    auto session = co_await client_->connect(server_->local_address(), "localhost");
    if (!session) throw std::runtime_error(session.error().full());
    co_return std::make_shared<SessionOpener>(*session);
  }

  const std::shared_ptr<Served>& served() const { return served_; }

 private:
  asio::io_context& io_;
  std::shared_ptr<quic::Driver> server_;
  std::shared_ptr<quic::Driver> client_;
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
};

// A TCP target on loopback: reads a connection to its end, then answers
// with everything it read and closes (so a client gets its answer only
// through a half-close).
class TcpEcho {
 public:
  explicit TcpEcho(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  ~TcpEcho() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  size_t accepted() const { return accepted_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      accepted_.fetch_add(1);
      asio::co_spawn(acceptor_.get_executor(), answer(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> answer(tcp::socket s) {
    std::vector<uint8_t> all;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      if (ec) break;
    }
    co_await asio::async_write(s, asio::buffer(all), asio::as_tuple(use_awaitable));
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

  tcp::acceptor acceptor_;
  std::atomic<size_t> accepted_{0};
};

// A UDP target on loopback that sends every datagram back to its sender.
class UdpEcho {
 public:
  explicit UdpEcho(asio::io_context& io)
      : socket_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, loop(), asio::detached);
  }
  ~UdpEcho() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  size_t received() const { return received_.load(); }

 private:
  asio::awaitable<void> loop() {
    std::vector<uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                         asio::as_tuple(use_awaitable));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      received_.fetch_add(1);
      co_await socket_.async_send_to(asio::buffer(buf.data(), n), from,
                                     asio::as_tuple(use_awaitable));
    }
  }

  udp::socket socket_;
  std::atomic<size_t> received_{0};
};

// Ends a test that would otherwise hang; never what a test checks.
inline constexpr std::chrono::seconds kHangLimit{30};

template <class T>
asio::awaitable<std::optional<T>> within_limit(asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kHangLimit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

// Everything a stream half delivers up to its end.
template <class Stream>
asio::awaitable<std::vector<uint8_t>> read_to_end(Stream& s) {
  std::vector<uint8_t> all;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    if (ec) co_return all;
  }
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return v;
}

}  // namespace mapping_test
