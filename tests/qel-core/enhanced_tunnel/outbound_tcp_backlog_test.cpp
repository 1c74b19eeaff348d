// A device batch to a peer behind a TCP tunnel whose queue is full: what
// cannot be queued waits, and nothing of a later batch overtakes it.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "qel-core/forwarding/fakes.h"
#include "qel-core/forwarding/ip_test_packets.h"
#include "qel_core/core/core_context.h"
#include "qel_core/enhanced_tunnel/outbound/enhanced_outbound.h"
#include "support/eventually.h"

namespace qel_core::enhanced_tunnel::outbound {
namespace {

using base::Ipv4;
using corvane::endpoint::ConnectProtocol;

// A peer reached over one TCP tunnel with a small queue, which the test
// empties by hand.
class TcpPeer final : public testing::FakeP2p {
 public:
  explicit TcpPeer(corvane::endpoint::TunnelSender tunnel) : tunnel_(std::move(tunnel)) {}
  std::optional<corvane::endpoint::TunnelSender> tunnel_sender(
      const corvane::endpoint::RouteKey&) const override {
    return tunnel_;
  }
  boost::asio::awaitable<base::Result<void>> p2p_send(corvane::endpoint::RouteKey,
                                                      base::TransmissionBuffer packet) override {
    auto op = tunnel_.send(std::move(packet));
    co_return co_await std::move(op);
  }

 private:
  corvane::endpoint::TunnelSender tunnel_;
};

TEST(OutboundTcpBacklog, LaterBatchesWaitBehindPacketsTheFullQueueLeft) {
  const Ipv4 own(10, 26, 0, 2), peer(10, 26, 0, 3);
  auto route = testing::route(7000);
  route.key.protocol = ConnectProtocol::TCP;
  auto [tx, rx] = base::async::channel<corvane::endpoint::TcpOut>(2);
  auto p2p = std::make_shared<TcpPeer>(corvane::endpoint::TunnelSender(route.key, tx));
  p2p->direct[peer] = route;

  auto settings = std::make_shared<core::RuntimeSettingsHandle>(core::RuntimeSettings{});
  auto sender = std::make_shared<tunnel_core::outbound::OutboundSender>();
  sender->p2p = p2p;
  sender->settings = settings;
  sender->counter = std::make_shared<crypto::SequenceCounter>(100);
  auto ctx = testing::outbound_context(sender);
  auto net = core::new_shared_virtual_net_slot();
  net->set(protocol::VirtualNetInfo::make(own, 24, Ipv4(10, 26, 0, 1)));

  // The waiting task runs only when the test lets the executor run.
  boost::asio::io_context io;
  auto handler = make_enhanced_outbound(net, ctx);
  auto flow = handler->make_batch(io.get_executor());
  ASSERT_TRUE(flow);

  constexpr size_t kPerBatch = 8;
  uint8_t next = 0;
  auto batch = [&] {
    std::vector<base::TransmissionBuffer> packets;
    for (size_t i = 0; i < kPerBatch; ++i, ++next) {
      packets.push_back(testing::device_buffer(
          testing::make_ipv4({own, peer, 17}, std::vector<uint8_t>(8, next))));
    }
    flow->process(packets);
  };
  std::vector<uint8_t> order;
  auto take = [&] {
    while (auto b = rx.try_receive()) order.push_back(b->payload.as_slice().back());
  };

  batch();  // two queued, six left waiting
  take();   // the queue has room again before the waiting ones ran
  batch();  // must not take that room
  batch();

  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // Each packet counts once it is queued: the last count follows the
  // last packet's arrival.
  const auto counted = [&] {
    const auto t = ctx.traffic->get(peer);
    return t ? t->tx_bytes : 0;
  };
  const bool all = support::eventually([&] {
    take();
    return order.size() >= 3 * kPerBatch && counted() >= 3 * kPerBatch * 28;
  });
  work.reset();
  io.stop();
  runner.join();
  ASSERT_TRUE(all) << order.size();
  std::vector<uint8_t> expected(3 * kPerBatch);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = uint8_t(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(counted(), 3 * kPerBatch * 28);
}

}  // namespace
}  // namespace qel_core::enhanced_tunnel::outbound
