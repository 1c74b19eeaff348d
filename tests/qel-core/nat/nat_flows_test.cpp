// The NAT's flows over real sockets: a second stack plays the peer and
// sends into the NAT's stack (packets pumped both ways), the NAT re-opens
// each flow from this host to services on loopback.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "netstack/stack.h"
#include "qel_core/nat/internal_nat.h"
#include "qel_core/nat/tcp_nat.h"
#include "qel_core/nat/udp_nat.h"
#include "support/eventually.h"
#include "support/io_runner.h"

namespace qel_core::nat {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// Acts as the wire between two stacks. It moves each packet from one stack's output to the other's
// input, and stops when the output ends or the input refuses a packet.
awaitable<void> pump(netstack::StackOutput from, netstack::StackInput to) {
  for (;;) {
    auto p = co_await from.recv();
    if (!p) co_return;
    if (!co_await to.send(std::move(*p))) co_return;
  }
}

base::SocketAddr sa(const char* a, uint16_t port) {
  return base::SocketAddr(asio::ip::make_address(a), port);
}

class NatFlows : public ::testing::Test {
 protected:
  // The limits of 3 UDP flows and 2 TCP connections are low so the UDP test can reach them. The
  // test is skipped when the NAT can't be created. Two pumps link the stacks in both directions,
  // and the TCP and UDP tasks serve the NAT's stack. Each flow they start is spawned detached on
  // the same executor, and the spawner accepts every task by returning true.
  void SetUp() override {
    InternalNat::Options o;
    o.limits.udp_flows = 3;
    o.limits.tcp_connections = 2;
    auto made = InternalNat::create(io_.io().get_executor(), o);
    if (!made) GTEST_SKIP() << "no raw ICMP socket (needs CAP_NET_RAW): " << made.error().full();
    nat_ = *made;
    peer_ = *netstack::Stack::create(io_.io().get_executor(), {});
    auto ex = io_.io().get_executor();
    asio::co_spawn(ex, pump(peer_->output(), nat_->stack()->input()), asio::detached);
    asio::co_spawn(ex, pump(nat_->stack()->output(), peer_->input()), asio::detached);
    Spawn spawn = [ex](awaitable<void> t) {
      asio::co_spawn(ex, std::move(t), asio::detached);
      return true;
    };
    asio::co_spawn(ex, tcp_nat_accept_task(*nat_->stack()->listen_tcp(), nat_, spawn),
                   asio::detached);
    asio::co_spawn(ex, udp_nat_task(*nat_->stack()->open_udp(), nat_, spawn), asio::detached);
  }
  // nat_ is null when SetUp skipped. The NAT is closed on the IO runner before the peer stack is
  // closed.
  void TearDown() override {
    if (!nat_) return;
    io_.run([&] { return nat_->close(); });
    peer_->close();
  }

  test_support::IoRunner io_{2};
  std::shared_ptr<InternalNat> nat_;
  std::shared_ptr<netstack::Stack> peer_;
};

// An echo service on loopback that answers each connection with what it
// read, after the client's end of stream.
awaitable<void> echo_once(tcp::acceptor& acc) {
  // Reads until the client's end of stream. redirect_error keeps the error that ends the read from
  // throwing, so the echo is still written back.
  auto s = co_await acc.async_accept(asio::use_awaitable);
  std::string got;
  boost::system::error_code ec;
  co_await asio::async_read(s, asio::dynamic_buffer(got),
                            asio::redirect_error(asio::use_awaitable, ec));
  co_await asio::async_write(s, asio::buffer(got), asio::use_awaitable);
}

awaitable<std::string> peer_round(netstack::Stack& peer, uint16_t port, std::string request) {
  auto c = co_await peer.connect_tcp(sa("10.26.0.3", 40000), sa("127.0.0.1", port));
  EXPECT_TRUE(c);
  if (!c) co_return "";
  auto w = co_await c->write_all(
      std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  EXPECT_TRUE(w);
  EXPECT_TRUE(c->shutdown_write());
  std::string back;
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto n = co_await c->read(buf);
    if (!n || *n == 0) break;
    back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return back;
}

TEST_F(NatFlows, TcpIsReopenedFromThisHostAndSplicedWithHalfClose) {
  tcp::acceptor acc(io_.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io_.io(), echo_once(acc), asio::detached);
  // 4 MiB with byte i*31 (mod 256), so lost or reordered segments change the content and not only
  // the size.
  std::string request(4 << 20, 'x');
  for (size_t i = 0; i < request.size(); ++i) request[i] = char(i * 31);
  const auto back =
      io_.run([&] { return peer_round(*peer_, acc.local_endpoint().port(), request); });
  EXPECT_EQ(back.size(), request.size());
  EXPECT_TRUE(back == request);
  // Once both ends have closed, the NAT must release every host socket; eventually polls because
  // the release is asynchronous.
  EXPECT_TRUE(support::eventually([&] { return nat_->host_sockets().size() == 0; }));
}

// Sends one datagram and waits for one reply. The reply's addresses must be the request's
// reversed.
awaitable<std::optional<std::string>> udp_round(netstack::UdpEndpoint& ep, udp::endpoint from,
                                                udp::endpoint to, std::string payload) {
  auto s = co_await ep.send_from_to(
      std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), from, to);
  EXPECT_TRUE(s);
  std::vector<uint8_t> buf(65536);
  auto r = co_await ep.recv(buf);
  if (!r) co_return std::nullopt;
  EXPECT_EQ(r->src, to);
  EXPECT_EQ(r->dst, from);
  co_return std::string(reinterpret_cast<const char*>(buf.data()), r->length);
}

// The blocking echo thread answers exactly 4 datagrams, one per round below; join would hang if
// any round's datagram never reached it.
TEST_F(NatFlows, UdpFlowsPerSourcePortSurviveARefusedDatagram) {
  udp::socket echo(io_.io(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread server([&] {
    std::array<char, 65536> buf;
    for (int i = 0; i < 4; ++i) {
      udp::endpoint from;
      const size_t n = echo.receive_from(asio::buffer(buf), from);
      echo.send_to(asio::buffer(buf.data(), n), from);
    }
  });
  auto ep = *peer_->open_udp();
  const auto to = echo.local_endpoint();
  // A closed port first: its refusal must not end anything.
  udp::socket closed(io_.io(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The socket is closed right after binding, so datagrams to this port are refused. The 3000
  // bytes from source port 5000 still open a flow.
  const auto nowhere = closed.local_endpoint();
  closed.close();
  io_.run([&]() -> awaitable<void> {
    const std::string x(3000, 'x');
    co_await ep.send_from_to(std::span(reinterpret_cast<const uint8_t*>(x.data()), x.size()),
                             sa("10.26.0.3", 5000), nowhere);
  });
  // Each source port gets its own flow, and the second round on 5001 and 5002 reuses it. Together
  // with port 5000 that makes 3 flows, the limit.
  for (uint16_t port : {5001, 5002, 5001, 5002}) {
    const std::string payload(4000, char(port));
    auto got = io_.run([&] { return udp_round(ep, sa("10.26.0.3", port), to, payload); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, payload);
  }
  server.join();
  // Three flows (the refused one stays) took the limit: a fourth source is
  // dropped, counted.
  EXPECT_EQ(nat_->udp_flows()->size(), 3u);
  // A fifth source port, 5003, would be a fourth flow, over the limit of 3. The refusal counter is
  // polled because the NAT handles the datagram asynchronously.
  io_.run([&]() -> awaitable<void> {
    const std::string x(10, 'y');
    co_await ep.send_from_to(std::span(reinterpret_cast<const uint8_t*>(x.data()), x.size()),
                             sa("10.26.0.3", 5003), to);
  });
  EXPECT_TRUE(support::eventually([&] { return nat_->counters().udp_flows_refused.load() == 1; }));
}

}  // namespace
}  // namespace qel_core::nat
