#pragma once
// A scripted node for server tests: the project's own client transports and
// codecs, driven step by step from a test body (or from coroutines, for load
// cases). It registers with a bare request and then exchanges overlay frames.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "qel_core/protocol/control_request.h"
#include "qel_core/protocol/control_response.h"
#include "qel_core/protocol/msg_type.h"
#include "qel_core/tunnel_core/server/transport/server_transport.h"
#include "support/io_runner.h"
#include "support/test_certs.h"
#include "support/test_server/test_server.h"

namespace qel_test {

// An overlay packet built by hand: header fields and payload.
std::vector<uint8_t> overlay(qel_core::protocol::MsgType type, uint8_t ttl_byte, uint8_t flags,
                             base::Ipv4 src, base::Ipv4 dst, std::span<const uint8_t> payload);

// An IPv4 ICMP echo request (checksums filled).
std::vector<uint8_t> icmp_echo_request(base::Ipv4 src, base::Ipv4 dst, uint16_t id, uint16_t seq);

class RawClient {
 public:
  // Connects to the server's listener of `kind`, pinning `cert` (the
  // server's own unless given).
  RawClient(test_support::IoRunner& runner, const TestServer& server, LinkKind kind,
            const test_support::TestCert* cert = nullptr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // The registration fields a test usually sets; the rest keep defaults.
  static qel_core::protocol::RegistrationInputs inputs(const std::string& network_code,
                                                       const std::string& device_id);

  // Blocking forms, for test bodies.
  base::Result<void> connect();
  // Sends the registration and reads the one bare answer. A `Reg` answer
  // sets `ip()` and `gateway()`.
  base::Result<qel_core::protocol::ResponseKind> register_node(
      const qel_core::protocol::RegistrationInputs& in);
  base::Result<void> send(std::vector<uint8_t> frame);
  base::Result<std::vector<uint8_t>> recv(std::chrono::milliseconds wait = 10s);
  // The next frame of overlay type `type`, skipping others.
  base::Result<std::vector<uint8_t>> recv_type(qel_core::protocol::MsgType type,
                                               std::chrono::milliseconds wait = 10s);
  void close();

  // Coroutine forms, for many clients at once on one runner.
  boost::asio::awaitable<base::Result<void>> async_connect();
  boost::asio::awaitable<base::Result<qel_core::protocol::ResponseKind>> async_register(
      qel_core::protocol::RegistrationInputs in);
  boost::asio::awaitable<base::Result<void>> async_send(std::vector<uint8_t> frame);
  boost::asio::awaitable<base::Result<std::vector<uint8_t>>> async_recv(
      std::chrono::milliseconds wait);

  base::Ipv4 ip() const { return ip_; }
  base::Ipv4 gateway() const { return gateway_; }

 private:
  test_support::IoRunner& runner_;
  qel_core::tunnel_core::server::transport::ConnectConfig target_;
  qel_core::tunnel_core::server::transport::ServerTransport slot_;
  base::Ipv4 ip_;
  base::Ipv4 gateway_;
};

}  // namespace qel_test
