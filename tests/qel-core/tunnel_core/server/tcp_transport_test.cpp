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

// Each test makes its own self-signed certificate, and the client pins it through pin(cert) when
// connecting.
class TcpTransportTest : public ::testing::Test {
 protected:
  test_support::TestCert cert = test_support::make_self_signed();
};

// The echo handler returns every frame, so one connection checks both directions. The empty send
// must arrive as a 0-length frame and come back as an empty buffer, not as an error or EOF.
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

// The limit is inclusive: exactly kMaxFramePayload bytes is carried, and one byte more is refused
// before anything reaches the stream.
TEST_F(TcpTransportTest, EightMiBIsCarriedOneByteMoreIsRefused) {
  TlsTcpTestServer server(cert);
  Client client;
  ASSERT_EQ(
      error_of(client.connect(loopback(context::ProtocolType::TlsTcp, server.port(), pin(cert)))),
      "ok");
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);

  // A position-dependent pattern makes a dropped or shifted byte in the 8 MiB payload change the
  // compared vector.
  std::vector<uint8_t> max(kMaxFramePayload);
  for (size_t i = 0; i < max.size(); ++i) max[i] = uint8_t(i * 7);
  ASSERT_EQ(error_of(client.send(OutgoingMessage::from_vector(max))), "ok");
  EXPECT_EQ(peer->next_message(), max);

  // The payload stays all zeros; only its length matters here, since the refusal comes from the
  // size check.
  std::vector<uint8_t> over(kMaxFramePayload + 1);
  EXPECT_EQ(error_of(client.send(OutgoingMessage::from_vector(over))),
            "send to server failed: frame size too big");
  // Nothing of it was written: the next frame arrives intact.
  ASSERT_EQ(error_of(client.send("after")), "ok");
  EXPECT_EQ(peer->next_message(), bytes("after"));
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::TlsTcp);
}

// Both an orderly TLS shutdown and a bare socket close after the last frame must read as EOF. The
// EOF repeats on every later receive.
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

// Frames carry a 4-byte big-endian length. {0,0,1,0} announces 256 bytes, but only 3 follow; {0,0}
// stops halfway through the header; {0,0x80,0,1} announces 0x00800001, one byte over the 8 MiB
// limit.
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
    // A whole frame goes ahead of the broken bytes, so the receive fails only after the good frame
    // was delivered, and then reads EOF.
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

// Many frames in one TLS write, and the same stream cut into writes that
// split headers and payloads (each write a TLS record of its own): every
// frame arrives whole, once, in order. A broken header after whole frames
// in the same write fails the receive only after they were received.
TEST_F(TcpTransportTest, FramesSharingAndSpanningReadsArriveWholeInOrder) {
  // Here 600 frames are encoded into one byte stream, which is then replayed three times with
  // different write sizes; each pass must yield the same 600 payloads.
  TlsTcpTestServer server(cert);
  Client client;
  ASSERT_EQ(
      error_of(client.connect(loopback(context::ProtocolType::TlsTcp, server.port(), pin(cert)))),
      "ok");
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);
  constexpr size_t kFrames = 600;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < kFrames; ++i) {
    // Every third payload is empty; the others run from 1 to 2000 bytes. For example, i=1 gives
    // 1+37=38 bytes and i=2 gives 75.
    std::vector<uint8_t> payload(i % 3 == 0 ? 0 : 1 + (i * 37) % 2000);
    for (size_t j = 0; j < payload.size(); ++j) payload[j] = uint8_t(i + j);
    std::vector<uint8_t> frame;
    ASSERT_TRUE(encode_frame(payload, frame).has_value());
    stream.insert(stream.end(), frame.begin(), frame.end());
    sent.push_back(std::move(payload));
  }
  // The first pass writes the stream in one piece. Then 4093- and 1021-byte writes, which do not
  // line up with frame boundaries, split headers and payloads across TLS records.
  for (size_t cut : {stream.size(), size_t(4093), size_t(1021)}) {
    SCOPED_TRACE(cut);
    for (size_t at = 0; at < stream.size(); at += cut) {
      const size_t n = std::min(cut, stream.size() - at);
      peer->send_raw(
          std::vector<uint8_t>(stream.begin() + long(at), stream.begin() + long(at + n)));
    }
    for (size_t i = 0; i < kFrames; ++i) {
      auto got = client.recv();
      ASSERT_TRUE(got.has_value()) << i << ": " << got.error().full();
      const auto bytes = got->as_slice();
      ASSERT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), sent[i]) << i;
    }
  }
  // This keeps the first two frames: sent[0] is empty (i=0) and sent[1] is 38 bytes, so 4+0+4+38 =
  // 46 bytes, followed by the over-limit header 0x00800001.
  std::vector<uint8_t> broken(stream.begin(),
                              stream.begin() + 4 + long(sent[0].size()) + 4 + long(sent[1].size()));
  for (uint8_t b : {0, 0x80, 0, 1}) broken.push_back(b);
  peer->send_raw(broken);
  for (size_t i = 0; i < 2; ++i) {
    auto got = client.recv();
    ASSERT_TRUE(got.has_value()) << got.error().full();
    EXPECT_EQ(got->len(), sent[i].size());
  }
  auto too_big = client.recv();
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().full(), "receive from server failed: frame size too big");
  // The too-large failure must also be recognisable by kind, not only by its message text.
  EXPECT_TRUE(is_message_too_large(too_big.error()));
  EXPECT_EQ(error_of(client.recv()), "EOF");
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
  // The header announces 6 bytes but only "abc" has arrived. The timed-out receive must keep those
  // 3 bytes, so that "def" completes the frame rather than being read as a new header.
  EXPECT_EQ(error_of(client.recv_with_timeout(50ms)), "timeout");
  peer->send_raw({'d', 'e', 'f'});
  EXPECT_EQ(text_of(client.recv_with_timeout(test_support::kTestWait)), "abcdef");
  peer->send_message(bytes("next"));
  EXPECT_EQ(text_of(client.recv()), "next");
}

// A plain-text reply in place of a ServerHello fails the handshake. The prefix is fixed, but the
// TLS library's reason after it varies, so only the prefix is checked.
TEST_F(TcpTransportTest, GarbageInsteadOfTlsFailsTheHandshake) {
  test_support::RawTcpTestServer garbage(bytes("HTTP/1.1 400 Bad Request\r\n\r\n"), true);
  Client client;
  auto r = client.connect(loopback(context::ProtocolType::TlsTcp, garbage.port(), pin(cert)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().full().starts_with("Failed to perform TLS handshake: "))
      << r.error().full();
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
}

// The peer closes without sending anything, which the handshake reports as its own EOF error.
TEST_F(TcpTransportTest, PeerEndingTheHandshakeIsHandshakeEof) {
  test_support::RawTcpTestServer closing({}, true);
  Client client;
  EXPECT_EQ(
      error_of(client.connect(loopback(context::ProtocolType::TlsTcp, closing.port(), pin(cert)))),
      "Failed to perform TLS handshake: tls handshake eof");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
}

// This listener never answers the handshake, so only the 100 ms deadline ends the attempt, and the
// slot must stay empty.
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
  // Each of the 20 fresh clients connects under a deadline on the same listener; every one must
  // report ok.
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
  // Binding port 0 picks a free port. The acceptor is destroyed at the end of the block, so
  // nothing listens there and the connect is refused.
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

// "[::1" is an unusable TLS server name. The connect fails on it, and the listener sees no
// connection within 200 ms.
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
