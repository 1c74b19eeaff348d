// The transport slot: dispatch by kind, refusals, close and reconnect.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/deadline.h"

#include "qel-core/tunnel_core/server/transport_test_util.h"
#include "support/eventually.h"
#include "support/tls_test_server.h"

namespace qel_core::tunnel_core::server::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class ServerTransportTest : public ::testing::Test {
 protected:
  test_support::TestCert cert = test_support::make_self_signed();

  // The client's TLS-over-TCP connection to `port`, counting its arrival
  // wakes in `wakes`; null when the connect failed.
  std::shared_ptr<MessageConnection> watched(Client& client, uint16_t port,
                                             std::atomic<int>& wakes) {
    auto connected = client.connect(loopback(context::ProtocolType::TlsTcp, port, pin(cert)));
    if (!connected) return nullptr;
    auto conn = client.slot.connection();
    if (conn) conn->on_arrival([&wakes] { ++wakes; });
    return conn;
  }
};

TEST_F(ServerTransportTest, EmptySlotRefusesSendAndReceive) {
  Client client;
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  EXPECT_EQ(error_of(client.send("x")), "Not connected");
  EXPECT_EQ(error_of(client.recv()), "Not connected");
  EXPECT_EQ(error_of(client.recv_with_timeout(10ms)), "Not connected");
  client.slot.close();  // closing an empty slot changes nothing
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
}

TEST_F(ServerTransportTest, DynamicKindIsNeverConnected) {
  test_support::RawTcpTestServer listener({}, false);
  Client client;
  EXPECT_EQ(error_of(client.connect(
                loopback(context::ProtocolType::Dynamic, listener.port(), pin(cert)))),
            "unreachable connect");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  EXPECT_EQ(listener.accepted(), 0u);
}

TEST_F(ServerTransportTest, FilledSlotRefusesAnotherConnectAndKeepsItsConnection) {
  test_support::TlsTcpTestServer server(cert, test_support::echo_handler());
  test_support::WssTestServer wss(cert);
  Client client;
  ASSERT_EQ(
      error_of(client.connect(loopback(context::ProtocolType::TlsTcp, server.port(), pin(cert)))),
      "ok");
  for (auto kind : {context::ProtocolType::Quic, context::ProtocolType::Wss,
                    context::ProtocolType::TlsTcp, context::ProtocolType::Dynamic}) {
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
  ASSERT_EQ(
      error_of(client.connect(loopback(context::ProtocolType::TlsTcp, tls.port(), pin(cert)))),
      "ok");
  auto first = tls.next_connection();
  ASSERT_TRUE(first);
  client.slot.close();
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  EXPECT_TRUE(first->wait_ended());  // the old connection was released
  ASSERT_EQ(error_of(client.connect(loopback(context::ProtocolType::Wss, wss.port(), pin(cert)))),
            "ok");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::Wss);
  ASSERT_EQ(error_of(client.send("over wss")), "ok");
  EXPECT_EQ(text_of(client.recv()), "over wss");
}

TEST_F(ServerTransportTest, FailedConnectLeavesTheSlotEmptyForTheNextAttempt) {
  test_support::RawTcpTestServer garbage(bytes("garbage"), true);
  test_support::WssTestServer wss(cert);
  Client client;
  auto r = client.connect(loopback(context::ProtocolType::TlsTcp, garbage.port(), pin(cert)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  EXPECT_EQ(error_of(client.connect(loopback(context::ProtocolType::Wss, wss.port(), pin(cert)))),
            "ok");
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::Wss);
}

TEST_F(ServerTransportTest, ClosingDuringAPendingReceiveReleasesEverything) {
  test_support::TlsTcpTestServer server(cert);
  Client client;
  ASSERT_EQ(
      error_of(client.connect(loopback(context::ProtocolType::TlsTcp, server.port(), pin(cert)))),
      "ok");
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);
  // A receive that gave up leaves the reader waiting; close must end it.
  EXPECT_EQ(error_of(client.recv_with_timeout(20ms)), "timeout");
  client.slot.close();
  EXPECT_TRUE(peer->wait_ended());
}

// A task that takes messages among other work never waits on the
// connection: every arrival, and the end of the stream, calls its wake.
TEST_F(ServerTransportTest, ArrivalsWakeTheTakerAndTheEndReadsAsEof) {
  test_support::TlsTcpTestServer server(cert);
  Client client;
  std::atomic<int> wakes{0};
  auto conn = watched(client, server.port(), wakes);
  ASSERT_TRUE(conn);
  auto peer = server.next_connection();
  ASSERT_TRUE(peer);
  EXPECT_FALSE(conn->try_recv());  // nothing yet, and taking nothing never waits
  peer->send_message(bytes("first"));
  peer->send_message(bytes("second"));
  ASSERT_TRUE(support::eventually([&] { return wakes.load() >= 2; }));
  auto first = conn->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), "first");
  auto second = conn->try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(text_of(*second), "second");
  EXPECT_FALSE(conn->try_recv());
  peer->shutdown_tls();
  ASSERT_TRUE(support::eventually([&] { return wakes.load() >= 3; }));
  auto end = conn->try_recv();
  ASSERT_TRUE(end);
  EXPECT_EQ(error_of(*end), "EOF");
  auto after = conn->try_recv();  // and every take after the end
  ASSERT_TRUE(after);
  EXPECT_EQ(error_of(*after), "EOF");
}

// Closing from this side wakes the taker too, which then reads the end.
TEST_F(ServerTransportTest, CloseWakesTheTakerWithEof) {
  test_support::TlsTcpTestServer server(cert);
  Client client;
  std::atomic<int> wakes{0};
  auto conn = watched(client, server.port(), wakes);
  ASSERT_TRUE(conn);
  conn->close();
  EXPECT_GE(wakes.load(), 1);
  auto end = conn->try_recv();
  ASSERT_TRUE(end);
  EXPECT_EQ(error_of(*end), "EOF");
}

TEST_F(ServerTransportTest, PacketBufferIsSentAsOneMessage) {
  test_support::TlsTcpTestServer server(cert);
  Client client;
  ASSERT_EQ(
      error_of(client.connect(loopback(context::ProtocolType::TlsTcp, server.port(), pin(cert)))),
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

// A server listener of either kind that carries whole messages.
struct Listener {
  std::unique_ptr<test_support::TlsTcpTestServer> tls;
  std::unique_ptr<test_support::WssTestServer> wss;

  Listener(context::ProtocolType kind, const test_support::TestCert& cert) {
    if (kind == context::ProtocolType::Wss) {
      wss = std::make_unique<test_support::WssTestServer>(cert);
    } else {
      tls = std::make_unique<test_support::TlsTcpTestServer>(cert);
    }
  }
  uint16_t port() const { return tls ? tls->port() : wss->port(); }
  std::shared_ptr<test_support::TestConnection> next_connection() {
    if (tls) return tls->next_connection();
    return wss->next_connection();
  }
};

// Message `seq` of sender `sender`: an 8-byte label (sender, seq, length)
// and a pattern that differs per sender, message and position, so a frame
// that lost, gained or swapped bytes is caught. Odd messages come in a
// buffer without head room, even ones behind head room.
base::TransmissionBuffer labelled_message(uint16_t sender, uint16_t seq, size_t size) {
  const size_t head = seq % 2 == 0 ? kMessageHeadRoom : 0;
  base::TransmissionBuffer b(head + size, head, head + size);
  auto d = b.as_mut_slice();
  d[0] = uint8_t(sender >> 8), d[1] = uint8_t(sender);
  d[2] = uint8_t(seq >> 8), d[3] = uint8_t(seq);
  for (int i = 0; i < 4; ++i) d[4 + i] = uint8_t(size >> (24 - 8 * i));
  for (size_t i = 8; i < size; ++i) d[i] = uint8_t(sender * 31 + seq * 7 + i);
  return b;
}

// The sender and sequence number of an intact message; none when any byte
// is off.
std::optional<std::pair<uint16_t, uint16_t>> check_labelled(const std::vector<uint8_t>& m) {
  if (m.size() < 8) return std::nullopt;
  const uint16_t sender = uint16_t(m[0] << 8 | m[1]);
  const uint16_t seq = uint16_t(m[2] << 8 | m[3]);
  const size_t size = size_t(m[4]) << 24 | size_t(m[5]) << 16 | size_t(m[6]) << 8 | m[7];
  if (size != m.size()) return std::nullopt;
  for (size_t i = 8; i < size; ++i) {
    if (m[i] != uint8_t(sender * 31 + seq * 7 + i)) return std::nullopt;
  }
  return std::pair{sender, seq};
}

// Sends made at the same time on one connection, from tasks on several
// threads, each arrive as one whole, intact message; each sender's messages
// arrive in the order it sent them.
TEST_F(ServerTransportTest, ConcurrentSendsOnOneConnectionArriveWhole) {
  struct Case {
    const char* name;
    int senders;
    int per_sender;
    size_t min_size;  // sizes step from here up to max_size
    size_t max_size;
  };
  const Case cases[] = {
      {"two large at once", 2, 1, 3 << 20, 3 << 20},
      {"many of many sizes", 8, 40, 8, 200 << 10},
  };
  for (auto kind : {context::ProtocolType::TlsTcp, context::ProtocolType::Wss}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(variant_name(kind)) + ": " + c.name);
      Listener server(kind, cert);
      Client client;
      ASSERT_EQ(error_of(client.connect(loopback(kind, server.port(), pin(cert)))), "ok");
      auto peer = server.next_connection();
      ASSERT_TRUE(peer);
      auto conn = client.slot.connection();
      ASSERT_TRUE(conn);

      // The sending tasks run on an io_context of their own with four
      // threads, apart from the connection's.
      std::vector<std::string> outcomes;
      {
        test_support::IoRunner senders(4);
        std::vector<std::future<std::string>> done;
        for (int s = 0; s < c.senders; ++s) {
          done.push_back(boost::asio::co_spawn(
              senders.io(),
              [conn, s, c]() -> boost::asio::awaitable<std::string> {
                for (int i = 0; i < c.per_sender; ++i) {
                  const size_t span = c.max_size - c.min_size;
                  const size_t size =
                      c.min_size + (span == 0 ? 0 : (size_t(s) * 7919 + size_t(i) * 104729) % span);
                  OutgoingMessage m{labelled_message(uint16_t(s), uint16_t(i), size)};
                  auto r = co_await conn->send(std::move(m));
                  if (!r) co_return r.error().full();
                }
                co_return "ok";
              },
              boost::asio::use_future));
        }
        for (auto& f : done) outcomes.push_back(f.get());
      }
      for (const auto& o : outcomes) EXPECT_EQ(o, "ok");

      std::vector<int> next(size_t(c.senders), 0);
      for (int n = 0; n < c.senders * c.per_sender; ++n) {
        auto m = peer->next_message();
        ASSERT_TRUE(m) << "message " << n << " never arrived";
        auto label = check_labelled(*m);
        ASSERT_TRUE(label) << "message " << n << " of " << m->size() << " bytes is not intact";
        ASSERT_LT(label->first, c.senders);
        EXPECT_EQ(label->second, next[label->first]) << "sender " << label->first;
        next[label->first] = label->second + 1;
      }
      EXPECT_FALSE(peer->next_message(0ms));  // nothing more
    }
  }
}

// A send whose caller gives up still writes its whole message; the next
// message follows it intact.
TEST_F(ServerTransportTest, AbandonedSendIsStillWrittenWhole) {
  for (auto kind : {context::ProtocolType::TlsTcp, context::ProtocolType::Wss}) {
    SCOPED_TRACE(variant_name(kind));
    Listener server(kind, cert);
    Client client;
    ASSERT_EQ(error_of(client.connect(loopback(kind, server.port(), pin(cert)))), "ok");
    auto peer = server.next_connection();
    ASSERT_TRUE(peer);
    auto conn = client.slot.connection();
    client.runner.run([&]() -> boost::asio::awaitable<void> {
      // Whether the limit or the write ends first does not matter here.
      OutgoingMessage big{labelled_message(0, 0, 4 << 20)};
      co_await base::async::with_deadline(1us, conn->send(std::move(big)));
    });
    ASSERT_EQ(error_of(client.send(OutgoingMessage{labelled_message(0, 1, 100)})), "ok");
    for (uint16_t seq : {0, 1}) {
      auto m = peer->next_message();
      ASSERT_TRUE(m);
      auto label = check_labelled(*m);
      ASSERT_TRUE(label) << "message " << seq << " is not intact";
      EXPECT_EQ(label->second, seq);
    }
  }
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::transport
