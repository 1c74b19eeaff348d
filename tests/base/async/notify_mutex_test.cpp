/*
 * Tests the Notify, Mutex, OnceCell and sleep primitives by running coroutines through run_mt and
 * spawning detached tasks on its executor. Many checks race an operation against a short sleep
 * with the || operator. The resulting variant's index is 1 when the sleep finished first, which
 * shows the operation was still pending and was cancelled. Detached tasks reach shared state
 * through shared_ptr or through references to locals of the enclosing test. The test body yields
 * in a loop on atomic counters until every spawned task has reported in.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/mutex.h"
#include "base/async/notify.h"
#include "base/async/once_cell.h"
#include "base/async/sleep.h"
#include "support/run_mt.h"

namespace {

namespace asio = boost::asio;
using asio::any_io_executor;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test_async::run_mt;
using test_async::yield;

TEST(Notify, NotifyOneStoresOnePermit) {
  run_mt([](any_io_executor) -> awaitable<void> {
    base::async::Notify n;
    n.notify_one();
    n.notify_one();
    co_await n.wait();  // the stored permit
    // The wait races a 2ms sleep. Index 1 means the sleep won, so two notify_one calls made before
    // any wait leave a single permit, not two.
    auto r = co_await (n.wait() || base::async::sleep(2ms));
    EXPECT_EQ(r.index(), 1u);  // only one permit was kept
  });
}

// Waiters take a ticket, then wait: a notify_all between the two is not lost.
TEST(Notify, NotifyAllWakesEveryTicketHolder) {
  constexpr int kWaiters = 16;
  std::atomic<int> ready{0}, woken{0};
  run_mt([&](any_io_executor ex) -> awaitable<void> {
    auto n = std::make_shared<base::async::Notify>();
    for (int i = 0; i < kWaiters; ++i) {
      asio::co_spawn(
          ex,
          [](std::shared_ptr<base::async::Notify> n, std::atomic<int>& ready,
             std::atomic<int>& woken, int i) -> awaitable<void> {
            // The ticket is taken before ready is bumped. So when the main coroutine sees all 16
            // ready and calls notify_all, every waiter holds a ticket, including the odd-numbered
            // ones still sleeping.
            auto t = n->ticket();
            ++ready;
            if (i % 2) co_await base::async::sleep(1ms);  // some wait only after the notify
            co_await n->wait(t);
            ++woken;
          }(n, ready, woken, i),
          asio::detached);
    }
    while (ready.load() != kWaiters) co_await yield();
    // Runs only once every ticket exists. Waiters whose wait(t) starts after this call must still
    // return at once.
    n->notify_all();
    while (woken.load() != kWaiters) co_await yield();
    auto r = co_await (n->wait() || base::async::sleep(2ms));
    EXPECT_EQ(r.index(), 1u);  // notify_all stores nothing
  });
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(Mutex, HeldAcrossSuspensionsExcludesOtherTasks) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  int counter = 0;  // plain int: the mutex must be the only protection
  run_mt([&](any_io_executor ex) -> awaitable<void> {
    auto m = std::make_shared<base::async::Mutex>();
    std::atomic<int> done{0};
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(
          ex,
          [](std::shared_ptr<base::async::Mutex> m, int& counter,
             std::atomic<int>& done) -> awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
              auto g = co_await m->lock();
              // The read, the suspension and the write-back form one critical section. If another
              // task could take the lock during yield(), two tasks would read the same v and one
              // increment would be lost.
              int v = counter;
              co_await yield();
              counter = v + 1;
            }
            ++done;
          }(m, counter, done),
          asio::detached);
    }
    while (done.load() != kTasks) co_await yield();
  });
  // 8 tasks times 300 rounds gives 2400, reached only if no increment was lost.
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(Mutex, CancelledLockNeverHoldsTheMutex) {
  run_mt([](any_io_executor) -> awaitable<void> {
    base::async::Mutex m;
    auto g = co_await m.lock();
    EXPECT_FALSE(m.try_lock());
    // The losing lock is cancelled while the mutex is held. The checks below show it left no
    // ownership behind: once the guard unlocks, nobody holds the mutex and try_lock succeeds.
    auto r = co_await (m.lock() || base::async::sleep(2ms));
    EXPECT_EQ(r.index(), 1u);
    g.unlock();
    EXPECT_FALSE(m.is_locked());
    auto again = m.try_lock();
    EXPECT_TRUE(again);
  });
}

TEST(OnceCell, InitialiserRunsOnceForConcurrentCallers) {
  constexpr int kCallers = 16;
  std::atomic<int> runs{0}, done{0};
  run_mt([&](any_io_executor ex) -> awaitable<void> {
    auto cell = std::make_shared<base::async::OnceCell<int>>();
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          ex,
          [](std::shared_ptr<base::async::OnceCell<int>> cell, std::atomic<int>& runs,
             std::atomic<int>& done) -> awaitable<void> {
            // All 16 callers pass their own initialiser. The 1ms sleep keeps the first one
            // suspended so the others arrive while it runs, and runs must still end at 1.
            int v = co_await cell->get_or_init([&]() -> awaitable<int> {
              ++runs;
              co_await base::async::sleep(1ms);
              co_return 42;
            });
            EXPECT_EQ(v, 42);
            ++done;
          }(cell, runs, done),
          asio::detached);
    }
    // The main coroutine never initialises; it waits for the value stored through one of the
    // callers.
    EXPECT_EQ(co_await cell->wait(), 42);
    while (done.load() != kCallers) co_await yield();
    // set on an initialised cell is refused and leaves 42 in place.
    EXPECT_FALSE(cell->set(1));
    EXPECT_EQ(*cell->get(), 42);
  });
  EXPECT_EQ(runs.load(), 1);
}

TEST(OnceCell, FailedInitialiserLetsTheNextCallerTry) {
  run_mt([](any_io_executor ex) -> awaitable<void> {
    auto cell = std::make_shared<base::async::OnceCell<int>>();
    std::atomic<bool> second_done{false};
    std::atomic<bool> first_started{false};
    asio::co_spawn(
        ex,
        [](std::shared_ptr<base::async::OnceCell<int>> cell, std::atomic<bool>& d,
           std::atomic<bool>& started) -> awaitable<void> {
          // Arrives while the first initialiser runs (or after it failed, on a
          // slow machine): either way this caller's initialiser sets the value.
          while (!started.load()) co_await yield();
          // The test expects 7 here, so a failed initialiser must leave the cell empty for the
          // next caller.
          int v = co_await cell->get_or_init([]() -> awaitable<int> { co_return 7; });
          EXPECT_EQ(v, 7);
          d = true;
        }(cell, second_done, first_started),
        asio::detached);
    bool threw = false;
    try {
      co_await cell->get_or_init([&first_started]() -> awaitable<int> {
        first_started = true;
        co_await base::async::sleep(5ms);
        // The exception reaches this caller through get_or_init and is caught below.
        throw std::runtime_error("no");
      });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    // The cell ends up holding the second caller's 7.
    EXPECT_EQ(co_await cell->wait(), 7);
    while (!second_done.load()) co_await yield();
  });
}

TEST(Sleep, CancelledByTheOtherSideOfOr) {
  run_mt([](any_io_executor) -> awaitable<void> {
    // 24 * 365 * 290 hours is about 290 years, just inside the roughly 292-year span of signed
    // 64-bit nanoseconds. The 1ms side must still win.
    auto r = co_await (base::async::sleep(std::chrono::hours(24 * 365 * 290)) ||
                       base::async::sleep(1ms));
    EXPECT_EQ(r.index(), 1u);
    // A duration past the end of the clock sleeps until cancelled.
    auto r2 =
        co_await (base::async::sleep(std::chrono::nanoseconds::max()) || base::async::sleep(1ms));
    EXPECT_EQ(r2.index(), 1u);
  });
}

}  // namespace
