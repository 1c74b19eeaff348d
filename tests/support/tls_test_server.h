#pragma once
// Loopback listeners that speak the server side of the TLS-based transports:
// TLS over TCP with length-prefixed frames, and WebSocket over TLS with one
// binary message per frame, plus a raw TCP listener for broken servers.
// Each listener runs on its own thread; every accepted connection records
// the messages it receives and hands each one to an optional callback, so
// the relay test server can be built on top. Connection handles must not
// outlive their listener.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/test_certs.h"

namespace boost::asio::ssl {
class context;
}

namespace test_support {

// A server context for `cert`, TLS 1.2 and later: the test servers' own.
boost::asio::ssl::context server_context(const TestCert& cert);

using namespace std::chrono_literals;

// The test-side wait for something that should happen promptly; a safety
// net against hangs, never a measurement.
inline constexpr std::chrono::milliseconds kTestWait = 10s;

// One accepted connection. Every method may be called from any thread.
class TestConnection {
 public:
  virtual ~TestConnection() = default;

  // One message: a frame on TLS over TCP, a binary message on WebSocket.
  virtual void send_message(std::vector<uint8_t> payload) = 0;
  // Ends the TCP connection at once, without TLS or WebSocket closing.
  virtual void close() = 0;

  // The next message received from the client, waiting up to `wait`.
  std::optional<std::vector<uint8_t>> next_message(std::chrono::milliseconds wait = kTestWait);
  // Waits until the client's side has ended; true when it did.
  bool wait_ended(std::chrono::milliseconds wait = kTestWait);

  // Called by the listener's reader, on the listener's thread.
  void record_message(std::vector<uint8_t> payload);
  void record_end();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> messages_;
  bool ended_ = false;
};

// Called on the listener's thread for every message received.
using MessageHandler = std::function<void(TestConnection&, const std::vector<uint8_t>&)>;

// Replies every message back unchanged.
MessageHandler echo_handler();

class TlsTcpConnection : public TestConnection {
 public:
  // Bytes written into the TLS stream as they are (broken frames).
  virtual void send_raw(std::vector<uint8_t> bytes) = 0;
  // Sends the TLS close notification, then ends the TCP connection.
  virtual void shutdown_tls() = 0;
};

class TlsTcpTestServer {
 public:
  // `port` 0 takes any free port; a given one is bound with SO_REUSEADDR, so
  // a listener can be started again on the port of a stopped one.
  explicit TlsTcpTestServer(const TestCert& cert, MessageHandler on_message = {},
                            const std::string& bind_address = "127.0.0.1", uint16_t port = 0);
  ~TlsTcpTestServer();
  TlsTcpTestServer(const TlsTcpTestServer&) = delete;
  TlsTcpTestServer& operator=(const TlsTcpTestServer&) = delete;

  uint16_t port() const;
  // The next connection whose TLS handshake completed.
  std::shared_ptr<TlsTcpConnection> next_connection(std::chrono::milliseconds wait = kTestWait);
  // Handshakes that failed so far (certificate refused by the client, ...).
  size_t failed_handshakes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class WssConnection : public TestConnection {
 public:
  virtual void send_text(std::string text) = 0;
  virtual void send_ping() = 0;
  virtual void send_pong() = 0;
  // A WebSocket close message (normal closure).
  virtual void send_close() = 0;
  // The opening request exactly as it arrived, up to and including the
  // empty line.
  virtual std::string upgrade_request() const = 0;
};

class WssTestServer {
 public:
  enum class Upgrade {
    Accept,    // a normal 101 answer
    Reply200,  // an HTTP 200 answer instead
    Never,     // reads the request and stays silent
  };

  explicit WssTestServer(const TestCert& cert, Upgrade upgrade = Upgrade::Accept,
                         MessageHandler on_message = {},
                         const std::string& bind_address = "127.0.0.1", uint16_t port = 0);
  ~WssTestServer();
  WssTestServer(const WssTestServer&) = delete;
  WssTestServer& operator=(const WssTestServer&) = delete;

  uint16_t port() const;
  // The next connection whose opening request was read.
  std::shared_ptr<WssConnection> next_connection(std::chrono::milliseconds wait = kTestWait);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Accepts TCP connections, writes `greeting` to each (nothing when empty)
// and then keeps it open without reading, or reads what the client sent
// first and closes it.
class RawTcpTestServer {
 public:
  explicit RawTcpTestServer(std::vector<uint8_t> greeting, bool close_after_greeting,
                            const std::string& bind_address = "127.0.0.1");
  ~RawTcpTestServer();
  RawTcpTestServer(const RawTcpTestServer&) = delete;
  RawTcpTestServer& operator=(const RawTcpTestServer&) = delete;

  uint16_t port() const;
  size_t accepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
