// The driven engine over real UDP sockets on loopback: connections, Asio
// stream halves, cancellation and the close rules.

#include <gtest/gtest.h>

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/oneshot.h"
#include "pattern.h"
#include "quic/driver.h"
#include "quic/udp_port.h"
#include "support/eventually.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/test_certs.h"

namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

const test_support::TestCert& server_cert() {
  static const auto cert = test_support::make_self_signed();
  return cert;
}

std::unique_ptr<quic::UdpPort> udp_port(asio::io_context& io, const char* ip) {
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
  return std::make_unique<quic::UdpPort>(std::move(s));
}

std::shared_ptr<quic::Driver> start_server(asio::io_context& io, const char* ip = "127.0.0.1",
                                           quic::ListenerLimits limits = {},
                                           quic::TransportConfig transport = {}) {
  auto port = udp_port(io, ip);
  quic::EndpointConfig config;
  config.local = port->local_address();
  config.limits = limits;
  config.server = quic::ServerConfig{};
  config.server->transport = transport;
  config.server->identity = {server_cert().cert_pem, server_cert().key_pem};
  return quic::Driver::start(
      io.get_executor(), std::move(*quic::Endpoint::create(std::move(config))), std::move(port));
}

std::shared_ptr<quic::Driver> start_client(asio::io_context& io, const char* ip = "127.0.0.1") {
  auto port = udp_port(io, ip);
  quic::EndpointConfig config;
  config.local = port->local_address();
  config.client = quic::ClientConfig{};
  return quic::Driver::start(
      io.get_executor(), std::move(*quic::Endpoint::create(std::move(config))), std::move(port));
}

// Echoes every stream of every connection until the peer finishes it.
asio::awaitable<void> echo_server(std::shared_ptr<quic::Driver> server) {
  for (;;) {
    // The executor goes to a local first: g++ 12 mishandles a temporary
    // lambda next to a co_await in one call.
    auto ex = co_await asio::this_coro::executor;
    auto session = co_await server->accept();
    if (!session) co_return;
    asio::co_spawn(
        ex,
        [s = *session, ex]() -> asio::awaitable<void> {
          for (;;) {
            auto in = co_await s->accept_stream();
            if (!in) co_return;
            asio::co_spawn(
                ex,
                [st = std::move(*in)]() mutable -> asio::awaitable<void> {
                  std::vector<uint8_t> buf(32 * 1024);
                  for (;;) {
                    auto [ec, n] = co_await st.recv.async_read_some(asio::buffer(buf),
                                                                    asio::as_tuple(use_awaitable));
                    if (ec) {
                      if (ec != asio::error::eof) ADD_FAILURE() << "echo read: " << ec.message();
                      break;
                    }
                    auto [wec, wn] = co_await asio::async_write(
                        st.send, asio::buffer(buf.data(), n), asio::as_tuple(use_awaitable));
                    if (wec) {
                      ADD_FAILURE() << "echo write: " << wec.message();
                      break;
                    }
                  }
                  (void)st.send.finish();
                },
                asio::detached);
          }
        },
        asio::detached);
  }
}

using quic_test::pattern;

// Writes `data`, finishes, reads everything back to the end.
asio::awaitable<std::vector<uint8_t>> echo_once(quic::Session& session,
                                                const std::vector<uint8_t>& data) {
  auto halves = co_await session.open_bidi();
  EXPECT_TRUE(halves) << halves.error().full();
  auto& [send, recv] = *halves;
  std::vector<uint8_t> back;
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto [ec, n] =
          co_await recv.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
      back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof);
        co_return;
      }
    }
  };
  auto ex = co_await asio::this_coro::executor;
  auto done = asio::co_spawn(ex, reader(), use_awaitable);
  auto [ec, n] =
      co_await asio::async_write(send, asio::buffer(data), asio::as_tuple(use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, data.size());
  EXPECT_TRUE(send.finish());
  co_await std::move(done);
  co_return back;
}

TEST(QuicDriver, EchoOverLoopbackOnBothFamilies) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    test_support::IoRunner runner;
    auto server = start_server(runner.io(), ip);
    auto client = start_client(runner.io(), ip);
    asio::co_spawn(runner.io(), echo_server(server), asio::detached);
    runner.run([&]() -> asio::awaitable<void> {
      auto session = co_await client->connect(server->local_address(), "localhost");
      EXPECT_TRUE(session) << session.error().full();
      if (!session) co_return;
      const auto data = pattern(3 << 20, 1);
      EXPECT_EQ(co_await echo_once(**session, data), data);
      // Several streams at once on the one connection.
      std::vector<std::vector<uint8_t>> results(8);
      std::vector<asio::awaitable<void>> waits;
      for (size_t i = 0; i < results.size(); ++i) {
        results[i] = co_await echo_once(**session, pattern(100'000 + i, i));
      }
      for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], pattern(100'000 + i, i));
    });
    client->close();
    server->close();
  }
}

// A bidirectional stream from `client` to `server`, open at both ends: the
// client writes `first` so that the server sees the stream, and the server
// reads it back off.
struct OpenStream {
  std::shared_ptr<quic::Session> session;  // the client's
  std::shared_ptr<quic::Session> peer;     // the server's
  quic::SendStream send;
  quic::RecvStream recv;
  quic::IncomingStream in;
};

asio::awaitable<OpenStream> open_stream(quic::Driver& client, quic::Driver& server,
                                        const std::vector<uint8_t>& first) {
  auto ex = co_await asio::this_coro::executor;
  auto accepted = asio::co_spawn(ex, server.accept(), use_awaitable);
  auto session = co_await client.connect(server.local_address(), "localhost");
  auto peer = co_await std::move(accepted);
  EXPECT_TRUE(session && peer);
  auto halves = co_await (*session)->open_bidi();
  EXPECT_TRUE(halves);
  co_await asio::async_write(halves->first, asio::buffer(first), use_awaitable);
  auto in = co_await (*peer)->accept_stream();
  EXPECT_TRUE(in);
  std::vector<uint8_t> got(first.size());
  co_await asio::async_read(in->recv, asio::buffer(got), use_awaitable);
  EXPECT_EQ(got, first);
  co_return OpenStream{*session, *peer, std::move(halves->first), std::move(halves->second),
                       std::move(*in)};
}

// A cancelled read has taken no bytes: the next read gets all of them.
TEST(QuicDriver, CancelledReadLosesNothing) {
  test_support::IoRunner runner(1);
  auto server = start_server(runner.io());
  auto client = start_client(runner.io());
  runner.run([&]() -> asio::awaitable<void> {
    // A named first write: g++ 12 mishandles a braced list in a co_await.
    const std::vector<uint8_t> hello{'h', 'i'};
    auto stream = co_await open_stream(*client, *server, hello);
    auto& send = stream.send;

    // A read waits (nothing sent yet) and is cancelled. One thread runs
    // everything here, so the signal is emitted where the read runs.
    asio::cancellation_signal cancel;
    std::vector<uint8_t> buf(100);
    auto [tx, rx] = base::async::oneshot<std::pair<boost::system::error_code, size_t>>();
    stream.in.recv.async_read_some(
        asio::buffer(buf),
        asio::bind_cancellation_slot(
            cancel.slot(), [tx = std::move(tx)](boost::system::error_code ec, size_t n) mutable {
              tx.send({ec, n});
            }));
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 10; ++i) co_await asio::post(ex, use_awaitable);  // the read parks
    cancel.emit(asio::cancellation_type::terminal);
    auto result = co_await rx.receive();
    EXPECT_TRUE(result);
    auto [ec, n] = *result;
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_EQ(n, 0u);
    const auto data = pattern(50'000, 2);
    co_await asio::async_write(send, asio::buffer(data), use_awaitable);
    EXPECT_TRUE(send.finish());
    std::vector<uint8_t> got(data.size());
    co_await asio::async_read(stream.in.recv, asio::buffer(got), use_awaitable);
    EXPECT_EQ(got, data);
  });
  client->close();
  server->close();
}

// The caller cancels from its own strand while the peer's bytes wake its
// read on the driver's threads: each read ends once, with bytes or aborted
// with none, and every byte arrives once and in order.
TEST(QuicDriver, ReadsCancelledFromTheCallersStrandLoseNothing) {
  test_support::IoRunner runner(4);
  auto server = start_server(runner.io());
  auto client = start_client(runner.io());
  runner.run([&]() -> asio::awaitable<void> {
    const std::vector<uint8_t> first{0};
    auto stream = co_await open_stream(*client, *server, first);
    auto& send = stream.send;

    auto strand = asio::make_strand(runner.io());
    constexpr int kRounds = 300;
    std::vector<uint8_t> got;
    for (int round = 0; round < kRounds; ++round) {
      asio::cancellation_signal cancel;
      std::vector<uint8_t> buf(64);
      auto [tx, rx] = base::async::oneshot<std::pair<boost::system::error_code, size_t>>();
      asio::post(strand, [&, tx = std::move(tx)]() mutable {
        stream.in.recv.async_read_some(
            asio::buffer(buf),
            asio::bind_cancellation_slot(
                cancel.slot(),
                asio::bind_executor(
                    strand, [tx = std::move(tx)](boost::system::error_code ec, size_t n) mutable {
                      tx.send({ec, n});
                    })));
      });
      // The next byte goes before the cancellation, after it, or not at all.
      const uint8_t next = static_cast<uint8_t>(round + 1);
      if (round % 3 == 0) co_await asio::async_write(send, asio::buffer(&next, 1), use_awaitable);
      asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
      if (round % 3 == 1) co_await asio::async_write(send, asio::buffer(&next, 1), use_awaitable);
      auto result = co_await rx.receive();
      // The cancellation ran before `cancel` goes: the strand keeps order.
      co_await asio::post(strand, use_awaitable);
      EXPECT_TRUE(result);
      if (!result) co_return;
      auto [ec, n] = *result;
      if (ec) {
        EXPECT_EQ(ec, asio::error::operation_aborted) << "round " << round;
        EXPECT_EQ(n, 0u);
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    }
    EXPECT_TRUE(send.finish());
    std::vector<uint8_t> rest(64);
    for (;;) {
      auto [ec, n] = co_await stream.in.recv.async_read_some(asio::buffer(rest),
                                                             asio::as_tuple(use_awaitable));
      got.insert(got.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n));
      if (ec) break;
    }
    std::vector<uint8_t> sent;  // after `first`, which the opening read
    for (int round = 0; round < kRounds; ++round) {
      if (round % 3 != 2) sent.push_back(static_cast<uint8_t>(round + 1));
    }
    EXPECT_EQ(got, sent);
  });
  client->close();
  server->close();
}

// Releasing the receive half early stops the writer; the writer's finish
// then still succeeds. Releasing a client's last session closes its
// connection on the server.
TEST(QuicDriver, StopAndCloseRules) {
  test_support::IoRunner runner;
  auto server = start_server(runner.io());
  auto client = start_client(runner.io());
  runner.run([&]() -> asio::awaitable<void> {
    auto accepted = asio::co_spawn(runner.io(), server->accept(), use_awaitable);
    auto session = co_await client->connect(server->local_address(), "localhost");
    auto peer = co_await std::move(accepted);
    auto halves = co_await (*session)->open_bidi();
    auto& [send, recv] = *halves;
    const auto chunk = pattern(10'000, 3);
    co_await asio::async_write(send, asio::buffer(chunk), use_awaitable);
    {
      auto in = co_await (*peer)->accept_stream();
      EXPECT_TRUE(in);
    }  // both server halves released: STOP_SENDING
    boost::system::error_code ec;
    for (int i = 0; i < 100000 && !ec; ++i) {
      auto [e, n] =
          co_await asio::async_write(send, asio::buffer(chunk), asio::as_tuple(use_awaitable));
      ec = e;
    }
    EXPECT_EQ(ec, asio::error::broken_pipe);
    EXPECT_TRUE(send.finish()) << "a finish after STOP_SENDING succeeds";

    {
      auto moved_send = std::move(send);
      auto moved_recv = std::move(recv);
    }
    session->reset();
    auto why = co_await (*peer)->closed();
    EXPECT_NE(why.full().find("application code 0"), std::string::npos) << why.full();
  });
  server->close();
  EXPECT_TRUE(support::eventually([&] { return client.use_count() == 1; }));
}

// One source gets at most its share of live connections; the rest of its
// Initials are dropped and counted, and its connect log lines are few.
TEST(QuicDriver, ListenerCapsConnectionsPerSourceAndRateLimitsItsLog) {
  test_support::LogCapture logs;
  test_support::IoRunner runner;
  quic::ListenerLimits limits;
  limits.max_connections_per_source = 3;
  auto server = start_server(runner.io(), "127.0.0.1", limits);
  auto client = start_client(runner.io());
  std::vector<std::shared_ptr<quic::Session>> accepted;
  runner.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 10; ++i) {
      asio::co_spawn(ex, client->connect(server->local_address(), "localhost"), asio::detached);
    }
    for (int i = 0; i < 3; ++i) {
      auto s = co_await server->accept();
      EXPECT_TRUE(s);
      if (s) accepted.push_back(*s);
    }
  });
  EXPECT_TRUE(support::eventually([&] { return server->stats().dropped_over_limit >= 7; }));
  EXPECT_EQ(server->stats().accepted, 3u);
  EXPECT_EQ(logs.matching("QUIC connection from").size(), 1u);
  accepted.clear();
  client->close();
  server->close();
}

// With one stream allowed at a time, openers that wait get it in the order
// they asked; one that is cancelled while it waits leaves the queue without
// holding up the rest, and a closed connection fails the ones still waiting.
TEST(QuicDriver, WaitingOpenersGetStreamsInTheOrderTheyAsked) {
  test_support::IoRunner runner(1);  // one thread: the openers queue in spawn order
  quic::TransportConfig one_stream;
  one_stream.max_streams_bidi = 1;
  auto server = start_server(runner.io(), "127.0.0.1", {}, one_stream);
  auto client = start_client(runner.io());
  asio::co_spawn(runner.io(), echo_server(server), asio::detached);
  runner.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto connected = co_await client->connect(server->local_address(), "localhost");
    EXPECT_TRUE(connected);
    if (!connected) co_return;
    auto session = *connected;
    auto held = co_await session->open_bidi();
    EXPECT_TRUE(held);

    std::vector<int> served;
    std::vector<std::string> failed;
    int ended = 0;
    // Opens a stream, then echoes a byte through it to the end, which frees
    // the stream for the next opener.
    auto opener = [&](int n) -> asio::awaitable<void> {
      try {
        auto halves = co_await session->open_bidi();
        if (!halves) {
          failed.push_back(std::to_string(n) + ": " + halves.error().full());
        } else {
          served.push_back(n);
          auto& [send, recv] = *halves;
          const std::vector<uint8_t> one{static_cast<uint8_t>(n)};
          co_await asio::async_write(send, asio::buffer(one), use_awaitable);
          EXPECT_TRUE(send.finish());
          std::vector<uint8_t> back(8);
          auto [ec, got] =
              co_await asio::async_read(recv, asio::buffer(back), asio::as_tuple(use_awaitable));
          EXPECT_EQ(ec, asio::error::eof);
          EXPECT_EQ(got, 1u);
        }
      } catch (const boost::system::system_error& e) {
        failed.push_back(std::to_string(n) + ": " + e.code().message());
      }
      ++ended;
    };
    std::vector<asio::cancellation_signal> cancel(6);
    for (int n = 1; n <= 6; ++n)
      asio::co_spawn(ex, opener(n),
                     asio::bind_cancellation_slot(cancel[n - 1].slot(), asio::detached));
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, use_awaitable);  // all park
    EXPECT_TRUE(served.empty());
    cancel[2].emit(asio::cancellation_type::terminal);  // the third leaves the queue
    for (int i = 0; i < 5; ++i) co_await asio::post(ex, use_awaitable);

    // The held stream ends both ways: the server allows the next one.
    auto& [send, recv] = *held;
    EXPECT_TRUE(send.finish());
    std::vector<uint8_t> none(1);
    auto [ec, got] =
        co_await asio::async_read(recv, asio::buffer(none), asio::as_tuple(use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(got, 0u);
    held = base::fail(base::ErrorKind::Closed, "released");
    while (ended < 6) co_await asio::post(ex, use_awaitable);
    EXPECT_EQ(served, (std::vector<int>{1, 2, 4, 5, 6}));
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_TRUE(!failed.empty() && failed[0].starts_with("3: "))
        << ::testing::PrintToString(failed);

    // Two wait behind a held stream; the connection closes under them.
    auto again = co_await session->open_bidi();
    EXPECT_TRUE(again);
    for (int n = 7; n <= 8; ++n) asio::co_spawn(ex, opener(n), asio::detached);
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, use_awaitable);
    session->close();
    while (ended < 8) co_await asio::post(ex, use_awaitable);
    EXPECT_EQ(served.size(), 5u);
    EXPECT_EQ(failed.size(), 3u);
  });
  client->close();
  server->close();
}

}  // namespace
