// Per-peer byte counters: sent and delivered bytes add up per peer, and a
// snapshot lists every peer with both counts.
#include "qel_core/core/traffic_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace qel_core::core {
namespace {

using base::Ipv4;

TEST(TrafficStats, CountsPerPeerAndSnapshotsEveryPeer) {
  TrafficStats stats;
  const Ipv4 a(10, 26, 0, 2), b(10, 26, 0, 3);
  EXPECT_FALSE(stats.get(a));
  EXPECT_TRUE(stats.snapshot().empty());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        stats.add(a, 10);
        stats.add_rx(b, 3);
      }
    });
  }
  for (auto& t : ts) t.join();
  stats.add_rx(a, 1);
  auto snap = stats.snapshot();
  std::sort(snap.begin(), snap.end(), [](auto& x, auto& y) { return x.first < y.first; });
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].first, a);
  EXPECT_EQ(snap[0].second.tx_bytes, 40000u);
  EXPECT_EQ(snap[0].second.rx_bytes, 1u);
  EXPECT_EQ(snap[1].first, b);
  EXPECT_EQ(snap[1].second.tx_bytes, 0u);
  EXPECT_EQ(snap[1].second.rx_bytes, 12000u);
  EXPECT_EQ(stats.get(b)->rx_bytes, 12000u);
}

}  // namespace
}  // namespace qel_core::core
