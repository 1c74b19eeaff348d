// The per-server send queue: bounded, non-waiting and waiting producers,
// stale items never written, closed once its task is gone; and the order in
// which relay offers a packet to the servers; the subnet routes learned
// from the servers' reports.
#include <gtest/gtest.h>

#include "qel_core/core/route_list.h"
#include "qel_core/tunnel_core/server/connection.h"
#include "qel_core/tunnel_core/server/outbound.h"
#include "support/io_runner.h"

namespace qel_core::tunnel_core::server {
namespace {

using namespace std::chrono_literals;
using base::Ipv4;

base::TransmissionBuffer packet(size_t n, uint8_t fill = 0) {
  auto b = new_server_packet(n);
  std::fill(b.as_mut_slice().begin(), b.as_mut_slice().end(), fill);
  return b;
}

TEST(ServerSendQueue, BoundedAndClosed) {
  test_support::IoRunner runner;
  auto [queue, receiver] = make_server_send_queue(4);
  for (int i = 0; i < 4; ++i) {
    auto p = packet(1);
    ASSERT_TRUE(queue.try_enqueue(p, 5s));
  }
  auto refused = packet(3);
  EXPECT_FALSE(queue.try_enqueue(refused, 5s));
  EXPECT_EQ(refused.len(), 16u + 3u);  // the packet stays with the caller
  // A waiting producer gives up after its lifetime.
  auto waited = runner.run([&]() { return queue.enqueue(packet(1), 50ms); });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().full(), "timeout");
  // The batch takes what is ready; the queue has room again.
  auto batch = receiver.take_ready_batch(base::SteadyClock::now());
  EXPECT_EQ(batch.size(), 4u);
  EXPECT_TRUE(runner.run([&]() { return queue.enqueue(packet(1), 5s); }));
  EXPECT_EQ(receiver.take_ready_batch(base::SteadyClock::now()).size(), 1u);
  // Items past their deadline are dropped, never handed out.
  auto stale = packet(2);
  ASSERT_TRUE(queue.try_enqueue(stale, 1ms));
  EXPECT_EQ(receiver.take_ready_batch(base::SteadyClock::now() + 10ms).size(), 0u);
  // The receiving end gone (task aborted): every enqueue fails at once.
  { auto gone = std::move(receiver); }
  auto closed = packet(1);
  EXPECT_FALSE(queue.try_enqueue(closed, 5s));
  auto r = runner.run([&]() { return queue.enqueue(packet(1), 5s); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "send queue closed");
}

TEST(ServerSendQueue, BatchesAreBounded) {
  auto [queue, receiver] = make_server_send_queue();
  for (int i = 0; i < 100; ++i) {
    auto p = packet(16 * 1024);
    ASSERT_TRUE(queue.try_enqueue(p, 5s));
  }
  size_t total = 0;
  while (true) {
    auto batch = receiver.take_ready_batch(base::SteadyClock::now());
    if (batch.empty()) break;
    size_t bytes = 0;
    for (auto& b : batch) bytes += b.len();
    EXPECT_LE(batch.size(), kSendBatchItems);
    EXPECT_TRUE(batch.size() == 1 || bytes <= kSendBatchBytes);
    total += batch.size();
  }
  EXPECT_EQ(total, 100u);
}

// A batch push takes what fits, in order: the taken packets are left
// empty, the rest stay with the caller for another queue.
TEST(ServerSendQueue, BatchPushTakesWhatFits) {
  struct Case {
    size_t capacity;
    size_t queued_before;
    size_t pushed;
    size_t taken;
  };
  const Case cases[] = {
      {8, 0, 5, 5},  // room for all
      {8, 0, 8, 8},  // exactly full
      {8, 3, 8, 5},  // part of it
      {4, 4, 3, 0},  // full already
      {4, 0, 0, 0},  // nothing to push
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " before " << c.queued_before
                                      << " pushed " << c.pushed);
    auto [queue, receiver] = make_server_send_queue(c.capacity);
    for (size_t i = 0; i < c.queued_before; ++i) {
      auto p = packet(1, 0xEE);
      ASSERT_TRUE(queue.try_enqueue(p, 5s));
    }
    std::vector<base::TransmissionBuffer> batch;
    for (size_t i = 0; i < c.pushed; ++i) batch.push_back(packet(1 + i, uint8_t(i)));
    EXPECT_EQ(queue.try_enqueue_batch(batch, 5s), c.taken);
    for (size_t i = 0; i < c.pushed; ++i) {
      EXPECT_EQ(batch[i].len(), i < c.taken ? 0u : 16u + 1u + i) << i;
    }
    auto out = receiver.take_ready_batch(base::SteadyClock::now());
    ASSERT_EQ(out.size(), c.queued_before + c.taken);
    for (size_t i = 0; i < c.taken; ++i) {
      const auto& b = out[c.queued_before + i];
      EXPECT_EQ(b.len(), 16u + 1u + i);
      EXPECT_EQ(b.as_slice()[16], uint8_t(i));
    }
  }
  // A closed queue takes nothing.
  auto [queue, receiver] = make_server_send_queue(4);
  receiver.close();
  std::vector<base::TransmissionBuffer> batch;
  batch.push_back(packet(1));
  EXPECT_EQ(queue.try_enqueue_batch(batch, 5s), 0u);
  EXPECT_EQ(batch[0].len(), 17u);
}

TEST(ServerSendQueue, RelayPrefersTheLowestRttAndFallsBackWhenFull) {
  auto status = std::make_shared<ServerStatusTable>(std::make_shared<ClientTypeList>());
  const Ipv4 dst(10, 0, 0, 5);
  ServerSet set;
  set.status = status;
  std::vector<ServerSendReceiver> receivers;
  for (uint32_t id : {0u, 1u, 2u, 3u}) {
    auto [q, r] = make_server_send_queue(1);
    set.ids.push_back(id);
    set.queues.emplace(id, std::move(q));
    receivers.push_back(std::move(r));
    status->set_online(id, true);
  }
  const Ipv4 own(10, 0, 0, 1);
  status->apply_client_push(0, 1, {{0, dst, true}}, true, own, 40);
  status->apply_client_push(1, 1, {{0, dst, true}}, true, own, 25);
  status->apply_client_push(2, 1, {{0, dst, true}}, true, own, std::nullopt);
  status->apply_client_push(3, 1, {{0, dst, false}}, true, own, 1);  // listed offline
  EXPECT_EQ(collect_server_routes(*status, set.ids, dst), (std::vector<uint32_t>{1, 0, 2}));
  // Each queue holds one item: 25 ms, then 40 ms, then the unmeasured one.
  for (size_t expected : {1u, 0u, 2u}) {
    ASSERT_TRUE(send_via_server_route(set, packet(4), dst));
    EXPECT_EQ(receivers[expected].take_ready_batch(base::SteadyClock::now()).size(), 0u + 1u)
        << expected;
    // Refill so the next packet must move on.
    auto filler = packet(1);
    ASSERT_TRUE(set.queue(uint32_t(expected))->try_enqueue(filler, 5s));
  }
  auto full = send_via_server_route(set, packet(4), dst);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().full(), "connect server task failed");
  auto nobody = send_via_server_route(set, packet(4), Ipv4(10, 0, 0, 6));
  EXPECT_EQ(nobody.error().full(), "not found ip route: 10.0.0.6");
}

// A run of relays fills the best server's queue first and moves on in rtt
// order with the rest, in order; what no queue takes stays with the caller.
TEST(ServerSendQueue, RelayRunFillsTheQueuesInRttOrder) {
  auto status = std::make_shared<ServerStatusTable>(std::make_shared<ClientTypeList>());
  const Ipv4 dst(10, 0, 0, 5);
  const Ipv4 own(10, 0, 0, 1);
  ServerSet set;
  set.status = status;
  std::vector<ServerSendReceiver> receivers;
  const std::pair<uint32_t, size_t> servers[] = {{0, 3}, {1, 2}};  // (rtt order, capacity)
  for (const auto& [id, capacity] : servers) {
    auto [q, r] = make_server_send_queue(capacity);
    set.ids.push_back(id);
    set.queues.emplace(id, std::move(q));
    receivers.push_back(std::move(r));
    status->set_online(id, true);
  }
  status->apply_client_push(0, 1, {{0, dst, true}}, true, own, 10);
  status->apply_client_push(1, 1, {{0, dst, true}}, true, own, 20);
  std::vector<base::TransmissionBuffer> run;
  for (uint8_t i = 0; i < 7; ++i) run.push_back(packet(4, i));
  auto sent = send_batch_via_server_route(set, run, dst);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 5u);
  EXPECT_EQ(run[5].len(), 20u);  // left with the caller
  EXPECT_EQ(run[6].len(), 20u);
  const auto now = base::SteadyClock::now();
  std::vector<uint8_t> first, second;
  for (auto& b : receivers[0].take_ready_batch(now)) first.push_back(b.as_slice().back());
  for (auto& b : receivers[1].take_ready_batch(now)) second.push_back(b.as_slice().back());
  EXPECT_EQ(first, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(second, (std::vector<uint8_t>{3, 4}));
  // Full everywhere, and nobody listing the node.
  receivers[0].close();
  receivers[1].close();
  auto full = send_batch_via_server_route(set, std::span(run).subspan(5), dst);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().full(), "connect server task failed");
  auto nobody = send_batch_via_server_route(set, std::span(run).subspan(5), Ipv4(10, 0, 0, 6));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().full(), "not found ip route: 10.0.0.6");
}

// The servers' subnet reports become one route per subnet: the lowest
// reporting node wins a subnet several report (written any way inside it),
// this node's own reports and offline servers are skipped, and a configured
// route keeps its subnet.
TEST(ServerSubnetRoutes, RebuildTakesTheLowestNodeAndSkipsOwnReports) {
  auto status = std::make_shared<ServerStatusTable>(std::make_shared<ClientTypeList>());
  const auto net = [](const char* text) { return *base::Ipv4Net::parse(text); };
  const Ipv4 own(10, 26, 0, 1), low(10, 26, 0, 5), high(10, 26, 0, 9), gone(10, 26, 0, 3);
  for (uint32_t id : {0u, 1u, 2u}) status->set_online(id, true);
  status->apply_subnet_sync(
      0, {1}, {{high, {net("192.168.1.0/24"), net("10.5.0.0/16")}}, {own, {net("172.16.0.0/12")}}});
  status->apply_subnet_sync(1, {2}, {{low, {net("192.168.1.7/24")}}, {high, {net("10.5.0.0/16")}}});
  status->set_online(2, false);
  status->apply_subnet_sync(2, {3}, {{gone, {net("10.5.0.0/16"), net("10.6.0.0/16")}}});

  core::RouteState routes;
  rebuild_server_subnet_routes(*status, routes, own);
  const core::Routes want{{low, net("192.168.1.0/24")}, {high, net("10.5.0.0/16")}};
  EXPECT_EQ(routes.learned(), want);

  // The own node's address changes: what it reported is somebody else's now.
  rebuild_server_subnet_routes(*status, routes, low);
  EXPECT_EQ(routes.learned(), (core::Routes{{own, net("172.16.0.0/12")},
                                            {high, net("10.5.0.0/16")},
                                            {high, net("192.168.1.0/24")}}));

  // A configured route over a learned subnet keeps it.
  rebuild_server_subnet_routes(*status, routes, own);
  routes.set_input_routes({{Ipv4(10, 26, 0, 20), net("10.5.0.0/16")}});
  std::vector<Ipv4> targets;
  for (const auto& r : routes.combined()) {
    if (r.net == net("10.5.0.0/16")) targets.push_back(r.target_ip);
  }
  EXPECT_EQ(targets, std::vector<Ipv4>{Ipv4(10, 26, 0, 20)});
}

}  // namespace
}  // namespace qel_core::tunnel_core::server
