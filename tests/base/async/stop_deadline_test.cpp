#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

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
#include "support/eventually.h"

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

// What becomes of the callers of blocking calls: resumed, or destroyed
// unresumed with their frames.
struct CallerTrace {
  std::atomic<int> resumed{0};
  std::atomic<int> destroyed{0};
};
struct FrameMark {
  CallerTrace* trace;
  ~FrameMark() { ++trace->destroyed; }
};

// A function that runs until its call is stopped.
struct UntilStopped {
  std::atomic<int>* running;
  std::atomic<int>* stopped;
  int operator()(const StopToken& stop) const {
    ++*running;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    ++*stopped;
    return 0;
  }
};

template <class F>
asio::awaitable<void> traced_call(CallerTrace& trace, F f, std::atomic<int>* initiated = nullptr) {
  FrameMark mark{&trace};
  auto op = run_blocking(std::move(f));
  if (initiated) ++*initiated;  // the call is made in this same step
  co_await std::move(op);
  ++trace.resumed;
}

// The destruction of an io_context stops the calls that complete into it,
// waits for those in flight and runs no queued one; their callers, on the
// context or on a strand of it, are never resumed and their frames go with
// the context. (Under ThreadSanitizer a completion racing the teardown shows.)
TEST(RunBlocking, ADestroyedContextStopsItsCallsAndRunsNoQueuedOne) {
  for (const bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "callers on a strand" : "callers on the context");
    std::atomic<int> running{0}, stopped{0}, queued_ran{0}, initiated{0};
    CallerTrace trace;
    {
      asio::io_context io;
      auto guard = asio::make_work_guard(io);
      std::thread runner([&] { io.run(); });
      const asio::any_io_executor ex = on_strand ? asio::any_io_executor(asio::make_strand(io))
                                                 : asio::any_io_executor(io.get_executor());
      for (int i = 0; i < kBlockingThreads; ++i)
        asio::co_spawn(ex, traced_call(trace, UntilStopped{&running, &stopped}), asio::detached);
      ASSERT_TRUE(support::eventually([&] { return running == kBlockingThreads; }));
      // Every pool thread is busy: this call waits in the queue.
      asio::co_spawn(ex,
                     traced_call(
                         trace,
                         [&] {
                           ++queued_ran;
                           return 0;
                         },
                         &initiated),
                     asio::detached);
      ASSERT_TRUE(support::eventually([&] { return initiated == 1; }));
      io.stop();
      runner.join();
    }
    EXPECT_EQ(stopped, kBlockingThreads);
    EXPECT_EQ(queued_ran, 0);
    EXPECT_EQ(trace.resumed, 0);
    EXPECT_EQ(trace.destroyed, kBlockingThreads + 1);
  }
}

// A cancelled caller stops its call, and still gets what the function
// returned.
TEST(RunBlocking, ACancelledCallerStopsItsCallAndGetsItsResult) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::atomic<int> running{0}, stopped{0};
  std::optional<int> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto op = run_blocking([&](const StopToken& stop) {
          UntilStopped{&running, &stopped}(stop);
          return 7;
        });
        got = co_await std::move(op);
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (running == 0) co_await sleep(1ms);
        cancel.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(got, 7);
}

// The end of the process (the runtime stopped, `main` about to return), in a
// child: the call in flight is stopped and has ended when end_blocking_pool
// returns, its caller is not resumed, and a call made later never runs nor
// resumes its caller. Every mismatch, one per line.
std::string pool_end_mismatches() {
  std::string out;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::atomic<int> running{0}, stopped{0}, later_ran{0};
  CallerTrace in_flight, later;
  asio::co_spawn(io, traced_call(in_flight, UntilStopped{&running, &stopped}), asio::detached);
  if (!support::eventually([&] { return running == 1; })) out += "the call never started\n";
  end_blocking_pool();
  if (stopped != 1) out += "end_blocking_pool returned before the call in flight ended\n";
  asio::co_spawn(io,
                 traced_call(later,
                             [&] {
                               ++later_ran;
                               return 0;
                             }),
                 asio::detached);
  // Its caller is dropped: its frame goes on the context's thread.
  if (!support::eventually([&] { return later.destroyed == 1; }))
    out += "the caller of a later call was kept\n";
  guard.reset();
  io.stop();
  runner.join();
  if (later_ran != 0) out += "a call made after the end ran\n";
  if (in_flight.resumed != 0 || later.resumed != 0) out += "a dropped caller was resumed\n";
  return out;
}

TEST(RunBlocking, TheEndOfThePoolStopsEveryCallAndRunsNoneAfter) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // The child starts afresh (exec), with a pool of its own to end.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string mismatches = pool_end_mismatches();
        std::fputs(mismatches.c_str(), stderr);
        std::fflush(stderr);
        ::_exit(mismatches.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace base::async
