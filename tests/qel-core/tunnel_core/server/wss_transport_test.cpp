// WebSocket over TLS against the loopback test listener.
#include <regex>

#include <gtest/gtest.h>

#include "qel-core/tunnel_core/server/transport_test_util.h"
#include "qel_core/tunnel_core/server/transport/wss.h"
#include "support/tls_test_server.h"

namespace qel_core::tunnel_core::server::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using test_support::WssTestServer;

class WssTransportTest : public ::testing::Test {
 protected:
  test_support::TestCert cert = test_support::make_self_signed();

  ConnectConfig config(uint16_t port, std::string domain = "localhost") {
    return loopback(context::ProtocolType::Wss, port, pin(cert), std::move(domain));
  }
};

TEST(WebSocketHost, HostTextAndPort) {
  ConnectConfig c;
  c.server_domain = "relay.example.com";
  c.server_addr.port(443);
  EXPECT_EQ(websocket_host(c), "relay.example.com:443");
  c.server_domain = "2001:db8::1";
  c.server_addr.port(8443);
  EXPECT_EQ(websocket_host(c), "[2001:db8::1]:8443");
}

TEST_F(WssTransportTest, SendsExactlyThePlainOpeningRequest) {
  WssTestServer server(cert);
  Client client;
  ASSERT_EQ(error_of(client.connect(config(server.port()))), "ok");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::Wss);
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);
  const std::string request = peer->upgrade_request();
  const std::regex expected(
      "GET / HTTP/1\\.1\r\n"
      "Host: localhost:" +
      std::to_string(server.port()) +
      "\r\n"
      "Connection: Upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"
      "\r\n");
  EXPECT_TRUE(std::regex_match(request, expected)) << request;
}

TEST_F(WssTransportTest, KeysAreFreshForEveryConnection) {
  WssTestServer server(cert);
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    Client client;
    ASSERT_EQ(error_of(client.connect(config(server.port()))), "ok");
    auto peer = server.next_connection();
    ASSERT_TRUE(peer);
    const auto req = peer->upgrade_request();
    const auto at = req.find("Sec-WebSocket-Key: ");
    ASSERT_NE(at, std::string::npos);
    keys.insert(req.substr(at, req.find("\r\n", at) - at));
  }
  EXPECT_EQ(keys.size(), 3u);
}

TEST_F(WssTransportTest, IpV6LiteralGoesInBrackets) {
  WssTestServer server(cert, WssTestServer::Upgrade::Accept, {}, "::1");
  Client client;
  ConnectConfig c = config(server.port(), "::1");
  c.server_addr = *base::parse_socket_addr("[::1]:" + std::to_string(server.port()));
  ASSERT_EQ(error_of(client.connect(c)), "ok");
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);
  EXPECT_NE(
      peer->upgrade_request().find("\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n"),
      std::string::npos);
}

TEST_F(WssTransportTest, CarriesBinaryMessagesAndSkipsTextPingAndPong) {
  WssTestServer server(cert, WssTestServer::Upgrade::Accept, test_support::echo_handler());
  Client client;
  ASSERT_EQ(error_of(client.connect(config(server.port()))), "ok");
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);

  ASSERT_EQ(error_of(client.send("binary")), "ok");
  ASSERT_EQ(error_of(client.send("")), "ok");
  EXPECT_EQ(peer->next_message(), bytes("binary"));
  EXPECT_EQ(peer->next_message(), bytes(""));
  EXPECT_EQ(text_of(client.recv()), "binary");
  auto empty = client.recv();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  peer->send_text("text is skipped");
  peer->send_ping();
  peer->send_pong();
  peer->send_message(bytes("after"));
  EXPECT_EQ(text_of(client.recv()), "after");
}

// A burst of messages of many sizes, several to a TLS record and some
// spanning records, and a close message right behind them: every message
// arrives whole, once, in order, before "Disconnected".
TEST_F(WssTransportTest, BurstArrivesWholeInOrderBeforeTheClose) {
  WssTestServer server(cert);
  Client client;
  ASSERT_EQ(error_of(client.connect(config(server.port()))), "ok");
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);
  constexpr size_t kMessages = 500;
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < kMessages; ++i) {
    std::vector<uint8_t> m(i % 5 == 0 ? 20000 + i : (i * 37) % 1500);
    for (size_t j = 0; j < m.size(); ++j) m[j] = uint8_t(i + j);
    peer->send_message(m);
    sent.push_back(std::move(m));
  }
  peer->send_close();
  for (size_t i = 0; i < kMessages; ++i) {
    auto got = client.recv();
    ASSERT_TRUE(got.has_value()) << i << ": " << got.error().full();
    const auto b = got->as_slice();
    ASSERT_EQ(std::vector<uint8_t>(b.begin(), b.end()), sent[i]) << i;
  }
  EXPECT_EQ(error_of(client.recv()), "Disconnected");
}

TEST_F(WssTransportTest, CloseMessageIsDisconnectedThenEof) {
  WssTestServer server(cert);
  Client client;
  ASSERT_EQ(error_of(client.connect(config(server.port()))), "ok");
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);
  peer->send_message(bytes("before"));
  peer->send_close();
  EXPECT_EQ(text_of(client.recv()), "before");
  EXPECT_EQ(error_of(client.recv()), "Disconnected");
  EXPECT_EQ(error_of(client.recv()), "EOF");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::Wss);
  client.slot.close();
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  EXPECT_EQ(error_of(client.recv()), "Not connected");
}

// A message of the limit is carried; one byte more fails the receive.
TEST_F(WssTransportTest, OversizedMessageFailsTheReceive) {
  WssTestServer server(cert);
  Client client;
  ASSERT_EQ(error_of(client.connect(config(server.port()))), "ok");
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);
  peer->send_message(std::vector<uint8_t>(kMaxWebSocketMessage, 0x5A));
  auto whole = client.recv();
  ASSERT_TRUE(whole.has_value()) << whole.error().full();
  EXPECT_EQ(whole->len(), kMaxWebSocketMessage);
  peer->send_message(std::vector<uint8_t>(kMaxWebSocketMessage + 1, 0x5A));
  auto r = client.recv();
  ASSERT_FALSE(r.has_value());
  // Told as on the framed transports.
  EXPECT_EQ(r.error().full(), "receive from server failed: frame size too big");
  EXPECT_TRUE(is_message_too_large(r.error()));
}

TEST_F(WssTransportTest, ReceiveTimeoutLeavesTheSlotFilled) {
  WssTestServer server(cert);
  Client client;
  ASSERT_EQ(error_of(client.connect(config(server.port()))), "ok");
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);
  EXPECT_EQ(error_of(client.recv_with_timeout(50ms)), "timeout");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::Wss);
  peer->send_message(bytes("late"));
  EXPECT_EQ(text_of(client.recv_with_timeout(test_support::kTestWait)), "late");
}

TEST_F(WssTransportTest, UpgradeAnsweredWith200Fails) {
  WssTestServer server(cert, WssTestServer::Upgrade::Reply200);
  Client client;
  auto r = client.connect(config(server.port()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().full().starts_with("Failed to perform WebSocket handshake: "))
      << r.error().full();
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
}

TEST_F(WssTransportTest, UpgradeNeverAnsweredRunsIntoTheDeadline) {
  WssTestServer server(cert, WssTestServer::Upgrade::Never);
  Client client;
  // Long enough for TCP and TLS to finish even on a loaded machine, so that
  // the attempt is waiting for the upgrade answer when the time runs out.
  EXPECT_EQ(error_of(client.connect_with_timeout(2s, config(server.port()))), "timeout");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->wait_ended());  // the abandoned attempt closed its socket
}

TEST_F(WssTransportTest, FingerprintMismatchFailsTheTlsHandshake) {
  WssTestServer server(cert);
  const auto other = test_support::make_self_signed();
  Client client;
  auto r = client.connect(loopback(context::ProtocolType::Wss, server.port(), pin(other)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().full().starts_with("Failed to perform TLS handshake: "))
      << r.error().full();
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::transport
