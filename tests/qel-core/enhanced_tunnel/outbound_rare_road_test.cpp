// The rare roads of a device worker (broadcasts here) while the servers
// take nothing: one bounded queue drained in read order by the worker's
// task; a flood beyond it is dropped and counted, memory stays flat, and
// cancelling the task ends it at once although a send is still waiting.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "qel-core/forwarding/fakes.h"
#include "qel-core/forwarding/ip_test_packets.h"
#include "qel_core/core/core_context.h"
#include "qel_core/enhanced_tunnel/outbound/enhanced_outbound.h"
#include "qel_core/enhanced_tunnel/outbound/flow.h"
#include "support/eventually.h"
#include "support/sanitized.h"

namespace qel_core::enhanced_tunnel::outbound {
namespace {

namespace asio = boost::asio;
using base::Ipv4;

// Resident bytes of this process.
size_t resident_bytes() {
  size_t pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

TEST(OutboundRareRoad, AFloodWhileTheServersTakeNothingIsBoundedAndStopsAtOnce) {
  const Ipv4 own(10, 26, 0, 2), peer(10, 26, 0, 3);
  auto servers = std::make_shared<testing::FakeServers>();
  tunnel_core::outbound::ServerView view;
  view.id = 1;
  view.online = true;
  view.rtt_ms = 10;
  view.has_queue = true;
  view.clients = {{peer, 0, true}, {own, 0, true}};
  servers->views = {view};
  servers->held_jobs = {1};  // its queue never has room
  auto settings = std::make_shared<core::RuntimeSettingsHandle>(core::RuntimeSettings{});
  auto sender = std::make_shared<tunnel_core::outbound::OutboundSender>();
  sender->servers = servers;
  sender->settings = settings;
  sender->counter = crypto::SequenceCounter::random();
  auto ctx = testing::outbound_context(sender);
  auto net = core::new_shared_virtual_net_slot();
  net->set(protocol::VirtualNetInfo::make(own, 24, Ipv4(10, 26, 0, 1)));

  asio::io_context io;
  auto handler = make_enhanced_outbound(net, ctx);
  auto stage = handler->make_batch(io.get_executor());
  ASSERT_TRUE(stage);
  auto* flow = dynamic_cast<OutboundFlow*>(stage.get());
  ASSERT_TRUE(flow);
  auto task = stage->task();
  ASSERT_TRUE(task);
  EXPECT_FALSE(stage->task());  // taken once

  asio::cancellation_signal stop;
  std::atomic<bool> ended{false};
  asio::co_spawn(
      io, std::move(*task),
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  const auto mdns = testing::make_ipv4({own, Ipv4(224, 0, 0, 251), 17}, std::vector<uint8_t>(1200));
  auto batch = [&](size_t n) {
    std::vector<base::TransmissionBuffer> packets;
    for (size_t i = 0; i < n; ++i) packets.push_back(testing::device_buffer(mdns));
    stage->process(packets);
  };
  // The first broadcast reaches the server, whose queue holds it.
  batch(1);
  ASSERT_TRUE(support::eventually([&] { return servers->started_jobs.load() == 1; }));

  const size_t before = resident_bytes();
  constexpr size_t kBatches = 2000;  // 128,000 packets of 1,228 bytes
  for (size_t i = 0; i < kBatches; ++i) batch(tun::kReadBatch);
  const size_t flood = kBatches * tun::kReadBatch;
  EXPECT_EQ(flow->rare_dropped(), flood - OutboundFlow::kRareQueue);
  EXPECT_EQ(servers->started_jobs.load(), 1u);
  if (!support::kSanitized) {
    // The queue's packets and little else; a task per packet would hold
    // every one of them (over 250 MB).
    EXPECT_LT(resident_bytes(), before + (32u << 20));
  }

  // The stop does not wait for the server: the held send is abandoned.
  asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(support::eventually([&] { return ended.load(); }));
  work.reset();
  io.stop();
  runner.join();
  servers->release_held.notify_all();
}

}  // namespace
}  // namespace qel_core::enhanced_tunnel::outbound
