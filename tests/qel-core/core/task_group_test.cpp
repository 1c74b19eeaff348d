/*
 * Drives TaskGroup through its lifecycle, with each test body run as a coroutine under run_mt. A
 * spawn returns a TaskRef whose id is empty when the group is already closed. Ordinary tasks
 * ending close and stop the group, while tasks spawned with true as the second argument leave it
 * open for replacements. abort_and_wait, shutdown, child groups from new_child and dropping the
 * last shared_ptr are each checked. Every task takes an Alive, so the atomic count shows whether
 * each coroutine frame was destroyed, and wait_until_zero hangs the test until that happens.
 */
#include "qel_core/core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/once_cell.h"
#include "base/async/sleep.h"
#include "base/log.h"
#include "support/run_mt.h"

namespace {

namespace asio = boost::asio;
using asio::any_io_executor;
using asio::awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using qel_core::core::TaskGroup;
using qel_core::core::TaskRef;
using test_async::run_mt;
using test_async::yield;

// Counts live task frames: a task's frame holds one Alive until destroyed.
struct Alive {
  // The count rises as soon as the coroutine argument is built, before spawn is called; a refused
  // spawn must bring it back to 0 at once.
  explicit Alive(std::atomic<int>& n) : n(&n) { ++n; }
  // The moved-from object is nulled so that only the last owner decrements; without this, moving
  // the argument into the frame would make one task subtract twice.
  Alive(Alive&& o) noexcept : n(std::exchange(o.n, nullptr)) {}
  ~Alive() {
    if (n) --*n;
  }
  std::atomic<int>* n;
};

// Never completes by itself; it ends only through an abort, a shutdown or the group being dropped.
awaitable<void> forever(Alive) {
  co_await base::async::sleep_until(std::chrono::steady_clock::time_point::max());
}
// Ends after one yield, so it exercises tasks that finish normally.
awaitable<void> brief(Alive) { co_await yield(); }
awaitable<void> flag(std::atomic<bool>& polled) {
  polled = true;
  co_return;
}

// Polls instead of asserting, so a frame that is never destroyed shows up as a hang rather than a
// failed check.
awaitable<void> wait_until_zero(std::atomic<int>& n) {
  while (n.load() != 0) co_await yield();
}

TEST(TaskGroup, SpawnIntoClosedGroupNeverRunsTheTask) {
  run_mt([](any_io_executor ex) -> awaitable<void> {
    auto g = TaskGroup::create(ex);
    g->shutdown();
    std::atomic<int> alive{0};
    std::atomic<bool> polled{false};
    TaskRef r = g->spawn(forever(Alive(alive)));
    // A closed group refuses the spawn: the ref has no id, and the task frame is destroyed inside
    // spawn.
    EXPECT_FALSE(r.id);
    EXPECT_EQ(alive.load(), 0);  // destroyed at once
    EXPECT_FALSE(g->spawn(flag(polled)).id);
    // Aborting a ref without an id is accepted and returns.
    co_await TaskGroup::abort_and_wait(r);
    co_await g->wait_stopped();
    // The extra yields give a wrongly scheduled task time to run before polled is checked.
    for (int i = 0; i < 20; ++i) co_await yield();
    EXPECT_FALSE(polled.load());
  });
}

TEST(TaskGroup, OrdinaryTasksEndingCloseAndStopTheGroup) {
  run_mt([](any_io_executor ex) -> awaitable<void> {
    auto g = TaskGroup::create(ex);
    std::atomic<int> alive{0};
    auto gate = std::make_shared<base::async::OnceCell<bool>>();
    // Eight ordinary tasks all block on one gate, so none can end before it is set.
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(
          g->spawn([](Alive, std::shared_ptr<base::async::OnceCell<bool>> gate) -> awaitable<void> {
             co_await gate->wait();
           }(Alive(alive), gate))
              .id);
    }
    EXPECT_FALSE(g->is_closed());
    // Releasing the gate lets all eight end; the last ordinary task to end closes the group, and
    // wait_stopped returns.
    gate->set(true);
    co_await g->wait_stopped();
    EXPECT_TRUE(g->is_closed());
    EXPECT_FALSE(g->spawn(brief(Alive(alive))).id);
    co_await wait_until_zero(alive);
  });
}

TEST(TaskGroup, KeepOpenTasksLeaveTheGroupOpenForReplacements) {
  run_mt([](any_io_executor ex) -> awaitable<void> {
    auto g = TaskGroup::create(ex);
    std::atomic<int> alive{0};
    // The true argument makes the task keep-open, and the brief task below is keep-open too.
    TaskRef loop = g->spawn(forever(Alive(alive)), true);
    g->spawn(brief(Alive(alive)), true);
    co_await TaskGroup::abort_and_wait(loop);
    while (g->task_count() != 0) co_await yield();
    // Both keep-open tasks have ended, one aborted and one finished, yet the group is still open.
    EXPECT_FALSE(g->is_closed());
    // Still open: a replacement can be spawned, and stopping waits for shutdown.
    TaskRef again = g->spawn(forever(Alive(alive)), true);
    EXPECT_TRUE(again.id);
    // Races wait_stopped against a 5 ms sleep. Index 1 means the sleep finished first, so an open
    // group running a keep-open task is not stopped.
    auto r = co_await (g->wait_stopped() || base::async::sleep(5ms));
    EXPECT_EQ(r.index(), 1u);
    g->shutdown();
    co_await g->wait_stopped();  // at once: shutdown empties the group
    co_await wait_until_zero(alive);
  });
}

TEST(TaskGroup, AbortAndWaitReturnsAfterTheTaskIsGone) {
  run_mt([](any_io_executor ex) -> awaitable<void> {
    auto g = TaskGroup::create(ex);
    std::atomic<int> alive{0}, other{0};
    g->spawn(forever(Alive(other)));
    TaskRef r = g->spawn(forever(Alive(alive)));
    while (alive.load() != 1) co_await yield();
    // This runs only after alive reached 1, so the abort meets a running frame, and the count
    // drops to 0 by the time it returns.
    co_await TaskGroup::abort_and_wait(r);
    EXPECT_EQ(alive.load(), 0);
    EXPECT_EQ(g->task_count(), 1u);
    EXPECT_FALSE(g->is_closed());           // another ordinary task is still there
    co_await TaskGroup::abort_and_wait(r);  // already ended: nothing happens
    EXPECT_EQ(g->task_count(), 1u);
    g->shutdown();
    co_await wait_until_zero(other);
  });
}

TEST(TaskGroup, AbortingTheLastOrdinaryTaskClosesTheGroup) {
  run_mt([](any_io_executor ex) -> awaitable<void> {
    auto g = TaskGroup::create(ex);
    std::atomic<int> alive{0};
    TaskRef r = g->spawn(forever(Alive(alive)));
    while (alive.load() != 1) co_await yield();
    co_await TaskGroup::abort_and_wait(r);
    co_await g->wait_stopped();
    EXPECT_TRUE(g->is_closed());
  });
}

TEST(TaskGroup, ParentShutdownReachesChildrenButNotTheOtherWay) {
  run_mt([](any_io_executor ex) -> awaitable<void> {
    auto parent = TaskGroup::create(ex);
    std::atomic<int> alive{0};
    parent->spawn(forever(Alive(alive)));
    auto a = parent->new_child();
    auto b = parent->new_child();
    a->spawn(forever(Alive(alive)));
    b->spawn(forever(Alive(alive)));
    // Shutting down child b affects neither its parent nor its sibling a.
    b->shutdown();
    co_await b->wait_stopped();
    for (int i = 0; i < 20; ++i) co_await yield();
    EXPECT_FALSE(parent->is_closed());
    EXPECT_FALSE(a->is_closed());
    // The parent's shutdown reaches child a, which closes and stops.
    parent->shutdown();
    co_await a->wait_stopped();
    EXPECT_TRUE(a->is_closed());
    co_await wait_until_zero(alive);
    auto late = parent->new_child();  // child of a closed parent
    EXPECT_TRUE(late->is_closed());
  });
}

TEST(TaskGroup, DroppingTheLastReferenceAbortsTheTasks) {
  run_mt([](any_io_executor ex) -> awaitable<void> {
    std::atomic<int> alive{0};
    {
      auto g = TaskGroup::create(ex);
      // Even i spawn keep-open tasks and odd i ordinary ones, plus one task in a child held only
      // by the temporary: five frames, which the loop below waits for.
      for (int i = 0; i < 4; ++i) g->spawn(forever(Alive(alive)), i % 2 == 0);
      g->new_child()->spawn(forever(Alive(alive)));
      while (alive.load() != 5) co_await yield();
    }
    // Leaving the scope dropped the only reference to g, and all five frames, the child's
    // included, must still be destroyed.
    co_await wait_until_zero(alive);
  });
}

TEST(TaskGroup, AnExceptionEndsOnlyItsTask) {
  run_mt([](any_io_executor ex) -> awaitable<void> {
    auto g = TaskGroup::create(ex);
    std::atomic<int> alive{0};
    g->spawn(forever(Alive(alive)));
    g->spawn([]() -> awaitable<void> {
      co_await yield();
      throw std::runtime_error("boom");
    }());
    while (g->task_count() != 1) co_await yield();
    // The throwing task is removed once it ends; the forever task keeps the group open.
    EXPECT_FALSE(g->is_closed());
    g->shutdown();
    co_await wait_until_zero(alive);
  });
}

// "Operation aborted" from a task that nobody aborted means something else
// cancelled what it waited on: that is logged, while an abort through the
// group ends the task silently.
TEST(TaskGroup, AnAbortNobodyRequestedIsLogged) {
  std::ostringstream log;
  // The sinks are swapped for a string stream during the run and restored afterwards, so the log
  // text can be searched.
  auto saved = base::log::sinks();
  base::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log)});
  std::optional<uint64_t> stray_id, aborted_id;
  run_mt([&](any_io_executor ex) -> awaitable<void> {
    auto g = TaskGroup::create(ex);
    std::atomic<int> alive{0};
    g->spawn(forever(Alive(alive)));  // keeps the group open
    TaskRef stray = g->spawn([]() -> awaitable<void> {
      co_await yield();
      // The task raises this itself rather than being aborted through the group: the unrequested
      // case.
      throw boost::system::system_error(asio::error::operation_aborted);
    }());
    std::atomic<bool> started{false};
    TaskRef aborted = g->spawn([](std::atomic<bool>& started, Alive a) -> awaitable<void> {
      started = true;
      co_await forever(std::move(a));
    }(started, Alive(alive)));
    stray_id = stray.id;
    aborted_id = aborted.id;
    while (!started.load()) co_await yield();  // aborted while it waits, not before it starts
    co_await TaskGroup::abort_and_wait(aborted);
    while (g->task_count() != 1) co_await yield();
    g->shutdown();
    co_await wait_until_zero(alive);
  });
  // The loggers are flushed so that every line written during the run is in the stream before it
  // is read.
  spdlog::apply_all([](const base::log::Logger& l) { l->flush(); });
  base::log::set_sinks(saved);
  const std::string text = log.str();
  ASSERT_TRUE(stray_id && aborted_id);
  EXPECT_NE(text.find(fmt::format("task {} ended with an unrequested abort", *stray_id)),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(fmt::format("task {} ended", *aborted_id)), std::string::npos) << text;
  // Searches again from just past the first match; no second match means only one task logged an
  // unrequested abort.
  EXPECT_EQ(text.find("unrequested abort", text.find("unrequested abort") + 1), std::string::npos)
      << text;  // only the stray task's end
}

// Many groups, each driven through a random mix of spawns (also from inside
// tasks), child groups, single aborts, shutdowns and dropped references, on
// several threads at once. Every task frame must be destroyed and every
// group must end stopped.
TEST(TaskGroup, StressOnAMultiThreadRuntime) {
  constexpr int kGroups = 60;
  std::atomic<int> alive{0}, finished{0};
  run_mt([&](any_io_executor ex) -> awaitable<void> {
    for (int n = 0; n < kGroups; ++n) {
      asio::co_spawn(
          ex,
          [](any_io_executor ex, int seed, std::atomic<int>& alive,
             std::atomic<int>& finished) -> awaitable<void> {
            // Seeded by the group index, so each group repeats the same sequence of steps on every
            // run.
            std::minstd_rand rng(seed);
            auto g = TaskGroup::create(ex);
            std::vector<std::shared_ptr<TaskGroup>> kids{g->new_child(), g->new_child()};
            std::vector<TaskRef> refs;
            for (int i = 0; i < 40; ++i) {
              // About a third of the steps target a child group and the rest the parent; one spawn
              // in four is keep-open.
              auto& target = rng() % 3 == 0 ? kids[rng() % 2] : g;
              bool keep = rng() % 4 == 0;
              switch (rng() % 4) {
                case 0:
                  refs.push_back(target->spawn(forever(Alive(alive)), keep));
                  break;
                case 1:
                  refs.push_back(target->spawn(brief(Alive(alive)), keep));
                  break;
                case 2: {
                  // A task that spawns into its own group through a weak reference.
                  std::weak_ptr<TaskGroup> weak = target;
                  // The weak reference keeps the task from owning its own group, so dropping the
                  // last references still ends the group.
                  refs.push_back(target->spawn(
                      [](std::weak_ptr<TaskGroup> w, Alive a) -> awaitable<void> {
                        co_await yield();
                        // If the lock fails the spawn is skipped, and if the group is closed it is
                        // refused; either way the Alive is destroyed with the frame.
                        if (auto grp = w.lock()) grp->spawn(forever(std::move(a)));
                      }(weak, Alive(alive)),
                      keep));
                  break;
                }
                default:
                  // The chosen ref may already have ended or been refused; abort_and_wait must
                  // return in either case.
                  if (!refs.empty()) co_await TaskGroup::abort_and_wait(refs[rng() % refs.size()]);
              }
              if (rng() % 8 == 0) co_await yield();
            }
            // There are three endings: a full shutdown, a child shut down before its parent, or
            // dropping every owning reference.
            switch (rng() % 3) {
              case 0:
                g->shutdown();
                co_await g->wait_stopped();
                for (auto& k : kids) co_await k->wait_stopped();
                break;
              case 1:
                kids[0]->shutdown();
                co_await kids[0]->wait_stopped();
                g->shutdown();
                co_await g->wait_stopped();
                break;
              default:
                kids.clear();
                g.reset();  // the last owning references go
            }
            ++finished;
          }(ex, n, alive, finished),
          asio::detached);
    }
    while (finished.load() != kGroups) co_await yield();
    // Each detached group coroutine increments finished as its last step; only then do the tests
    // wait for all frames to be gone.
    co_await wait_until_zero(alive);
  });
  EXPECT_EQ(alive.load(), 0);
}

}  // namespace
