// What happens to waiters parked on base::async primitives when their
// io_context goes away: every suspended coroutine is destroyed with it (the
// leak checker of the asan preset watches this), including when destroying
// one of them closes a channel another one waits on.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/channel.h"
#include "base/async/mutex.h"
#include "base/async/notify.h"
#include "base/async/once_cell.h"
#include "base/async/oneshot.h"
#include "base/async/watch.h"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

using Witness = std::shared_ptr<int>;

// A task on `io` that waits for `m` and, once it has it, sets `w` to 1.
void spawn_locker(asio::io_context& io, std::shared_ptr<base::async::Mutex> m, Witness w) {
  asio::co_spawn(
      io,
      [](std::shared_ptr<base::async::Mutex> m, Witness w) -> awaitable<void> {
        auto g = co_await m->lock();
        *w = 1;
      }(std::move(m), std::move(w)),
      asio::detached);
}

TEST(ParkedWaiters, ShutdownDestroysEveryKind) {
  struct Case {
    const char* name;
    // Spawns on `io` coroutines that park, each holding `w`.
    std::function<void(asio::io_context&, Witness)> spawn;
  };
  auto [tx, rx] = base::async::channel<int>(1);
  ASSERT_EQ(tx.try_send(1), base::async::TrySend::Ok);  // full: a send parks
  auto [rtx, rrx] = base::async::channel<int>(1);       // empty: a receive parks
  auto mutex = std::make_shared<base::async::Mutex>();
  auto held = mutex->try_lock();
  auto notify = std::make_shared<base::async::Notify>();
  auto [otx, orx] = base::async::oneshot<int>();
  auto [wtx, wrx] = base::async::watch<int>(0);
  auto cell = std::make_shared<base::async::OnceCell<int>>();
  const Case cases[] = {
      {"channel send",
       [&](asio::io_context& io, Witness w) {
         asio::co_spawn(
             io,
             [](base::async::Sender<int> tx, Witness w) -> awaitable<void> {
               co_await tx.send(2);
               *w = 1;
             }(tx, w),
             asio::detached);
       }},
      {"channel receive and receive_for",
       [&](asio::io_context& io, Witness w) {
         asio::co_spawn(
             io,
             [](base::async::Receiver<int> rx, Witness w) -> awaitable<void> {
               co_await rx.receive();
               *w = 1;
             }(rrx, w),
             asio::detached);
         asio::co_spawn(
             io,
             [](base::async::Receiver<int> rx, Witness w) -> awaitable<void> {
               (void)co_await rx.receive_for(1h);
               *w = 1;
             }(rrx, w),
             asio::detached);
       }},
      {"mutex lock", [&](asio::io_context& io, Witness w) { spawn_locker(io, mutex, w); }},
      {"notify wait",
       [&](asio::io_context& io, Witness w) {
         asio::co_spawn(
             io,
             [](std::shared_ptr<base::async::Notify> n, Witness w) -> awaitable<void> {
               co_await n->wait_until(n->ticket(), std::chrono::steady_clock::now() + 1h);
               co_await n->wait();
               *w = 1;
             }(notify, w),
             asio::detached);
       }},
      {"oneshot receive",
       [&](asio::io_context& io, Witness w) {
         asio::co_spawn(
             io,
             [](base::async::OneshotReceiver<int>& rx, Witness w) -> awaitable<void> {
               co_await rx.receive();
               *w = 1;
             }(orx, w),
             asio::detached);
       }},
      {"watch changed",
       [&](asio::io_context& io, Witness w) {
         asio::co_spawn(
             io,
             [](base::async::WatchReceiver<int> rx, Witness w) -> awaitable<void> {
               co_await rx.changed();
               *w = 1;
             }(wrx, w),
             asio::detached);
       }},
      {"once cell wait",
       [&](asio::io_context& io, Witness w) {
         asio::co_spawn(
             io,
             [](std::shared_ptr<base::async::OnceCell<int>> c, Witness w) -> awaitable<void> {
               co_await c->wait();
               *w = 1;
             }(cell, w),
             asio::detached);
       }},
  };
  for (const auto& c : cases) {
    auto witness = std::make_shared<int>(0);
    {
      asio::io_context io(1);
      c.spawn(io, witness);
      io.poll();
      EXPECT_GT(witness.use_count(), 1) << c.name;  // parked, not finished
    }
    EXPECT_EQ(witness.use_count(), 1) << c.name;
    EXPECT_EQ(*witness, 0) << c.name;
  }
  // The primitives are still usable: nothing of the dead context is left in them.
  EXPECT_EQ(rtx.try_send(3), base::async::TrySend::Ok);
  EXPECT_EQ(rrx.try_receive(), 3);
  held.reset();
  EXPECT_FALSE(mutex->is_locked());
  notify->notify_all();
  EXPECT_TRUE(otx.send(4));
  wtx.send(5);
  EXPECT_TRUE(cell->set(6));
}

// Destroying one parked coroutine closes (drops the last sender of) a channel
// another parked coroutine waits on: the woken waiter is posted to the
// context being shut down and destroyed with it. Both spawn orders, since
// which waiter goes first depends on it.
TEST(ParkedWaiters, CloseDuringShutdownWakesAndDestroys) {
  for (bool holder_first : {false, true}) {
    auto witness = std::make_shared<int>(0);
    {
      asio::io_context io(1);
      auto [tx1, rx1] = base::async::channel<int>(1);
      auto [tx2, rx2] = base::async::channel<int>(1);
      auto holder = [](base::async::Receiver<int> rx1,
                       [[maybe_unused]] base::async::Sender<int> tx2,
                       Witness w) -> awaitable<void> {
        co_await rx1.receive();  // parks, holding the last sender of channel 2
        *w = 1;
      };
      auto waiter = [](base::async::Receiver<int> rx2, Witness w) -> awaitable<void> {
        co_await rx2.receive();
        *w = 2;
      };
      if (holder_first) {
        asio::co_spawn(io, holder(rx1, std::move(tx2), witness), asio::detached);
        asio::co_spawn(io, waiter(std::move(rx2), witness), asio::detached);
      } else {
        asio::co_spawn(io, waiter(std::move(rx2), witness), asio::detached);
        asio::co_spawn(io, holder(rx1, std::move(tx2), witness), asio::detached);
      }
      io.poll();
      EXPECT_EQ(witness.use_count(), 3) << holder_first;
    }
    EXPECT_EQ(witness.use_count(), 1) << holder_first;
  }
}

// A mutex handed over to a waiter whose context never runs again (stopped,
// then destroyed): the waiter's resumption is destroyed unrun, and the
// hand-over must go with it, or the mutex stays locked by nobody and every
// later lock waits for ever.
TEST(ParkedWaiters, MutexHandedOverToAContextThatNeverRunsIsReleased) {
  auto mutex = std::make_shared<base::async::Mutex>();
  auto witness = std::make_shared<int>(0);
  {
    asio::io_context io(1);
    auto held = mutex->try_lock();
    ASSERT_TRUE(held);
    spawn_locker(io, mutex, witness);
    io.poll();
    held->unlock();  // hands the mutex to the parked waiter; its resumption is queued
    EXPECT_TRUE(mutex->is_locked());
  }
  EXPECT_EQ(witness.use_count(), 1);
  EXPECT_EQ(*witness, 0);
  EXPECT_FALSE(mutex->is_locked());
  EXPECT_TRUE(mutex->try_lock());
}

}  // namespace
