#include <gtest/gtest.h>

#include "base/async/channel.h"
#include "corvane-core/runtime.h"
#include "qel_core/tunnel_core/p2p/outbound.h"

namespace qel_core::tunnel_core::p2p {
namespace {

using corvane::endpoint::ConnectProtocol;
using corvane::endpoint::UdpOut;

base::SocketAddr sa(const char* ip, uint16_t port) {
  return base::SocketAddr(boost::asio::ip::make_address(ip), port);
}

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
    auto [tx, rx] = base::async::channel<base::TransmissionBuffer>(4);
    t.insert(TunnelSender(tcp, tx));
  }
  {
    auto [tx, rx] = base::async::channel<UdpOut>(4);
    t.insert(TunnelSender(udp, tx));
  }
  auto r = rt.run([&]() { return p2p_send(t, tcp, bytes(1)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TCP connection closed");
  r = rt.run([&]() { return p2p_send(t, udp, bytes(1)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "UDP socket dropped");
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p
