// A stop with the internal NAT's flows open: every host socket the NAT
// opened is closed by the time the shutdown returns.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core_env.h"
#include "qel-core/forwarding/ip_test_packets.h"
#include "qel_core/core/core_handle.h"
#include "qel_core/core_wiring.h"
#include "qel_core/nat/internal_nat.h"
#include "qel_core/nat/udp_nat.h"

namespace {

namespace asio = boost::asio;
using asio::any_io_executor;
using asio::awaitable;
using base::Ipv4;
using core_env::fd_count;
using qel_core::context::DeviceMode;
using qel_core::core::CoreHandle;

// Builds an IPv4 UDP datagram (protocol 17) with an 8-byte header and 16 payload bytes of 0x42.
// The ports and the length are written big-endian, and the checksum is zeroed before
// seal_transport.
std::vector<uint8_t> datagram(Ipv4 src, uint16_t sport, Ipv4 dst, uint16_t dport) {
  std::vector<uint8_t> seg(8 + 16, 0x42);
  seg[0] = uint8_t(sport >> 8);
  seg[1] = uint8_t(sport);
  seg[2] = uint8_t(dport >> 8);
  seg[3] = uint8_t(dport);
  seg[4] = 0;
  // The length covers both header and payload: 24.
  seg[5] = uint8_t(seg.size());
  seg[6] = seg[7] = 0;
  auto p = qel_core::testing::make_ipv4({src, dst, 17, sport}, seg);
  qel_core::testing::seal_transport(p, 6, true);
  return p;
}

// Waits 5 ms so that the NAT's tasks can run between checks.
awaitable<void> pause(any_io_executor ex) {
  asio::steady_timer t(ex, std::chrono::milliseconds(5));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(CoreStartCycles, StopWithHundredNatFlowsOpenLeavesNoDescriptor) {
  QEL_REQUIRE_NETNS();
  core_env::in_namespace("qel-natcyc", [&](any_io_executor ex) -> awaitable<void> {
    co_await core_env::warm_up(ex);
    const int before = fd_count();
    // Three start-and-stop rounds, each measured against the descriptor count taken once before
    // the first round.
    for (int round = 0; round < 3; ++round) {
      auto config = core_env::small_config(DeviceMode::No);
      // Loopback is this node's "LAN": the flows go to a closed port there.
      config.output = {*base::Ipv4Net::parse("127.0.0.0/8")};
      auto services = qel_core::wired_core_services();
      services.device = nullptr;
      auto started_op = core_env::start(ex, config, std::move(services));
      auto started = co_await std::move(started_op);
      EXPECT_TRUE(started.handle) << started.handle.error().full();
      if (!started.handle) co_return;
      auto handle = std::move(*started.handle);
      // A second reference to the NAT, held only while flows are sent and counted.
      auto nat = handle->internal_nat;
      const auto net = qel_core::protocol::VirtualNetInfo::make(Ipv4(10, 26, 0, 2), 24);
      for (uint16_t i = 0; i < 100; ++i) {
        // Source ports 5000 to 5099 from one virtual host give 100 separate flows to port 9.
        auto ip = datagram(Ipv4(10, 26, 0, 3), uint16_t(5000 + i), Ipv4(127, 0, 0, 1), 9);
        auto op = nat->send(qel_core::testing::device_buffer(ip), net);
        auto sent = co_await std::move(op);
        EXPECT_TRUE(sent);
      }
      // Flows appear asynchronously, so the test waits up to 2000 pauses, about 10 s, for all 100.
      for (int i = 0; i < 2000 && nat->udp_flows()->size() < 100; ++i) co_await pause(ex);
      EXPECT_EQ(nat->udp_flows()->size(), 100u) << "round " << round;
      EXPECT_GE(fd_count(), before + 100);
      // The test's NAT reference is dropped first, so the shutdown can release the NAT and its
      // sockets.
      nat.reset();
      auto stop = CoreHandle::shutdown(std::move(handle));
      co_await std::move(stop);
      EXPECT_EQ(fd_count(), before) << "round " << round;
    }
  });
}

}  // namespace
