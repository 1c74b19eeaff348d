// QUIC to a server against the loopback QUIC test listener.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "qel-core/tunnel_core/server/transport_test_util.h"
#include "qel_core/tunnel_core/server/transport/frame_codec.h"
#include "support/log_capture.h"
#include "support/quic_test_server.h"

namespace qel_core::tunnel_core::server::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using context::ProtocolType;
using test_support::QuicTestServer;

// The fixed start of every failed QUIC handshake error. Cases compare only this prefix, because
// the text after it names the underlying cause, which differs from case to case.
constexpr std::string_view kEstablishFailed = "Failed to establish QUIC connection: ";

// Returns true only for an error result whose full text begins with `prefix`. A success returns
// false, so a case that expects a refusal fails if the connect unexpectedly succeeds.
bool starts_with(const base::Result<void>& r, std::string_view prefix) {
  return !r && r.error().full().starts_with(prefix);
}

// Gives each test a fresh self-signed certificate. Most servers below present it, and clients pin
// it through `pin(cert)`.
class QuicTransportTest : public ::testing::Test {
 protected:
  test_support::TestCert cert = test_support::make_self_signed();
};

TEST_F(QuicTransportTest, CarriesFramesBothWaysAndCloseReachesTheServer) {
  // The echo handler sends each message back on the same stream, so `client.recv()` below sees
  // what the server received.
  QuicTestServer server(cert, test_support::echo_handler());
  Client client;
  ASSERT_EQ(error_of(client.connect(loopback(ProtocolType::Quic, server.port(), pin(cert)))), "ok");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::Quic);
  ASSERT_EQ(error_of(client.send("hello")), "ok");
  // `next_connection` is taken only after the first send, because the server sees the stream only
  // once a frame has opened it.
  auto peer = server.next_connection();
  ASSERT_TRUE(peer) << "the first frame opens the stream on the server";
  // An empty frame is a valid message. The server records it as an empty message rather than
  // skipping it, and the echo comes back too.
  ASSERT_EQ(error_of(client.send("")), "ok");
  EXPECT_EQ(peer->next_message(), bytes("hello"));
  EXPECT_EQ(peer->next_message(), bytes(""));
  EXPECT_EQ(text_of(client.recv()), "hello");
  // The empty echo must arrive as a present value holding no bytes, which tells it apart from a
  // failed receive.
  auto empty = client.recv();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Exactly `kMaxFramePayload` bytes is the largest size accepted. The byte pattern `i * 7` wraps
  // modulo 256 (for example, i = 37 gives 259, stored as 3), so a shifted or truncated payload
  // fails the comparison.
  std::vector<uint8_t> max(kMaxFramePayload);
  for (size_t i = 0; i < max.size(); ++i) max[i] = uint8_t(i * 7);
  ASSERT_EQ(error_of(client.send(OutgoingMessage::from_vector(max))), "ok");
  EXPECT_EQ(peer->next_message(), max);
  // One byte over the limit is refused by the client with the frame-size error, and the connection
  // stays usable for the close below.
  EXPECT_EQ(error_of(client.send(
                OutgoingMessage::from_vector(std::vector<uint8_t>(kMaxFramePayload + 1)))),
            "send to server failed: frame size too big");

  // Closing the slot resets its kind to `NotConnected`. The server's `wait_closed` text reports
  // the close with application code 0.
  client.slot.close();
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  EXPECT_NE(peer->wait_closed().find("application code 0"), std::string::npos);
}

// Three servers present the fixture certificate, a leaf signed by the test CA, and an unrelated
// self-signed certificate. Each case pairs one of them with a mode and a server name.
TEST_F(QuicTransportTest, CertificateModes) {
  const auto pki = test_support::make_test_pki();
  const auto stranger = test_support::make_self_signed();
  test_support::TempFile ca_file(pki.ca.cert_pem);
  // `SSL_CERT_DIR` is cleared, so that once `SSL_CERT_FILE` points at the test CA, standard mode
  // trusts only that CA.
  test_support::ScopedEnv dir("SSL_CERT_DIR", nullptr);
  QuicTestServer self_signed(cert);
  QuicTestServer signed_by_ca(pki.leaf);
  QuicTestServer unknown(stranger);
  struct Case {
    const char* name;
    const QuicTestServer& server;
    context::CertMode mode;
    std::string domain;
    std::string expect;  // "ok", or the start of the error
  };
  const Case cases[] = {
      {"skip accepts any certificate", unknown, context::CertMode::skip(), "anything.example",
       "ok"},
      {"pin accepts the pinned certificate", self_signed, pin(cert), "other.example", "ok"},
      {"pin refuses another certificate", unknown, pin(cert), "localhost",
       std::string(kEstablishFailed)},
      {"standard trusts the CA", signed_by_ca, context::CertMode::standard(), "localhost", "ok"},
      {"standard matches an address", signed_by_ca, context::CertMode::standard(), "127.0.0.1",
       "ok"},
      {"standard refuses another name", signed_by_ca, context::CertMode::standard(),
       "other.example", std::string(kEstablishFailed)},
      {"standard refuses a certificate outside the roots", unknown, context::CertMode::standard(),
       "localhost", std::string(kEstablishFailed)},
  };
  // Set after the servers are built and before any connect, so every standard-mode case sees the
  // test CA as its only root.
  test_support::ScopedEnv file("SSL_CERT_FILE", ca_file.path().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh `Client` per case keeps one case's connection from carrying over into the next.
    Client client;
    auto r = client.connect(loopback(ProtocolType::Quic, c.server.port(), c.mode, c.domain));
    if (c.expect == "ok") {
      EXPECT_EQ(error_of(r), "ok");
    } else {
      EXPECT_TRUE(starts_with(r, c.expect)) << error_of(r);
    }
  }
}

TEST_F(QuicTransportTest, FingerprintMismatchIsLoggedAndNamedInTheError) {
  const auto stranger = test_support::make_self_signed();
  QuicTestServer server(stranger);
  test_support::LogCapture logs;
  Client client;
  auto r = client.connect(loopback(ProtocolType::Quic, server.port(), pin(cert)));
  EXPECT_TRUE(starts_with(r, kEstablishFailed)) << error_of(r);
  EXPECT_NE(error_of(r).find("fingerprint mismatch"), std::string::npos) << error_of(r);
  // Exactly one log line for one failed connect: the mismatch is logged once, not per retry or per
  // packet.
  EXPECT_EQ(logs.matching("Certificate fingerprint mismatch").size(), 1u);
}

// With `SSL_CERT_FILE` naming a missing file and no directory set, standard mode fails while
// loading roots. The exact text carries the OS error and notes that the variables replace the
// system store.
TEST_F(QuicTransportTest, NoTrustAnchorsFailsBeforeAnyPacket) {
  test_support::ScopedEnv file("SSL_CERT_FILE", "/nonexistent/ca.pem");
  test_support::ScopedEnv dir("SSL_CERT_DIR", nullptr);
  QuicTestServer server(cert);
  Client client;
  EXPECT_EQ(error_of(client.connect(
                loopback(ProtocolType::Quic, server.port(), context::CertMode::standard()))),
            "no root trust anchors were provided: cannot read SSL_CERT_FILE=/nonexistent/ca.pem: "
            "No such file or directory (os error 2) (when set, SSL_CERT_FILE and SSL_CERT_DIR "
            "replace the system trust store)");
  // No datagram reached the server, so the failure happened before the handshake started.
  EXPECT_EQ(server.stats().datagrams_in, 0u);
}

TEST_F(QuicTransportTest, BadServerNameIsRefusedBeforeAnyPacket) {
  QuicTestServer server(cert);
  Client client;
  // An unclosed bracket, a space and a label starting with a hyphen are each refused as a TLS
  // server name. The same client is reused after each refusal.
  for (const char* domain : {"[::1", "bad name", "-x.example"}) {
    SCOPED_TRACE(domain);
    EXPECT_EQ(
        error_of(client.connect(loopback(ProtocolType::Quic, server.port(), pin(cert), domain))),
        "Invalid server name for TLS");
  }
  // No datagram arrived, so each name was rejected before any packet was sent.
  EXPECT_EQ(server.stats().datagrams_in, 0u);
}

TEST_F(QuicTransportTest, Ipv6ServerIsReachedFromTheUnspecifiedV6Address) {
  QuicTestServer server(cert, test_support::echo_handler(), "::1");
  Client client;
  auto target = loopback(ProtocolType::Quic, server.port(), pin(cert));
  // `loopback` builds an IPv4 target, so its address is replaced with ::1 on the same port,
  // keeping the pin and the other settings.
  target.server_addr = base::SocketAddr(boost::asio::ip::make_address("::1"), server.port());
  ASSERT_EQ(error_of(client.connect(target)), "ok");
  ASSERT_EQ(error_of(client.send("v6")), "ok");
  EXPECT_EQ(text_of(client.recv()), "v6");
}

TEST_F(QuicTransportTest, SilentServerRunsIntoTheConnectDeadline) {
  boost::asio::io_context io;
  // A bound UDP socket that is never read. The kernel accepts the handshake packets but nothing
  // answers, so the connect can only end at the 100 ms deadline.
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Client client;
  EXPECT_EQ(error_of(client.connect_with_timeout(
                100ms, loopback(ProtocolType::Quic, silent.local_endpoint().port(), pin(cert)))),
            "timeout");
  // The timed-out attempt leaves the slot `NotConnected`, and the same client then connects
  // normally to a real server.
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  QuicTestServer server(cert);
  EXPECT_EQ(error_of(client.connect_with_timeout(
                test_support::kTestWait, loopback(ProtocolType::Quic, server.port(), pin(cert)))),
            "ok");
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::transport
