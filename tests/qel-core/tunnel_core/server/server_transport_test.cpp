// The transport slot: dispatch by kind, refusals, close and reconnect.
#include <gtest/gtest.h>

#include "qel-core/tunnel_core/server/transport_test_util.h"
#include "support/tls_test_server.h"

namespace qel_core::tunnel_core::server::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class ServerTransportTest : public ::testing::Test {
 protected:
  test_support::TestCert cert = test_support::make_self_signed();
};

TEST_F(ServerTransportTest, EmptySlotRefusesSendAndReceive) {
  Client client;
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  auto payload = std::make_shared<std::vector<uint8_t>>(bytes("x"));
  std::weak_ptr<std::vector<uint8_t>> watch = payload;
  OutgoingMessage m{payload, std::span<const uint8_t>(payload->data(), payload->size())};
  payload.reset();
  EXPECT_EQ(error_of(client.send(std::move(m))), "Not connected");
  EXPECT_TRUE(watch.expired());  // the message was released
  EXPECT_EQ(error_of(client.recv()), "Not connected");
  EXPECT_EQ(error_of(client.recv_with_timeout(10ms)), "Not connected");
  client.slot.close();  // closing an empty slot changes nothing
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
}

TEST_F(ServerTransportTest, DynamicKindIsNeverConnected) {
  test_support::RawTcpTestServer listener({}, false);
  Client client;
  EXPECT_EQ(error_of(client.connect(loopback(ProtocolType::Dynamic, listener.port(), pin(cert)))),
            "unreachable connect");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  EXPECT_EQ(listener.accepted(), 0u);
}

TEST_F(ServerTransportTest, FilledSlotRefusesAnotherConnectAndKeepsItsConnection) {
  test_support::TlsTcpTestServer server(cert, test_support::echo_handler());
  test_support::WssTestServer wss(cert);
  Client client;
  ASSERT_EQ(error_of(client.connect(loopback(ProtocolType::TlsTcp, server.port(), pin(cert)))),
            "ok");
  for (auto kind :
       {ProtocolType::Quic, ProtocolType::Wss, ProtocolType::TlsTcp, ProtocolType::Dynamic}) {
    EXPECT_EQ(error_of(client.connect(loopback(kind, wss.port(), pin(cert)))), "Already connected");
    EXPECT_EQ(error_of(client.connect_with_timeout(test_support::kTestWait,
                                                   loopback(kind, wss.port(), pin(cert)))),
              "Already connected");
  }
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::TlsTcp);
  ASSERT_EQ(error_of(client.send("still here")), "ok");
  EXPECT_EQ(text_of(client.recv()), "still here");
}

TEST_F(ServerTransportTest, CloseThenConnectOpensTheNewKind) {
  test_support::TlsTcpTestServer tls(cert);
  test_support::WssTestServer wss(cert, test_support::WssTestServer::Upgrade::Accept,
                                  test_support::echo_handler());
  Client client;
  ASSERT_EQ(error_of(client.connect(loopback(ProtocolType::TlsTcp, tls.port(), pin(cert)))), "ok");
  auto first = tls.next_connection();
  ASSERT_TRUE(first);
  client.slot.close();
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  EXPECT_TRUE(first->wait_ended());  // the old connection was released
  ASSERT_EQ(error_of(client.connect(loopback(ProtocolType::Wss, wss.port(), pin(cert)))), "ok");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::Wss);
  ASSERT_EQ(error_of(client.send("over wss")), "ok");
  EXPECT_EQ(text_of(client.recv()), "over wss");
}

TEST_F(ServerTransportTest, FailedConnectLeavesTheSlotEmptyForTheNextAttempt) {
  test_support::RawTcpTestServer garbage(bytes("garbage"), true);
  test_support::WssTestServer wss(cert);
  Client client;
  auto r = client.connect(loopback(ProtocolType::TlsTcp, garbage.port(), pin(cert)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  EXPECT_EQ(error_of(client.connect(loopback(ProtocolType::Wss, wss.port(), pin(cert)))), "ok");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::Wss);
}

TEST_F(ServerTransportTest, ClosingDuringAPendingReceiveReleasesEverything) {
  test_support::TlsTcpTestServer server(cert);
  Client client;
  ASSERT_EQ(error_of(client.connect(loopback(ProtocolType::TlsTcp, server.port(), pin(cert)))),
            "ok");
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);
  // A receive that gave up leaves the reader waiting; close must end it.
  EXPECT_EQ(error_of(client.recv_with_timeout(20ms)), "timeout");
  client.slot.close();
  EXPECT_TRUE(peer->wait_ended());
}

TEST_F(ServerTransportTest, PacketBufferIsSentAsOneMessage) {
  test_support::TlsTcpTestServer server(cert);
  Client client;
  ASSERT_EQ(error_of(client.connect(loopback(ProtocolType::TlsTcp, server.port(), pin(cert)))),
            "ok");
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);
  // 16 bytes of head room before the data are not part of the packet.
  base::TransmissionBuffer packet(64, 16, 40);
  for (size_t i = 0; i < packet.len(); ++i) packet.as_mut_slice()[i] = uint8_t(i + 1);
  const std::vector<uint8_t> expected(packet.as_slice().begin(), packet.as_slice().end());
  auto r =
      client.runner.run([&]() { return send_packet_to_server(client.slot, std::move(packet)); });
  ASSERT_EQ(error_of(r), "ok");
  EXPECT_EQ(peer->next_message(), expected);
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::transport
