/*
 * Tests Snapshot, which publishes shared_ptr<const T> values. load returns the current pointer and
 * store replaces it, while readers keep older values alive through the pointers they already hold.
 */
#include "base/async/snapshot.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using base::async::Snapshot;

TEST(Snapshot, HeldValuesStayWhileNewOnesArePublished) {
  Snapshot<std::vector<int>> s;
  // A default-constructed Snapshot loads a non-null, empty vector.
  EXPECT_TRUE(s.load()->empty());
  auto first = std::make_shared<const std::vector<int>>(std::vector<int>{1});
  std::weak_ptr<const std::vector<int>> weak = first;
  s.store(std::move(first));
  auto held = s.load();
  s.store(std::make_shared<const std::vector<int>>(std::vector<int>{2}));
  EXPECT_EQ(*held, std::vector<int>{1});
  EXPECT_EQ(*s.load(), std::vector<int>{2});
  held.reset();
  EXPECT_TRUE(weak.expired());  // released once nobody holds it
}

// Readers on several threads always see a whole value (its two fields agree).
TEST(Snapshot, ConcurrentReadersSeeWholeValues) {
  struct Pair {
    int a = 0, b = 0;
  };
  Snapshot<Pair> s;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!stop) {
        auto v = s.load();
        EXPECT_EQ(v->a, v->b);
        EXPECT_GE(v->a, last);
        last = v->a;
      }
    });
  }
  // Each store publishes a fresh Pair{i, i} with rising i, so readers can check that both fields
  // agree and that values never go backwards.
  for (int i = 1; i <= 20000; ++i) s.store(std::make_shared<const Pair>(Pair{i, i}));
  // The jthread destructors join the readers after this flag ends their loops.
  stop = true;
}

}  // namespace
