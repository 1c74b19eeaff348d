// Many producers share one server connection through its send queue while
// the server pings: every packet arrives whole, in order per producer, on
// the one session, and the pings are answered in between. Threads that
// push whole batches get the same guarantees, and no wake-up of the
// connection task is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <span>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "server_node.h"

namespace qel_core::tunnel_core::server::testing {
namespace {

using qel_test::LinkKind;
using qel_test::RecordedFrame;
using qel_test::TestServer;

constexpr int kProducers = 8;
constexpr uint32_t kPackets = 1000;

size_t payload_size(uint32_t producer, uint32_t seq) {
  return 1 + (size_t(producer) * 7919 + size_t(seq) * 104729) % (16 * 1024);
}

uint8_t pattern(uint32_t producer, uint32_t seq, size_t i) {
  return uint8_t(producer * 31 + seq * 17 + i * 13);
}

base::TransmissionBuffer make_packet(uint32_t producer, uint32_t seq, base::Ipv4 src,
                                     base::Ipv4 gateway) {
  const size_t n = payload_size(producer, seq);
  auto buffer = new_server_packet(n);
  auto b = buffer.as_mut_slice();
  b[0] = 0x81;  // Turn
  b[1] = 0x1F;
  b[2] = 0x40;
  const uint32_t tag = (producer << 24) | seq;
  b[4] = uint8_t(tag >> 24);
  b[5] = uint8_t(tag >> 16);
  b[6] = uint8_t(tag >> 8);
  b[7] = uint8_t(tag);
  src.write_bytes(b.data() + 8);
  gateway.write_bytes(b.data() + 12);
  for (size_t i = 0; i < n; ++i) b[16 + i] = pattern(producer, seq, i);
  return buffer;
}

boost::asio::awaitable<base::Result<void>> produce(ServerSendQueue queue, uint32_t producer,
                                                   base::Ipv4 src, base::Ipv4 gateway) {
  for (uint32_t seq = 0; seq < kPackets; ++seq) {
    auto packet = make_packet(producer, seq, src, gateway);
    auto r = co_await queue.enqueue(std::move(packet), std::chrono::seconds(30));
    if (!r) co_return r;
  }
  co_return base::Result<void>{};
}

class SendOverLinks : public ::testing::TestWithParam<LinkKind> {};

TEST_P(SendOverLinks, ProducersShareOneConnection) {
  test_support::IoRunner runner(4);
  TestServer server;
  NodeOptions o;
  o.servers = {&server};
  o.link = GetParam();
  // Silence is not under test: a server slowed by a loaded machine must not
  // read as a dead link, whose frames in flight would then be lost.
  o.timings.silence_limit = 2h;
  ServerNode node(runner, o);
  node.start();
  auto outcome = node.wait_outcome();
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->kind, core::RegistrationStatus::Kind::Registered) << outcome->text;
  ASSERT_TRUE(node.wait_online(0));
  const auto net = *node.net();
  const auto gateway = *net.gateway;
  const size_t sessions_before = server.links(net.ip);

  std::atomic<bool> done{false};
  std::atomic<int> pings{0};
  std::thread pinger([&] {
    while (!done) {
      if (server.ping_node(net.ip, 1234567)) ++pings;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::future<base::Result<void>>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(boost::asio::co_spawn(runner.io(),
                                              produce(node.queue(0), uint32_t(p), net.ip, gateway),
                                              boost::asio::use_future));
  }
  for (auto& f : producers) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().full();
  }
  const auto is_ours = [](const RecordedFrame& f) { return f.type == 1 && f.flags == 0x40; };
  const size_t total = size_t(kProducers) * kPackets;
  const bool all_arrived = ServerNode::eventually(
      [&] { return server.count_frames(is_ours) >= total; }, std::chrono::seconds(60));
  done = true;
  pinger.join();
  ASSERT_TRUE(all_arrived) << server.count_frames(is_ours);

  std::vector<uint32_t> next(kProducers, 0);
  std::set<uint64_t> sessions;
  for (const auto& f : server.frames()) {
    if (!is_ours(f)) continue;
    sessions.insert(f.session);
    const uint32_t tag = (uint32_t(f.bytes[4]) << 24) | (uint32_t(f.bytes[5]) << 16) |
                         (uint32_t(f.bytes[6]) << 8) | f.bytes[7];
    const uint32_t producer = tag >> 24;
    const uint32_t seq = tag & 0xFFFFFF;
    ASSERT_LT(producer, uint32_t(kProducers));
    ASSERT_EQ(seq, next[producer]) << "producer " << producer;
    ++next[producer];
    const auto payload = f.payload();
    ASSERT_EQ(payload.size(), payload_size(producer, seq));
    for (size_t i = 0; i < payload.size(); ++i) {
      ASSERT_EQ(payload[i], pattern(producer, seq, i)) << "producer " << producer << " seq " << seq;
    }
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPackets);
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(server.links(net.ip), sessions_before);
  EXPECT_EQ(server.rejected_sessions(), 0u);
  // The pings were answered on the same connection (Pong, TTL 0x22).
  EXPECT_GT(pings.load(), 0);
  EXPECT_TRUE(ServerNode::eventually([&] {
    return server.count_frames(
               [](const RecordedFrame& f) { return f.type == 6 && f.ttl == 0x22; }) > 0;
  }));
  EXPECT_TRUE(node.online(0));
}

// Device-side producers are plain threads that push whole read batches
// without waiting, in bursts with pauses, so the connection task keeps
// parking and being woken. The task's only clock-driven wake-ups are set an
// hour away: a lost wake-up leaves frames in the queue for good, and the
// check below never completes.
constexpr int kBatchProducers = 8;
constexpr uint32_t kBatchPackets = 3000;

base::TransmissionBuffer tagged_packet(uint32_t producer, uint32_t seq, base::Ipv4 src,
                                       base::Ipv4 gateway) {
  const size_t n = 1 + (size_t(producer) * 131 + size_t(seq) * 7) % 1400;
  auto buffer = new_server_packet(n);
  auto b = buffer.as_mut_slice();
  b[0] = 0x81;  // Turn
  b[1] = 0x1F;
  b[2] = 0x40;
  const uint32_t tag = (producer << 24) | seq;
  b[4] = uint8_t(tag >> 24);
  b[5] = uint8_t(tag >> 16);
  b[6] = uint8_t(tag >> 8);
  b[7] = uint8_t(tag);
  src.write_bytes(b.data() + 8);
  gateway.write_bytes(b.data() + 12);
  // Not an IPv4 packet: the server answers nothing, so no frame from it
  // wakes the task.
  std::fill(b.begin() + 16, b.end(), uint8_t(0));
  return buffer;
}

void push_bursts(const ServerSendQueue& queue, uint32_t producer, base::Ipv4 src,
                 base::Ipv4 gateway) {
  std::minstd_rand rng(producer + 1);
  std::vector<base::TransmissionBuffer> burst;
  uint32_t seq = 0;
  while (seq < kBatchPackets) {
    const uint32_t n = std::min<uint32_t>(1 + rng() % 48, kBatchPackets - seq);
    burst.clear();
    for (uint32_t i = 0; i < n; ++i)
      burst.push_back(tagged_packet(producer, seq + i, src, gateway));
    std::span<base::TransmissionBuffer> rest(burst);
    while (!rest.empty()) {
      // Single pushes too: both roads share the one queue.
      const size_t taken = rest.size() == 1 || rng() % 4 == 0
                               ? size_t(queue.try_enqueue(rest.front(), 30s))
                               : queue.try_enqueue_batch(rest, 30s);
      rest = rest.subspan(taken);
      if (!rest.empty()) std::this_thread::yield();  // full: the task drains it
    }
    seq += n;
    // A pause now and then lets the task find the queue empty and park.
    if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
  }
}

TEST_P(SendOverLinks, BatchPushesArriveExactlyOnceInOrder) {
  test_support::IoRunner runner(4);
  TestServer server;
  NodeOptions o;
  o.servers = {&server};
  o.link = GetParam();
  o.timings.heartbeat = 1h;
  o.timings.sync_period = 1h;
  o.timings.silence_limit = 2h;
  ServerNode node(runner, o);
  node.start();
  auto outcome = node.wait_outcome();
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->kind, core::RegistrationStatus::Kind::Registered) << outcome->text;
  ASSERT_TRUE(node.wait_online(0));
  const auto net = *node.net();
  const auto gateway = *net.gateway;
  const auto queue = node.queue(0);

  std::vector<std::thread> producers;
  for (int p = 0; p < kBatchProducers; ++p) {
    producers.emplace_back(push_bursts, std::cref(queue), uint32_t(p), net.ip, gateway);
  }
  for (auto& t : producers) t.join();
  const auto is_ours = [](const RecordedFrame& f) { return f.type == 1 && f.flags == 0x40; };
  const size_t total = size_t(kBatchProducers) * kBatchPackets;
  ASSERT_TRUE(ServerNode::eventually([&] { return server.count_frames(is_ours) >= total; },
                                     std::chrono::seconds(60)))
      << server.count_frames(is_ours) << " of " << total;

  std::vector<uint32_t> next(kBatchProducers, 0);
  for (const auto& f : server.frames()) {
    if (!is_ours(f)) continue;
    const uint32_t tag = (uint32_t(f.bytes[4]) << 24) | (uint32_t(f.bytes[5]) << 16) |
                         (uint32_t(f.bytes[6]) << 8) | f.bytes[7];
    const uint32_t producer = tag >> 24;
    ASSERT_LT(producer, uint32_t(kBatchProducers));
    ASSERT_EQ(tag & 0xFFFFFF, next[producer]) << "producer " << producer;  // once, in order
    ++next[producer];
  }
  for (int p = 0; p < kBatchProducers; ++p) EXPECT_EQ(next[p], kBatchPackets) << p;
  EXPECT_EQ(server.count_frames(is_ours), total);
  EXPECT_EQ(server.rejected_sessions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(ServerSendConcurrency, SendOverLinks,
                         ::testing::Values(LinkKind::TlsTcp, LinkKind::Wss), [](const auto& info) {
                           return info.param == LinkKind::TlsTcp ? std::string("Tls")
                                                                 : std::string("Wss");
                         });

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
