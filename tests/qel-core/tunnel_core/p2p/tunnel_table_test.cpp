/*
 * Exercises the peer tunnel table, where entries are keyed by route and each insert returns a
 * fresh id, together with the two ways of sending through it. Inserting twice under one key
 * replaces the entry: sends follow the newest sender, and a remove succeeds only with the current
 * entry's id. A send whose receiving end is gone fails with text naming the transport kind, and an
 * unknown key fails with "tunnel not found" plus the peer address. The awaiting p2p_send runs
 * inside a one-thread test runtime, while try_send is called directly.
 */
#include <gtest/gtest.h>

#include "base/async/channel.h"
#include "corvane-core/runtime.h"
#include "qel_core/tunnel_core/p2p/outbound.h"
#include "support/addr_literals.h"

namespace qel_core::tunnel_core::p2p {
namespace {

using corvane::endpoint::ConnectProtocol;
using corvane::endpoint::UdpOut;

using support::sa;

// One-byte buffer holding v, so each send can be recognised on the receiving side by its single
// byte.
base::TransmissionBuffer bytes(uint8_t v) {
  base::TransmissionBuffer b(1);
  b.as_mut_slice()[0] = v;
  return b;
}

TEST(P2pTunnelTable, ReplaceRemoveOwnEntryAndSend) {
  corvane_test::Runtime rt{1};
  const RouteKey key{ConnectProtocol::UDP, sa("0.0.0.0", 4000), sa("192.0.2.1", 5000)};
  auto [tx1, rx1] = base::async::channel<UdpOut>(4);
  auto [tx2, rx2] = base::async::channel<UdpOut>(4);
  TunnelTable t;
  const uint64_t first = t.insert(TunnelSender(key, tx1));
  // Same key twice: the ids differ but the size stays 1, so the second insert replaced the first
  // instead of adding beside it.
  const uint64_t second = t.insert(TunnelSender(key, tx2));
  EXPECT_NE(first, second);
  EXPECT_EQ(t.size(), 1u);

  // Later sends go to the tunnel recorded last.
  auto sent = rt.run([&]() { return p2p_send(t, key, bytes(1)); });
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_FALSE(rx1.try_receive());
  auto got = rx2.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload.as_slice()[0], 1);

  // The replaced tunnel's close leaves the newer entry alone.
  EXPECT_FALSE(t.remove(key, first));
  EXPECT_TRUE(t.get(key));
  EXPECT_TRUE(t.remove(key, second));
  // With the only entry gone, the key is unknown and the send fails instead of queueing.
  auto gone = rt.run([&]() { return p2p_send(t, key, bytes(2)); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "tunnel not found for udp://192.0.2.1:5000");
}

TEST(P2pTunnelTable, ClosedConnectionsReportTheirKind) {
  corvane_test::Runtime rt{1};
  const RouteKey tcp{ConnectProtocol::TCP, sa("0.0.0.0", 4000), sa("192.0.2.1", 5000)};
  const RouteKey udp{ConnectProtocol::UDP, sa("0.0.0.0", 4000), sa("192.0.2.1", 5001)};
  TunnelTable t;
  {
    // The receiving end dies with each block, so the table keeps an entry with nothing reading it.
    auto [tx, rx] = base::async::channel<corvane::endpoint::TcpOut>(4);
    t.insert(TunnelSender(tcp, tx));
  }
  {
    auto [tx, rx] = base::async::channel<UdpOut>(4);
    t.insert(TunnelSender(udp, tx));
  }
  // The TCP key and the UDP key each fail with their own closed-transport text rather than "tunnel
  // not found".
  auto r = rt.run([&]() { return p2p_send(t, tcp, bytes(1)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TCP connection closed");
  r = rt.run([&]() { return p2p_send(t, udp, bytes(1)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "UDP socket dropped");
}

// The send without a wait: a queue with room takes the bytes, a full one
// leaves them with the caller, a gone one or an unknown key is an error.
TEST(P2pTunnelTable, TrySendTakesRoomLeavesFullReportsGone) {
  const RouteKey udp{ConnectProtocol::UDP, sa("0.0.0.0", 4000), sa("192.0.2.1", 5000)};
  const RouteKey tcp{ConnectProtocol::TCP, sa("0.0.0.0", 4000), sa("192.0.2.1", 5001)};
  const RouteKey unknown{ConnectProtocol::UDP, sa("0.0.0.0", 4000), sa("192.0.2.9", 5000)};
  // Capacity 1 on both queues, so the second try_send on each key finds it full.
  auto [utx, urx] = base::async::channel<UdpOut>(1);
  auto [ttx, trx] = base::async::channel<corvane::endpoint::TcpOut>(1);
  TunnelTable t;
  t.insert(TunnelSender(udp, utx));
  t.insert(TunnelSender(tcp, ttx));

  // try_send returns an outer value that is empty when the queue is full and the bytes stay with
  // the caller; otherwise it holds an inner result that is a success or an error.
  struct Row {
    RouteKey key;
    uint8_t value;
    enum { Taken, Kept, Failed } outcome;
    const char* error;
  };
  const Row rows[] = {
      {udp, 1, Row::Taken, ""},
      {udp, 2, Row::Kept, ""},  // capacity 1: full now
      {tcp, 3, Row::Taken, ""},
      {tcp, 4, Row::Kept, ""},
      {unknown, 5, Row::Failed, "tunnel not found for udp://192.0.2.9:5000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    auto b = bytes(row.value);
    // b is passed by reference, so on a full queue the caller can check that its byte is still
    // there.
    auto r = t.try_send(row.key, b);
    if (row.outcome == Row::Kept) {
      EXPECT_FALSE(r);
      ASSERT_EQ(b.len(), 1u);
      EXPECT_EQ(b.as_slice()[0], row.value);
      continue;
    }
    ASSERT_TRUE(r);
    if (row.outcome == Row::Failed) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().text(), row.error);
    } else {
      EXPECT_TRUE(*r) << r->error().text();
    }
  }
  // Each queue took only its first byte, and the UDP item is addressed to the route's peer.
  auto u = urx.try_receive();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->payload.as_slice()[0], 1);
  EXPECT_EQ(u->dest, udp.peer_addr);
  auto c = trx.try_receive();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload.as_slice()[0], 3);

  // Once the receiving ends are gone the queues report their kind.
  urx.close();
  trx.close();
  for (const auto& [key, text] :
       {std::pair{udp, "UDP socket dropped"}, std::pair{tcp, "TCP connection closed"}}) {
    auto b = bytes(9);
    auto r = t.try_send(key, b);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text(), text);
  }
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p
