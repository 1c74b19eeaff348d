#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/blocking.h"
#include "base/async/deadline.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/async/stop.h"

namespace base::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class F>
auto run_on(asio::io_context& io, F f) {
  auto fut = asio::co_spawn(io, f(), asio::use_future);
  io.run();
  io.restart();
  return fut.get();
}

TEST(Stop, EarlyStopIsNeverLostAndWakesEveryWaiter) {
  asio::io_context io;
  StopSource src;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, t = src.token()]() -> asio::awaitable<void> {
          co_await t.wait();
          ++woken;
        },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(src.request_stop());
  EXPECT_FALSE(src.request_stop());  // idempotent
  io.run();
  io.restart();
  EXPECT_EQ(woken, 3);
  // A task that looks only after the stop still sees it.
  auto t = src.token();
  EXPECT_TRUE(t.stop_requested());
  run_on(io, [&]() -> asio::awaitable<void> { co_await t.wait(); });
  EXPECT_FALSE(StopToken().stop_requested());
}

TEST(Stop, WaitHonoursCancellation) {
  asio::io_context io;
  StopSource src;
  auto r = run_on(io, [&]() -> asio::awaitable<bool> {
    co_return co_await with_deadline(20ms, src.token().wait());
  });
  EXPECT_FALSE(r);
  // A never-stopping token waits until cancelled too.
  auto r2 = run_on(io, [&]() -> asio::awaitable<bool> {
    co_return co_await with_deadline(10ms, StopToken().wait());
  });
  EXPECT_FALSE(r2);
  EXPECT_FALSE(src.stop_requested());
}

TEST(Stop, CallbacksRunOnceAndDeregister) {
  StopSource src;
  int a = 0, b = 0;
  {
    StopCallback gone(src.token(), [&] { ++b; });
  }
  StopCallback cb(src.token(), [&] { ++a; });
  src.request_stop();
  src.request_stop();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  StopCallback after(src.token(), [&] { ++late; });  // already stopped: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Stop, RequestFromManyThreadsRunsCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    StopSource src;
    std::atomic<int> calls{0};
    StopCallback cb(src.token(), [&] { ++calls; });
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { src.request_stop(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(Deadline, ResultWhenInTimeNoneWhenLate) {
  asio::io_context io;
  auto quick = run_on(io, []() -> asio::awaitable<std::optional<int>> {
    co_return co_await with_deadline(10s, []() -> asio::awaitable<int> { co_return 7; }());
  });
  EXPECT_EQ(quick, std::optional<int>(7));
  auto late = run_on(io, []() -> asio::awaitable<std::optional<int>> {
    co_return co_await with_deadline(10ms, []() -> asio::awaitable<int> {
      co_await sleep(10s);
      co_return 7;
    }());
  });
  EXPECT_EQ(late, std::nullopt);
}

TEST(Deadline, UntilStoppedEndsTheOperation) {
  asio::io_context io;
  StopSource src;
  std::optional<int> out{1};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out = co_await until_stopped(src.token(), []() -> asio::awaitable<int> {
          co_await sleep(10s);
          co_return 7;
        }());
      },
      asio::detached);
  io.poll();
  src.request_stop();
  io.run();
  EXPECT_EQ(out, std::nullopt);
  io.restart();
  // Already stopped: the operation does not even start.
  bool started = false;
  auto r = run_on(io, [&]() -> asio::awaitable<std::optional<int>> {
    co_return co_await until_stopped(src.token(), [&]() -> asio::awaitable<int> {
      started = true;
      co_return 1;
    }());
  });
  EXPECT_EQ(r, std::nullopt);
  EXPECT_FALSE(started);
}

// A task cancelled by its owner while its race ends on its own strand: the
// cancellation must reach the race or find it finished, never a freed race
// (under ASan a lost race shows as a use after free).
TEST(Deadline, OwnerCancellationRacingTheLimitIsSafe) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  std::atomic<int> ended{0};
  constexpr int kRounds = 300;
  // A signal holds its task's cancellation state: it outlives the task.
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  for (int round = 0; round < kRounds; ++round) {
    auto owner = asio::make_strand(io);
    auto signal = signals.emplace_back(std::make_shared<asio::cancellation_signal>());
    asio::co_spawn(
        owner,
        []() -> asio::awaitable<void> {
          auto slow = []() -> asio::awaitable<int> {
            co_await sleep(10s);
            co_return 7;
          };
          auto limited = with_deadline(std::chrono::microseconds(200), slow());
          co_await std::move(limited);
          auto stop = StopSource{};
          auto watched = until_stopped(stop.token(), slow());
          co_await std::move(watched);
        },
        asio::bind_cancellation_slot(signal->slot(), [&ended](std::exception_ptr) { ++ended; }));
    auto timer =
        std::make_shared<asio::steady_timer>(owner, std::chrono::microseconds(round % 400));
    timer->async_wait([signal, timer](boost::system::error_code) {
      signal->emit(asio::cancellation_type::terminal);
    });
  }
  for (int i = 0; i < 1000 && ended.load() < kRounds; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended.load(), kRounds);
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

TEST(SpawnLogged, FailuresAndExceptionsAreLoggedNotThrown) {
  asio::io_context io;
  auto log = base::log::get("base::async::spawn_test");
  spawn_logged(
      io.get_executor(),
      []() -> asio::awaitable<Result<void>> { co_return fail(ErrorKind::Other, "boom"); }(), log,
      "failing task");
  spawn_logged(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("thrown");
        co_return;
      }(),
      log, "throwing task");
  EXPECT_NO_THROW(io.run());
}

TEST(RunBlocking, RunsOffTheExecutorAndHandsTheResultBack) {
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::string big(5000, 'x');  // a capture too large for any small-buffer storage
  auto r = run_on(io, [&]() -> asio::awaitable<std::pair<bool, size_t>> {
    auto op = run_blocking([big, caller] {
      return std::pair{std::this_thread::get_id() != caller, big.size()};
    });
    auto out = co_await std::move(op);
    EXPECT_EQ(std::this_thread::get_id(), caller);  // resumed on the caller's executor
    co_return out;
  });
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.second, 5000u);
  EXPECT_THROW(run_on(io,
                      []() -> asio::awaitable<int> {
                        auto op = run_blocking([]() -> int { throw std::runtime_error("no"); });
                        co_return co_await std::move(op);
                      }),
               std::runtime_error);
}

}  // namespace
}  // namespace base::async
