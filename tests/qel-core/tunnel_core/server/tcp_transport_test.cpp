// TLS over TCP against the loopback test listener.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "qel-core/tunnel_core/server/transport_test_util.h"
#include "qel_core/tunnel_core/server/transport/frame_codec.h"
#include "support/tls_test_server.h"

namespace qel_core::tunnel_core::server::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using test_support::TlsTcpTestServer;

class TcpTransportTest : public ::testing::Test {
 protected:
  test_support::TestCert cert = test_support::make_self_signed();
};

TEST_F(TcpTransportTest, CarriesFramesBothWays) {
  TlsTcpTestServer server(cert, test_support::echo_handler());
  Client client;
  ASSERT_EQ(
      error_of(client.connect(loopback(context::ProtocolType::TlsTcp, server.port(), pin(cert)))),
      "ok");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::TlsTcp);
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);

  ASSERT_EQ(error_of(client.send("hello")), "ok");
  ASSERT_EQ(error_of(client.send("")), "ok");
  EXPECT_EQ(peer->next_message(), bytes("hello"));
  EXPECT_EQ(peer->next_message(), bytes(""));  // a 0-length frame
  EXPECT_EQ(text_of(client.recv()), "hello");
  auto empty = client.recv();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(TcpTransportTest, EightMiBIsCarriedOneByteMoreIsRefused) {
  TlsTcpTestServer server(cert);
  Client client;
  ASSERT_EQ(
      error_of(client.connect(loopback(context::ProtocolType::TlsTcp, server.port(), pin(cert)))),
      "ok");
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);

  std::vector<uint8_t> max(kMaxFramePayload);
  for (size_t i = 0; i < max.size(); ++i) max[i] = uint8_t(i * 7);
  ASSERT_EQ(error_of(client.send(OutgoingMessage::from_vector(max))), "ok");
  EXPECT_EQ(peer->next_message(), max);

  std::vector<uint8_t> over(kMaxFramePayload + 1);
  EXPECT_EQ(error_of(client.send(OutgoingMessage::from_vector(over))),
            "send to server failed: frame size too big");
  // Nothing of it was written: the next frame arrives intact.
  ASSERT_EQ(error_of(client.send("after")), "ok");
  EXPECT_EQ(peer->next_message(), bytes("after"));
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::TlsTcp);
}

TEST_F(TcpTransportTest, ServerEndingBetweenFramesIsEof) {
  for (bool notify : {false, true}) {
    TlsTcpTestServer server(cert);
    Client client;
    ASSERT_EQ(
        error_of(client.connect(loopback(context::ProtocolType::TlsTcp, server.port(), pin(cert)))),
        "ok");
    auto peer = server.next_connection();
    ASSERT_TRUE(peer);
    peer->send_message(bytes("last"));
    if (notify) {
      peer->shutdown_tls();
    } else {
      peer->close();
    }
    EXPECT_EQ(text_of(client.recv()), "last");
    EXPECT_EQ(error_of(client.recv()), "EOF");
    EXPECT_EQ(error_of(client.recv()), "EOF");
    // A failed receive leaves the connection in the slot; close empties it.
    EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::TlsTcp);
    client.slot.close();
    EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  }
}

TEST_F(TcpTransportTest, BrokenFramesFailTheReceive) {
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    std::string error;
  };
  const Case cases[] = {
      {"ends inside the payload",
       {0, 0, 1, 0, 1, 2, 3},
       "receive from server failed: bytes remaining on stream"},
      {"ends inside the header", {0, 0}, "receive from server failed: bytes remaining on stream"},
      {"length above the limit", {0, 0x80, 0, 1}, "receive from server failed: frame size too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTcpTestServer server(cert);
    Client client;
    ASSERT_EQ(
        error_of(client.connect(loopback(context::ProtocolType::TlsTcp, server.port(), pin(cert)))),
        "ok");
    auto peer = server.next_connection();
    ASSERT_TRUE(peer);
    peer->send_message(bytes("whole"));
    peer->send_raw(c.raw);
    peer->close();
    EXPECT_EQ(text_of(client.recv()), "whole");
    EXPECT_EQ(error_of(client.recv()), c.error);
    EXPECT_EQ(error_of(client.recv()), "EOF");
    client.slot.close();
    EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  }
}

TEST_F(TcpTransportTest, ReceiveTimeoutKeepsAPartialFrame) {
  TlsTcpTestServer server(cert);
  Client client;
  ASSERT_EQ(
      error_of(client.connect(loopback(context::ProtocolType::TlsTcp, server.port(), pin(cert)))),
      "ok");
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);
  EXPECT_EQ(error_of(client.recv_with_timeout(50ms)), "timeout");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::TlsTcp);

  // Half a frame, a receive that gives up, then the rest.
  peer->send_raw({0, 0, 0, 6, 'a', 'b', 'c'});
  EXPECT_EQ(error_of(client.recv_with_timeout(50ms)), "timeout");
  peer->send_raw({'d', 'e', 'f'});
  EXPECT_EQ(text_of(client.recv_with_timeout(test_support::kTestWait)), "abcdef");
  peer->send_message(bytes("next"));
  EXPECT_EQ(text_of(client.recv()), "next");
}

TEST_F(TcpTransportTest, GarbageInsteadOfTlsFailsTheHandshake) {
  test_support::RawTcpTestServer garbage(bytes("HTTP/1.1 400 Bad Request\r\n\r\n"), true);
  Client client;
  auto r = client.connect(loopback(context::ProtocolType::TlsTcp, garbage.port(), pin(cert)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().full().starts_with("Failed to perform TLS handshake: "))
      << r.error().full();
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
}

TEST_F(TcpTransportTest, PeerEndingTheHandshakeIsHandshakeEof) {
  test_support::RawTcpTestServer closing({}, true);
  Client client;
  EXPECT_EQ(
      error_of(client.connect(loopback(context::ProtocolType::TlsTcp, closing.port(), pin(cert)))),
      "Failed to perform TLS handshake: tls handshake eof");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
}

TEST_F(TcpTransportTest, SilentServerRunsIntoTheConnectDeadline) {
  test_support::RawTcpTestServer silent({}, false);
  TlsTcpTestServer server(cert);
  Client client;
  EXPECT_EQ(error_of(client.connect_with_timeout(
                100ms, loopback(context::ProtocolType::TlsTcp, silent.port(), pin(cert)))),
            "timeout");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  // A later connect starts from scratch.
  EXPECT_EQ(error_of(client.connect_with_timeout(
                test_support::kTestWait,
                loopback(context::ProtocolType::TlsTcp, server.port(), pin(cert)))),
            "ok");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::TlsTcp);
}

// Each attempt under a deadline must leave no stray cancellation behind that
// could hit the next operation on the socket.
TEST_F(TcpTransportTest, RepeatedConnectsUnderADeadlineSucceed) {
  TlsTcpTestServer server(cert);
  for (int i = 0; i < 20; ++i) {
    Client client;
    EXPECT_EQ(error_of(client.connect_with_timeout(
                  test_support::kTestWait,
                  loopback(context::ProtocolType::TlsTcp, server.port(), pin(cert)))),
              "ok");
  }
}

TEST_F(TcpTransportTest, RefusedTcpConnectCarriesItsContext) {
  uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  Client client;
  auto r = client.connect(loopback(context::ProtocolType::TlsTcp, port, pin(cert)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "Failed to establish underlying TCP connection: Connection refused");
}

TEST_F(TcpTransportTest, InvalidServerNameDropsTheTcpConnection) {
  TlsTcpTestServer server(cert);
  Client client;
  EXPECT_EQ(error_of(client.connect(
                loopback(context::ProtocolType::TlsTcp, server.port(), pin(cert), "[::1"))),
            "Invalid server name for TLS");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  EXPECT_EQ(server.next_connection(200ms), nullptr);  // no handshake was started
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::transport
