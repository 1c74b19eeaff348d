#pragma once
// Shared by the transport tests: loopback connect targets and small runners.

#include <optional>
#include <string>

#include "base/socket_addr.h"
#include "qel_core/context/cert_mode.h"
#include "qel_core/tunnel_core/server/transport/config.h"
#include "qel_core/tunnel_core/server/transport/server_transport.h"
#include "support/io_runner.h"
#include "support/test_certs.h"

namespace qel_core::tunnel_core::server::transport::testing {

inline ConnectConfig loopback(context::ProtocolType kind, uint16_t port,
                              const context::CertMode& mode, std::string domain = "localhost") {
  ConnectConfig c;
  c.protocol_type = kind;
  c.server_addr = base::SocketAddr(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  c.server_domain = std::move(domain);
  c.cert_mode = mode;
  return c;
}

inline context::CertMode pin(const test_support::TestCert& cert) {
  return context::CertMode::finger(cert.fingerprint);
}

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline OutgoingMessage message(std::string_view s) {
  return OutgoingMessage::from_vector(bytes(s));
}

// Blocking wrappers around the slot's operations, for test bodies.
class Client {
 public:
  test_support::IoRunner runner;
  ServerTransport slot;

  ~Client() {
    // The slot's connection must be released while the runner still runs.
    slot.close();
  }

  base::Result<void> connect(const ConnectConfig& c) {
    return runner.run([&]() { return slot.connect(c); });
  }
  base::Result<void> connect_with_timeout(std::chrono::milliseconds limit, const ConnectConfig& c) {
    return runner.run([&]() { return transport::connect_with_timeout(limit, slot, c); });
  }
  base::Result<void> send(OutgoingMessage m) {
    return runner.run([&]() { return slot.send(std::move(m)); });
  }
  base::Result<void> send(std::string_view s) { return send(message(s)); }
  // (The runner's future needs a default-constructible result.)
  base::Result<IncomingMessage> recv() {
    return *runner.run(
        [&]() -> boost::asio::awaitable<std::optional<base::Result<IncomingMessage>>> {
          co_return co_await slot.recv();
        });
  }
  base::Result<IncomingMessage> recv_with_timeout(std::chrono::milliseconds limit) {
    return *runner.run(
        [&]() -> boost::asio::awaitable<std::optional<base::Result<IncomingMessage>>> {
          co_return co_await transport::recv_with_timeout(limit, slot);
        });
  }
};

inline std::string text_of(const base::Result<IncomingMessage>& r) {
  if (!r) return "error: " + r.error().full();
  const auto b = r->as_slice();
  return std::string(b.begin(), b.end());
}

inline std::string error_of(const base::Result<void>& r) {
  return r ? std::string("ok") : r.error().full();
}
inline std::string error_of(const base::Result<IncomingMessage>& r) {
  return r ? std::string("message") : r.error().full();
}

}  // namespace qel_core::tunnel_core::server::transport::testing
