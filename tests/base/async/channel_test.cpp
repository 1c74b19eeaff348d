#include "base/async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/sleep.h"
#include "support/run_mt.h"

namespace {

namespace asio = boost::asio;
using asio::any_io_executor;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using base::async::channel;
using base::async::TrySend;
using test_async::run_mt;
using test_async::yield;

TEST(Channel, ManyProducersEveryItemOnceInProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 3000;
  std::map<int, std::vector<int>> seen;
  run_mt([&](any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = channel<std::pair<int, int>>(8);
    for (int p = 0; p < kProducers; ++p) {
      asio::co_spawn(
          ex,
          [](base::async::Sender<std::pair<int, int>> tx, int p) -> awaitable<void> {
            for (int i = 0; i < kItems; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
          }(tx, p),
          asio::detached);
    }
    { auto drop = std::move(tx); }  // the producers hold the remaining senders
    while (auto v = co_await rx.receive()) seen[v->first].push_back(v->second);
  });
  ASSERT_EQ(seen.size(), size_t(kProducers));
  for (auto& [p, items] : seen) {
    ASSERT_EQ(items.size(), size_t(kItems)) << p;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(items[i], i);
  }
}

TEST(Channel, TrySendFullAndClosedLeaveTheItem) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(1);
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  EXPECT_EQ(tx.try_send(std::move(a)), TrySend::Ok);
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::Full);
  ASSERT_TRUE(b);
  EXPECT_EQ(**rx.try_receive(), 1);
  EXPECT_EQ(tx.try_send(std::move(b)), TrySend::Ok);
  { auto gone = std::move(rx); }
  auto c = std::make_unique<int>(3);
  EXPECT_EQ(tx.try_send(std::move(c)), TrySend::Closed);
  ASSERT_TRUE(c);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, SenderCloseLetsTheReceiverDrainTheBuffer) {
  for (bool by_drop : {false, true}) {
    std::vector<int> got;
    bool ended = false;
    run_mt([&](any_io_executor) -> awaitable<void> {
      auto [tx, rx] = channel<int>(4);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(tx.try_send(int(i)), TrySend::Ok);
      if (by_drop) {
        auto gone = std::move(tx);
      } else {
        tx.close();
        EXPECT_FALSE(co_await tx.send(9));
      }
      while (auto v = co_await rx.receive()) got.push_back(*v);
      ended = rx.is_drained();
    });
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2})) << by_drop;
    EXPECT_TRUE(ended);
  }
}

TEST(Channel, SendWaitsForRoomAndFailsWhenTheReceiverGoes) {
  run_mt([&](any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    std::atomic<int> done{0};
    asio::co_spawn(
        ex,
        [](base::async::Sender<int> tx, std::atomic<int>& done) -> awaitable<void> {
          EXPECT_TRUE(co_await tx.send(2));  // waits until 1 is taken
          done = 1;
          EXPECT_FALSE(co_await tx.send(3));  // waits, then the receiver goes
          done = 2;
        }(tx, done),
        asio::detached);
    for (int i = 0; i < 50; ++i) co_await yield();
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(*co_await rx.receive(), 1);
    while (done.load() != 1) co_await yield();  // 2 is buffered, 3 waits
    for (int i = 0; i < 50; ++i) co_await yield();
    { auto gone = std::move(rx); }
    while (done.load() != 2) co_await yield();
  });
}

// A receive that is cancelled while parked takes nothing.
TEST(Channel, CancelledReceiveLeavesTheItem) {
  run_mt([&](any_io_executor) -> awaitable<void> {
    auto [tx, rx] = channel<int>(4);
    auto r = co_await (rx.receive() || base::async::sleep(5ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(tx.try_send(7), TrySend::Ok);
    auto v = co_await rx.receive();
    EXPECT_EQ(v, 7);
  });
}

// The item is handed over and the cancellation arrives before the waiter has
// run: the waiter must still get the item.
TEST(Channel, CancellationAfterHandOverDeliversTheItem) {
  asio::io_context io(1);
  auto [tx, rx] = channel<int>(4);
  asio::cancellation_signal sig;
  std::optional<int> got;
  bool aborted = false;
  asio::co_spawn(
      io, rx.receive(),
      asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, std::optional<int> v) {
        aborted = e != nullptr;
        got = v;
      }));
  io.poll();  // parks the receive
  EXPECT_EQ(tx.try_send(42), TrySend::Ok);
  sig.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_FALSE(aborted);
  EXPECT_EQ(got, 42);
  EXPECT_FALSE(rx.try_receive());
}

// Receives cancelled at random moments while producers run on other threads:
// every item is received exactly once.
TEST(Channel, RandomCancellationLosesNoItem) {
  constexpr int kProducers = 3;
  constexpr int kItems = 1000;
  std::vector<int> count(kProducers * kItems);
  int cancelled = 0;
  run_mt([&](any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = channel<int>(2);
    for (int p = 0; p < kProducers; ++p) {
      asio::co_spawn(
          ex,
          [](base::async::Sender<int> tx, int p) -> awaitable<void> {
            std::minstd_rand rng(p);
            for (int i = 0; i < kItems; ++i) {
              EXPECT_TRUE(co_await tx.send(p * kItems + i));
              if (rng() % 2 == 0)
                co_await base::async::sleep(std::chrono::microseconds(rng() % 200));
            }
          }(tx, p),
          asio::detached);
    }
    { auto drop = std::move(tx); }
    // The consumer runs on a strand and the cancellation is emitted on it, so
    // every emit happens while the receive is suspended (Asio 1.81's co_spawn
    // cannot take a cancellation that arrives before the body first suspends).
    auto strand = asio::make_strand(ex);
    co_await asio::co_spawn(
        strand,
        [&]() -> awaitable<void> {
          std::minstd_rand rng(99);
          for (;;) {
            auto sig = std::make_shared<asio::cancellation_signal>();
            auto live = std::make_shared<bool>(true);
            asio::steady_timer t(strand, std::chrono::microseconds(rng() % 40));
            t.async_wait(asio::bind_executor(strand, [sig, live](boost::system::error_code) {
              if (*live) sig->emit(asio::cancellation_type::terminal);
            }));
            auto [e, v] = co_await asio::co_spawn(
                strand, rx.receive(),
                asio::bind_cancellation_slot(sig->slot(), asio::as_tuple(asio::use_awaitable)));
            *live = false;
            if (e) {
              ++cancelled;
              continue;
            }
            if (!v) break;
            ++count[*v];
          }
        },
        asio::use_awaitable);
  });
  for (size_t i = 0; i < count.size(); ++i) ASSERT_EQ(count[i], 1) << i;
  std::printf("cancelled receives: %d\n", cancelled);
}

TEST(Channel, ReceiveForTimesOutThenDeliversThenReportsClosed) {
  run_mt([&](any_io_executor) -> awaitable<void> {
    auto [tx, rx] = channel<int>(4);
    auto r = co_await rx.receive_for(2ms);
    EXPECT_EQ(r, base::fail(base::ErrorKind::TimedOut, "receive timed out"));
    EXPECT_EQ(tx.try_send(5), TrySend::Ok);
    r = co_await rx.receive_for(1h);
    EXPECT_EQ(r, 5);
    tx.close();
    r = co_await rx.receive_for(1h);
    EXPECT_EQ(r, base::fail(base::ErrorKind::Closed, "channel closed"));
  });
}

// Whether `ops` ran without suspending the coroutine: a handler posted just
// before them runs first on a 1-thread io_context if the coroutine yields to
// the executor at any point (a post, a parked wait, a timer).
template <class F>
bool runs_without_suspending(F ops) {
  asio::io_context io(1);
  bool other_ran = false;
  bool other_ran_between = false;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        asio::post(io, [&] { other_ran = true; });
        co_await ops();
        other_ran_between = other_ran;
        done = true;
      },
      asio::detached);
  io.run();
  return done && !other_ran_between;
}

// Operations that can complete at once do so without suspending the
// coroutine: no post, no parked entry, no timer.
TEST(Channel, ImmediateOperationsDoNotSuspend) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(base::async::Sender<int>&, base::async::Receiver<int>&)> ops;
  };
  const Case cases[] = {
      {"send with room",
       [](auto& tx, auto&) -> awaitable<void> { EXPECT_TRUE(co_await tx.send(1)); }},
      {"receive of a buffered item",
       [](auto& tx, auto& rx) -> awaitable<void> {
         EXPECT_EQ(tx.try_send(2), TrySend::Ok);
         EXPECT_EQ(co_await rx.receive(), 2);
       }},
      {"receive_for of a buffered item",
       [](auto& tx, auto& rx) -> awaitable<void> {
         EXPECT_EQ(tx.try_send(3), TrySend::Ok);
         EXPECT_EQ(co_await rx.receive_for(1h), 3);
       }},
      {"receive on a closed channel",
       [](auto& tx, auto& rx) -> awaitable<void> {
         tx.close();
         EXPECT_EQ(co_await rx.receive(), std::nullopt);
         auto r = co_await rx.receive_for(1h);
         EXPECT_EQ(r, base::fail(base::ErrorKind::Closed, "channel closed"));
       }},
      {"send on a closed channel",
       [](auto& tx, auto& rx) -> awaitable<void> {
         rx.close();
         EXPECT_FALSE(co_await tx.send(4));
       }},
      {"many sends then receives",
       [](auto& tx, auto& rx) -> awaitable<void> {
         for (int i = 0; i < 8; ++i) EXPECT_TRUE(co_await tx.send(int(i)));
         for (int i = 0; i < 8; ++i) EXPECT_EQ(co_await rx.receive(), i);
       }},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = channel<int>(8);
    EXPECT_TRUE(runs_without_suspending([&] { return c.ops(tx, rx); })) << c.name;
  }
  // The probe does tell: one yield to the executor is seen.
  EXPECT_FALSE(runs_without_suspending([] { return yield(); }));
}

// A parked receive_for that gets an item before its deadline delivers it and
// leaves nothing behind; one that times out takes nothing.
TEST(Channel, ParkedReceiveForGetsTheItemOrTimesOutCleanly) {
  run_mt([&](any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = channel<int>(4);
    asio::co_spawn(
        ex,
        [](base::async::Sender<int> tx) -> awaitable<void> {
          co_await yield();
          EXPECT_EQ(tx.try_send(11), TrySend::Ok);
        }(tx),
        asio::detached);
    EXPECT_EQ(co_await rx.receive_for(1h), 11);
    auto r = co_await rx.receive_for(1ms);
    EXPECT_EQ(r, base::fail(base::ErrorKind::TimedOut, "receive timed out"));
    EXPECT_EQ(tx.try_send(12), TrySend::Ok);
    EXPECT_EQ(rx.try_receive(), 12);
  });
}

// A send cancelled while waiting for room drops its item and sends nothing;
// the items accepted before it stay in order.
TEST(Channel, CancelledSendSendsNothing) {
  run_mt([&](any_io_executor) -> awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    auto r = co_await (tx.send(2) || base::async::sleep(2ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_TRUE(co_await tx.send(3));
    EXPECT_EQ(co_await rx.receive(), 3);
  });
}

// A cancellation through a slot, emitted while the receive is parked, ends
// it with operation_aborted and leaves the next item for the next receive.
TEST(Channel, SlotCancellationOfAParkedReceiveTakesNothing) {
  for (bool timed : {false, true}) {
    asio::io_context io(1);
    auto [tx, rx] = channel<int>(4);
    asio::cancellation_signal sig;
    bool aborted = false;
    asio::co_spawn(
        io,
        [](base::async::Receiver<int> rx, bool timed) -> awaitable<void> {
          if (timed) {
            (void)co_await rx.receive_for(1h);
          } else {
            (void)co_await rx.receive();
          }
        }(rx, timed),
        asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) { aborted = !!e; }));
    io.poll();  // parks the receive
    sig.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_TRUE(aborted) << timed;
    EXPECT_EQ(tx.try_send(8), TrySend::Ok);
    EXPECT_EQ(rx.try_receive(), 8) << timed;
  }
}

// A parked waiter keeps the io_context's work count up, as any pending Asio
// operation does: run() does not return while it waits.
TEST(Channel, ParkedReceiveKeepsTheContextRunning) {
  asio::io_context io(1);
  auto [tx, rx] = channel<int>(4);
  std::optional<int> got;
  asio::co_spawn(io, rx.receive(), [&](std::exception_ptr, std::optional<int> v) { got = v; });
  io.poll();
  io.poll();  // with nothing counted as work, this would stop the context
  EXPECT_FALSE(io.stopped());
  EXPECT_EQ(tx.try_send(6), TrySend::Ok);
  io.run();
  EXPECT_EQ(got, 6);
}

// Coroutines parked on a channel when the io_context goes away are destroyed
// with it (the leak checker of the asan preset watches this).
TEST(Channel, ShutdownDestroysParkedWaiters) {
  auto [tx, rx] = channel<std::shared_ptr<int>>(1);
  auto witness = std::make_shared<int>(0);
  {
    asio::io_context io(1);
    asio::co_spawn(
        io,
        [](base::async::Receiver<std::shared_ptr<int>> rx,
           std::shared_ptr<int> w) -> awaitable<void> {
          co_await rx.receive();
          *w = 1;
        }(rx, witness),
        asio::detached);
    io.poll();
    EXPECT_EQ(witness.use_count(), 2);
  }
  EXPECT_EQ(witness.use_count(), 1);
  EXPECT_EQ(*witness, 0);
}

}  // namespace

namespace base::async::detail {
namespace {

// The ring keeps FIFO order across wrap-arounds and growth in the middle.
TEST(ChannelItemRing, KeepsOrderAcrossWrapAndGrowth) {
  ItemRing<std::unique_ptr<int>> ring;
  int next_in = 0, next_out = 0;
  // Fill and drain unevenly so the head walks around the slots while they grow.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 7 + round % 5; ++i) ring.push_back(std::make_unique<int>(next_in++));
    for (int i = 0; i < 5 && !ring.empty(); ++i) {
      ASSERT_EQ(*ring.front(), next_out++);
      ring.pop_front();
    }
  }
  EXPECT_EQ(ring.size(), size_t(next_in - next_out));
  while (!ring.empty()) {
    ASSERT_EQ(*ring.front(), next_out++);
    ring.pop_front();
  }
  ring.push_back(std::make_unique<int>(1));
  ring.clear();
  EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace base::async::detail
