#pragma once
// Two nodes' worth of the enhanced tunnel in one process: a real QUIC
// connection between two drivers on loopback UDP, a stream opener over it
// (the opening node) and a server loop that hands every stream the peer
// opens to a service (the serving node). Stacks stand in for the devices:
// an "application" stack joined to a tunnel stack by two pumps plays the
// local host behind the device.

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "netstack/stack.h"
#include "qel_core/enhanced_tunnel/quic_over/streams.h"
#include "quic/driver.h"
#include "quic/udp_port.h"
#include "support/io_runner.h"
#include "support/test_certs.h"

namespace flow_test {

namespace asio = boost::asio;
using qel_core::enhanced_tunnel::quic_over::StreamOpener;
using qel_core::enhanced_tunnel::quic_over::StreamService;

inline const test_support::TestCert& cert() {
  static const auto c = test_support::make_self_signed();
  return c;
}

inline std::shared_ptr<quic::Driver> start_driver(asio::io_context& io, bool server) {
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = std::make_unique<quic::UdpPort>(std::move(s));
  quic::EndpointConfig config;
  config.local = port->local_address();
  if (server) {
    config.server = quic::ServerConfig{};
    config.server->identity = {cert().cert_pem, cert().key_pem};
  } else {
    config.client = quic::ClientConfig{};
  }
  return quic::Driver::start(
      io.get_executor(), std::move(*quic::Endpoint::create(std::move(config))), std::move(port));
}

// Opens streams on one connection; held closed while `gate` is false.
class SessionOpener final : public StreamOpener {
 public:
  explicit SessionOpener(std::shared_ptr<quic::Session> s) : session_(std::move(s)) {}

  asio::awaitable<base::Result<std::pair<quic::SendStream, quic::RecvStream>>> open_bi(
      base::Ipv4) override {
    co_await wait_gate();
    if (fail_with) co_return base::fail(base::ErrorKind::Other, *fail_with);
    co_return co_await session_->open_bidi();
  }
  asio::awaitable<base::Result<quic::SendStream>> open_uni(base::Ipv4) override {
    co_await wait_gate();
    if (fail_with) co_return base::fail(base::ErrorKind::Other, *fail_with);
    opened_uni.fetch_add(1);
    co_return co_await session_->open_uni();
  }

  std::atomic<bool> gate{true};
  std::atomic<int> opened_uni{0};
  std::optional<std::string> fail_with;

 private:
  asio::awaitable<void> wait_gate() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!gate.load()) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  std::shared_ptr<quic::Session> session_;
};

// Counts the streams a service served to their end.
class CountingService final : public StreamService {
 public:
  explicit CountingService(std::shared_ptr<StreamService> inner) : inner_(std::move(inner)) {}
  asio::awaitable<void> serve_bi(quic::SendStream send, quic::RecvStream recv,
                                 base::SocketAddr remote) override {
    bi_started.fetch_add(1);
    co_await inner_->serve_bi(std::move(send), std::move(recv), remote);
    bi_done.fetch_add(1);
  }
  asio::awaitable<void> serve_uni(quic::RecvStream recv, base::SocketAddr remote) override {
    uni_started.fetch_add(1);
    co_await inner_->serve_uni(std::move(recv), remote);
    uni_done.fetch_add(1);
  }
  std::atomic<int> bi_started{0}, bi_done{0}, uni_started{0}, uni_done{0};

 private:
  std::shared_ptr<StreamService> inner_;
};

class QuicPair {
 public:
  // Connects and serves every stream with `service`.
  void start(std::shared_ptr<StreamService> service) {
    service_ = std::move(service);
    server_ = start_driver(io.io(), true);
    client_ = start_driver(io.io(), false);
    asio::co_spawn(io.io(), serve(server_, service_), asio::detached);
    auto addr = server_->local_address();
    auto client = client_;
    auto s = io.run([client, addr]() { return client->connect(addr, "localhost"); });
    session = *s;
    opener = std::make_shared<SessionOpener>(session);
  }
  ~QuicPair() { stop(); }
  void stop() {
    if (client_) client_->close();
    if (server_) server_->close();
  }

  test_support::IoRunner io{4};
  std::shared_ptr<quic::Session> session;
  std::shared_ptr<SessionOpener> opener;

 private:
  static asio::awaitable<void> serve(std::shared_ptr<quic::Driver> server,
                                     std::shared_ptr<StreamService> service) {
    for (;;) {
      auto ex = co_await asio::this_coro::executor;
      auto session = co_await server->accept();
      if (!session) co_return;
      asio::co_spawn(ex, serve_session(*session, service), asio::detached);
    }
  }
  static asio::awaitable<void> serve_session(std::shared_ptr<quic::Session> s,
                                             std::shared_ptr<StreamService> service) {
    for (;;) {
      auto ex = co_await asio::this_coro::executor;
      auto in = co_await s->accept_stream();
      if (!in) co_return;
      auto remote = s->remote();
      // The callable keeps the service alive for as long as its stream runs.
      if (in->send.valid()) {
        asio::co_spawn(
            ex,
            [service, st = std::move(*in), remote]() mutable -> asio::awaitable<void> {
              co_await service->serve_bi(std::move(st.send), std::move(st.recv), remote);
            },
            asio::detached);
      } else {
        asio::co_spawn(
            ex,
            [service, st = std::move(*in), remote]() mutable -> asio::awaitable<void> {
              co_await service->serve_uni(std::move(st.recv), remote);
            },
            asio::detached);
      }
    }
  }

  std::shared_ptr<StreamService> service_;
  std::shared_ptr<quic::Driver> server_, client_;
};

// Packets from one stack's output into another's input until either closes.
inline asio::awaitable<void> pump(netstack::StackOutput from, netstack::StackInput to) {
  for (;;) {
    auto p = co_await from.recv();
    if (!p) co_return;
    auto sent = co_await to.send(std::move(*p));
    if (!sent) co_return;
  }
}

// Joins `tunnel` to `app` both ways.
inline void join(asio::io_context& io, const std::shared_ptr<netstack::Stack>& tunnel,
                 const std::shared_ptr<netstack::Stack>& app) {
  asio::co_spawn(io, pump(tunnel->output(), app->input()), asio::detached);
  asio::co_spawn(io, pump(app->output(), tunnel->input()), asio::detached);
}

inline base::SocketAddr sa(const char* ip, uint16_t port) {
  return base::SocketAddr(asio::ip::make_address(ip), port);
}

}  // namespace flow_test
