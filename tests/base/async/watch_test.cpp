/*
 * Exercises the single-value channel made by watch<T>(init), which returns a sender and a
 * receiver. The sender publishes with send or send_if_changed. Receivers check has_changed, read
 * with borrow or borrow_and_update, and await changed(). changed() turns false once the sender is
 * gone and the last value has been seen. The tests drive coroutines through run_mt.
 */
#include "base/async/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/sleep.h"
#include "support/run_mt.h"

namespace {

namespace asio = boost::asio;
using asio::any_io_executor;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using base::async::watch;
using test_async::run_mt;

TEST(Watch, SendIfChangedPublishesOnlyOnChange) {
  auto [tx, rx] = watch<std::vector<int>>({});
  // Returns true because {1, 2} differs from the empty initial vector; the equal send just below
  // returns false and leaves the version unchanged.
  EXPECT_TRUE(tx.send_if_changed({1, 2}));
  const auto v = tx.version();
  EXPECT_FALSE(tx.send_if_changed({1, 2}));
  EXPECT_EQ(tx.version(), v);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(rx.has_changed());
  tx.send({1, 2});  // plain send always publishes
  EXPECT_TRUE(rx.has_changed());
}

// Receivers on several threads follow a stream of values; each sees them in
// increasing order and ends with the last one, then learns the sender left.
constexpr int kLast = 2000;

TEST(Watch, ReceiversSeeTheLatestValueAndTheClose) {
  constexpr int kReceivers = 4;
  std::atomic<int> finished{0};
  run_mt([&](any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = watch<int>(0);
    for (int i = 0; i < kReceivers; ++i) {
      asio::co_spawn(
          ex,
          [](base::async::WatchReceiver<int> rx, std::atomic<int>& finished) -> awaitable<void> {
            int last = rx.borrow_and_update();
            // A receiver may skip values when the sender outruns it, so the check is only that
            // each value read is larger than the last, not that every value arrives.
            while (co_await rx.changed()) {
              int v = rx.borrow_and_update();
              EXPECT_GT(v, last);
              last = v;
            }
            EXPECT_EQ(last, kLast);
            EXPECT_TRUE(rx.is_closed());
            ++finished;
          }(rx, finished),
          asio::detached);
    }
    // Each spawned coroutine copies rx into its own frame, and the rx in this scope counts too,
    // giving 4 + 1 = 5.
    EXPECT_EQ(tx.receiver_count(), size_t(kReceivers) + 1);
    for (int i = 1; i <= kLast; ++i) {
      tx.send(i);
      if (i % 100 == 0) co_await base::async::sleep(100us);
    }
    // The sender goes away here; the receivers drain the last value.
  });
  EXPECT_EQ(finished.load(), kReceivers);
}

TEST(Watch, CancelledOrTimedOutWaitKeepsTheChangeUnseen) {
  run_mt([](any_io_executor) -> awaitable<void> {
    auto [tx, rx] = watch<int>(0);
    // The 2 ms sleep wins (index 1) and the pending changed() is cancelled. Neither this wait nor
    // the timed-out one below may consume a change, because the later send must still be reported.
    auto r = co_await (rx.changed() || base::async::sleep(2ms));
    EXPECT_EQ(r.index(), 1u);
    auto t = co_await rx.changed_until(std::chrono::steady_clock::now() + 1ms);
    EXPECT_EQ(t, base::fail(base::ErrorKind::TimedOut, "no change in time"));
    tx.send(5);
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_FALSE(rx.has_changed());
  });
}

TEST(Watch, ChangedAfterSenderGoneIsFalseOnceSeen) {
  run_mt([](any_io_executor) -> awaitable<void> {
    auto [tx, rx] = watch<int>(0);
    tx.send(1);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(co_await rx.changed());  // the unseen 1 first
    EXPECT_FALSE(co_await rx.changed());
    // With the sender gone and every value seen, changed_until fails with Closed at once instead
    // of waiting out the hour-long deadline.
    auto r = co_await rx.changed_until(std::chrono::steady_clock::now() + 1h);
    EXPECT_EQ(r, base::fail(base::ErrorKind::Closed, "watch closed"));
    EXPECT_EQ(rx.borrow(), 1);
  });
}

}  // namespace
