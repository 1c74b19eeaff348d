#pragma once
// A loopback QUIC listener that speaks the server side of the QUIC server
// transport: one bidirectional stream per connection, opened by the client,
// carrying length-prefixed frames. Runs on its own thread; every connection
// records the messages it receives and hands each one to an optional
// callback, like the TLS listeners of tls_test_server.h.

#include <cstdint>
#include <memory>
#include <string>

#include "quic/endpoint.h"
#include "support/test_certs.h"
#include "support/tls_test_server.h"

namespace test_support {

class QuicTestConnection : public TestConnection {
 public:
  // Bytes written into the stream as they are (broken frames).
  virtual void send_raw(std::vector<uint8_t> bytes) = 0;
  // Waits until the client's connection has ended; its reason.
  virtual std::string wait_closed(std::chrono::milliseconds wait = kTestWait) = 0;
};

class QuicTestServer {
 public:
  explicit QuicTestServer(const TestCert& cert, MessageHandler on_message = {},
                          const std::string& bind_address = "127.0.0.1", uint16_t port = 0);
  ~QuicTestServer();
  QuicTestServer(const QuicTestServer&) = delete;
  QuicTestServer& operator=(const QuicTestServer&) = delete;

  uint16_t port() const;
  // The next connection whose handshake completed.
  std::shared_ptr<QuicTestConnection> next_connection(std::chrono::milliseconds wait = kTestWait);
  quic::EndpointStats stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
