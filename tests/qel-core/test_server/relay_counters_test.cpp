// The test server's relay counters: per (source, destination, type), exact
// under concurrent writers, readable while they count, bounded in size.
#include "support/test_server/relay_counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qel_test {
namespace {

using base::Ipv4;

TEST(RelayCounters, CountsEachTripleApart) {
  RelayCounters c;
  const Ipv4 a(10, 26, 0, 2), b(10, 26, 0, 3);
  struct Row {
    Ipv4 src, dst;
    uint8_t type;
    uint64_t bytes;
  };
  // Same pair, other type; swapped pair; same pair again.
  const Row rows[] = {{a, b, 1, 100}, {a, b, 5, 24}, {b, a, 1, 60}, {a, b, 1, 40}};
  for (const auto& r : rows) c.add(r.src, r.dst, r.type, r.bytes);
  EXPECT_EQ(c.get(a, b, 1), (RelayCount{a, b, 1, 2, 140}));
  EXPECT_EQ(c.get(a, b, 5), (RelayCount{a, b, 5, 1, 24}));
  EXPECT_EQ(c.get(b, a, 1), (RelayCount{b, a, 1, 1, 60}));
  EXPECT_EQ(c.get(b, a, 5), (RelayCount{b, a, 5, 0, 0}));
  // Type 0 and the all-zero addresses are ordinary keys too.
  c.add(Ipv4(), Ipv4(), 0, 7);
  EXPECT_EQ(c.get(Ipv4(), Ipv4(), 0).packets, 1u);
  EXPECT_EQ(c.all().size(), 4u);
  EXPECT_EQ(c.overflow(), 0u);
}

TEST(RelayCounters, ConcurrentWritersLoseNothing) {
  RelayCounters c;
  constexpr int kThreads = 4, kPerThread = 20000, kPairs = 16;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&c] {
      for (int i = 0; i < kPerThread; ++i) {
        c.add(Ipv4(10, 0, 0, uint8_t(i % kPairs)), Ipv4(10, 0, 1, 1), 1, 10);
      }
    });
  }
  // A reader meanwhile never sees a half-made slot.
  for (int i = 0; i < 100; ++i) {
    for (const auto& r : c.all()) EXPECT_EQ(r.dst, Ipv4(10, 0, 1, 1));
  }
  for (auto& t : ts) t.join();
  uint64_t total = 0;
  for (int p = 0; p < kPairs; ++p) {
    const auto r = c.get(Ipv4(10, 0, 0, uint8_t(p)), Ipv4(10, 0, 1, 1), 1);
    EXPECT_EQ(r.packets, uint64_t(kThreads * kPerThread / kPairs));
    EXPECT_EQ(r.bytes, r.packets * 10);
    total += r.packets;
  }
  EXPECT_EQ(total, uint64_t(kThreads * kPerThread));
  EXPECT_EQ(c.all().size(), size_t(kPairs));
}

TEST(RelayCounters, AFullTableCountsNewTriplesAsOverflow) {
  auto c = std::make_unique<RelayCounters>();
  for (uint32_t i = 0; i < RelayCounters::kSlots; ++i) c->add(Ipv4(i), Ipv4(1), 1, 1);
  EXPECT_EQ(c->overflow(), 0u);
  c->add(Ipv4(0xFFFFFFF0), Ipv4(1), 1, 1);
  EXPECT_EQ(c->overflow(), 1u);
  EXPECT_EQ(c->get(Ipv4(0xFFFFFFF0), Ipv4(1), 1).packets, 0u);
  // Known triples still count.
  c->add(Ipv4(5), Ipv4(1), 1, 1);
  EXPECT_EQ(c->get(Ipv4(5), Ipv4(1), 1).packets, 2u);
  EXPECT_EQ(c->all().size(), RelayCounters::kSlots);
}

}  // namespace
}  // namespace qel_test
