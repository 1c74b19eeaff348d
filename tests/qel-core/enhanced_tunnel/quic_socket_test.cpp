// The QUIC endpoint's datagram port over the overlay queues: packet layout,
// back-pressure through a full outbound queue, closed queues, and datagrams
// handed to the engine with the peer's tunnel address.

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qel_core/enhanced_tunnel/quic_over/quic_socket.h"
#include "support/eventually.h"
#include "support/io_runner.h"

namespace {

namespace asio = boost::asio;
using namespace qel_core::enhanced_tunnel;
using namespace qel_core::enhanced_tunnel::quic_over;

// Its octets 10, 26, 0, 7 appear as bytes 12 to 15 of the golden packet below.
const base::Ipv4 kPeer(10, 26, 0, 7);

// Copies each datagram, because the span is only valid during the call.
struct Recorded : quic::DatagramSink {
  std::vector<std::pair<base::SocketAddr, std::vector<uint8_t>>> got;
  void on_datagram(const base::SocketAddr& from, std::span<const uint8_t> bytes) override {
    got.emplace_back(from, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
};

// The test keeps the outbound queue's receiver and the inbound queue's sender in optionals, so a
// test can reset one to close that queue.
struct Queues {
  Queues() {
    auto [otx, orx] = base::async::channel<QuicOutbound>(kQuicChannelCapacity);
    auto [itx, irx] = base::async::channel<QuicDatagram>(kQuicChannelCapacity);
    out_rx.emplace(std::move(orx));
    in_tx.emplace(std::move(itx));
    // The socket gets the other two ends: it reads datagrams from the inbound queue and writes
    // packets to the outbound one.
    socket = std::make_unique<QuicSocket>(std::move(irx), std::move(otx));
  }
  std::optional<QuicOutboundReceiver> out_rx;
  std::optional<QuicInboundSender> in_tx;
  std::unique_ptr<QuicSocket> socket;
};

quic::OutgoingDatagram to(const base::SocketAddr& addr, const std::vector<uint8_t>& bytes) {
  return quic::OutgoingDatagram{bytes, addr};
}

// Copies the bytes into a fresh buffer of the same size.
base::TransmissionBuffer buffer_of(std::vector<uint8_t> bytes) {
  base::TransmissionBuffer b(bytes.size());
  std::copy(bytes.begin(), bytes.end(), b.as_mut_slice().begin());
  return b;
}

TEST(QuicSocket, PacketIsTheOverlayHeaderThenTheDatagram) {
  Queues q;
  const std::vector<uint8_t> datagram = {1, 2, 3, 4, 5};
  const quic::OutgoingDatagram d[] = {to(quic_address(kPeer), datagram)};
  // send_batch returns how many datagrams it took.
  ASSERT_EQ(*q.socket->send_batch(d), 1u);
  auto item = q.out_rx->try_receive();
  ASSERT_TRUE(item);
  // A queued item pairs the destination IPv4 with the finished packet.
  EXPECT_EQ(item->first, kPeer);
  // Sixteen header bytes, then the five datagram bytes; bytes 12 to 15 carry the peer's address,
  // and bytes 8 to 11 stay zero in this packet.
  const std::vector<uint8_t> golden = {0x91, 0xFF, 0,  0, 0, 0, 0, 0, 0, 0, 0,
                                       0,    10,   26, 0, 7, 1, 2, 3, 4, 5};
  EXPECT_EQ(std::vector<uint8_t>(item->second.data().begin(), item->second.data().end()), golden);
  EXPECT_EQ(q.socket->local_address(),
            base::SocketAddr(asio::ip::make_address("127.0.0.1"), 10000));
}

TEST(QuicSocket, FullQueueHoldsOneDatagramUntilThereIsRoom) {
  test_support::IoRunner io;
  Queues q;
  const std::vector<uint8_t> bytes(1300, 0xAB);
  // Capacity plus two identical datagrams: one more than the queue plus one held datagram can
  // take.
  std::vector<quic::OutgoingDatagram> batch(kQuicChannelCapacity + 2,
                                            to(quic_address(kPeer), bytes));
  // The queue takes 256; the 257th waits in the socket; the rest is refused.
  EXPECT_EQ(*q.socket->send_batch(batch), kQuicChannelCapacity + 1);
  // While a datagram is held, nothing more is taken, so the call returns 0.
  EXPECT_EQ(*q.socket->send_batch(std::span(batch).first(1)), 0u);
  // The wait must stay pending while the queue is full.
  auto writable = asio::co_spawn(io.io(), q.socket->wait_writable(), asio::use_future);
  EXPECT_EQ(writable.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Receiving one item frees a slot, which ends the wait with true.
  ASSERT_TRUE(q.out_rx->try_receive());
  ASSERT_TRUE(writable.get());
  // The queue is full again: the next datagram is held, the one after refused.
  EXPECT_EQ(*q.socket->send_batch(std::span(batch).first(1)), 1u);
  EXPECT_EQ(*q.socket->send_batch(std::span(batch).first(1)), 0u);
  size_t queued = 0;
  while (q.out_rx->try_receive()) ++queued;
  // The capacity's worth drained; the datagram held at the moment is not among them.
  EXPECT_EQ(queued, kQuicChannelCapacity);
  ASSERT_TRUE(io.run([&] { return q.socket->wait_writable(); }));
  EXPECT_TRUE(q.out_rx->try_receive()) << "the held datagram went in";
  EXPECT_FALSE(q.out_rx->try_receive());
}

// Resetting the receiver closes the outbound queue; both sending and waiting must then fail with
// the same message.
TEST(QuicSocket, ClosedOutboundQueueIsReported) {
  test_support::IoRunner io;
  Queues q;
  q.out_rx.reset();
  const std::vector<uint8_t> bytes(10, 1);
  const quic::OutgoingDatagram d[] = {to(quic_address(kPeer), bytes)};
  auto sent = q.socket->send_batch(d);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().full(), "outbound channel closed");
  auto w = io.run([&] { return q.socket->wait_writable(); });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().full(), "outbound channel closed");
}

TEST(QuicSocket, NonIpv4DestinationIsTakenAndDropped) {
  Queues q;
  const std::vector<uint8_t> bytes(10, 1);
  const quic::OutgoingDatagram d[] = {
      to(base::SocketAddr(asio::ip::make_address("::1"), 10000), bytes)};
  // The IPv6 destination counts as taken, yet nothing reaches the queue.
  EXPECT_EQ(*q.socket->send_batch(d), 1u);
  EXPECT_FALSE(q.out_rx->try_receive());
}

TEST(QuicSocket, ReceivedDatagramComesFromThePeersTunnelAddress) {
  test_support::IoRunner io;
  Queues q;
  // Pending until the inbound queue holds a datagram.
  auto readable = asio::co_spawn(io.io(), q.socket->wait_readable(), asio::use_future);
  EXPECT_EQ(readable.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(q.in_tx->try_send(QuicDatagram{kPeer, buffer_of({9, 8, 7})}), base::async::TrySend::Ok);
  ASSERT_EQ(q.in_tx->try_send(QuicDatagram{base::Ipv4(10, 26, 0, 8), buffer_of({6})}),
            base::async::TrySend::Ok);
  ASSERT_TRUE(readable.get());
  Recorded sink;
  // Both datagrams arrive in one batch, each with its sender's IPv4 at port 10000 as the source
  // address.
  EXPECT_EQ(*q.socket->receive_batch(sink), 2u);
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(sink.got[0].first, base::SocketAddr(asio::ip::make_address("10.26.0.7"), 10000));
  EXPECT_EQ(sink.got[0].second, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(sink.got[1].first, base::SocketAddr(asio::ip::make_address("10.26.0.8"), 10000));
  // An empty but open queue gives 0, not an error.
  EXPECT_EQ(*q.socket->receive_batch(sink), 0u) << "nothing waits";
}

// Closing the inbound queue still lets its last datagram through; only the following call reports
// the close.
TEST(QuicSocket, ClosedInboundQueueEndsReceivingAfterItsLastDatagram) {
  test_support::IoRunner io;
  Queues q;
  ASSERT_EQ(q.in_tx->try_send(QuicDatagram{kPeer, buffer_of({1})}), base::async::TrySend::Ok);
  q.in_tx.reset();
  Recorded sink;
  ASSERT_TRUE(io.run([&] { return q.socket->wait_readable(); }));
  EXPECT_EQ(*q.socket->receive_batch(sink), 1u);
  auto again = q.socket->receive_batch(sink);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), "inbound channel closed");
  auto w = io.run([&] { return q.socket->wait_readable(); });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().full(), "inbound channel closed");
}

// The held datagram makes wait_writable pend, and the empty inbound queue makes wait_readable
// pend; close must end both with false.
TEST(QuicSocket, CloseEndsPendingWaits) {
  test_support::IoRunner io;
  Queues q;
  const std::vector<uint8_t> bytes(10, 1);
  std::vector<quic::OutgoingDatagram> batch(kQuicChannelCapacity + 1,
                                            to(quic_address(kPeer), bytes));
  ASSERT_EQ(*q.socket->send_batch(batch), kQuicChannelCapacity + 1);
  auto readable = asio::co_spawn(io.io(), q.socket->wait_readable(), asio::use_future);
  auto writable = asio::co_spawn(io.io(), q.socket->wait_writable(), asio::use_future);
  q.socket->close();
  EXPECT_FALSE(readable.get());
  EXPECT_FALSE(writable.get());
}

}  // namespace
