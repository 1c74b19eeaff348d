/*
 * Tests the route pipeline. merge_routes combines input, server and peer routes into one ordered
 * list. RouteState holds the three sources and publishes the merged list on a watch only when that
 * list changes. route_watch_task relays that watch to another one, and RouteList stores a sorted
 * copy for readers. The state and task tests read watch versions to see exactly how often a list
 * was published; route text has the form "net/prefix,target".
 */
#include "qel_core/core/route_list.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/run_mt.h"

namespace {

namespace asio = boost::asio;
using qel_core::context::InputRoute;
using qel_core::core::RouteList;
using qel_core::core::Routes;
using qel_core::core::RouteState;

// Parses one "net/prefix,target" text and marks the test failed if it does not parse.
InputRoute route(const char* text) {
  auto r = InputRoute::parse(text);
  EXPECT_TRUE(r) << text;
  return *r;
}

Routes routes(std::initializer_list<const char*> texts) {
  Routes out;
  for (auto t : texts) out.push_back(route(t));
  return out;
}

TEST(MergeRoutes, InputFirstThenLearnedByPrefixLength) {
  // Longest prefix first: the /24 input route, then the /16 learned route, then the /8 input
  // route.
  EXPECT_EQ(
      qel_core::core::merge_routes(routes({"10.0.0.0/8,10.26.0.2", "192.168.1.0/24,10.26.0.3"}),
                                   routes({"172.16.0.0/16,10.26.0.4"}), {}),
      routes({"192.168.1.0/24,10.26.0.3", "172.16.0.0/16,10.26.0.4", "10.0.0.0/8,10.26.0.2"}));
}

TEST(MergeRoutes, OverlapsWithInputRoutesAndDuplicateNetsAreDropped) {
  struct Case {
    const char* name;
    Routes input, server, peer, combined;
  };
  // The columns are the input, server and peer routes and the merged result. A learned route that
  // lies inside or contains an input net is dropped, and host bits are masked before comparing.
  // One route per net survives, the one with the lowest target. At equal prefix length, input
  // routes come before learned ones, which are ordered by net.
  const Case cases[] = {
      {"learned inside an input route",
       routes({"10.0.0.0/8,10.26.0.2"}),
       routes({"10.1.0.0/16,10.26.0.9"}),
       {},
       routes({"10.0.0.0/8,10.26.0.2"})},
      {"learned containing an input route (host bits ignored)",
       routes({"10.1.2.3/24,10.26.0.2"}),
       {},
       routes({"10.0.0.9/8,10.26.0.9"}),
       routes({"10.1.2.3/24,10.26.0.2"})},
      {"one route per net, lowest target wins",
       {},
       routes({"172.16.0.0/16,10.26.0.9"}),
       routes({"172.16.0.0/16,10.26.0.5", "172.16.0.0/16,10.26.0.7"}),
       routes({"172.16.0.0/16,10.26.0.5"})},
      {"same prefix: input before learned, learned sorted by net",
       routes({"192.168.9.0/24,10.26.0.2"}), routes({"192.168.5.0/24,10.26.0.3"}),
       routes({"192.168.1.0/24,10.26.0.4"}),
       routes(
           {"192.168.9.0/24,10.26.0.2", "192.168.1.0/24,10.26.0.4", "192.168.5.0/24,10.26.0.3"})},
      {"nothing", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qel_core::core::merge_routes(c.input, c.server, c.peer), c.combined) << c.name;
  }
}

TEST(RouteState, PublishesOnlyOnChange) {
  RouteState state;
  auto rx = state.subscribe();
  const auto v0 = state.watch_version();
  state.set_input_routes(routes({"10.0.0.0/8,10.26.0.2"}));
  const auto v1 = state.watch_version();
  // watch_version goes up by exactly one for each published list.
  EXPECT_EQ(v1, v0 + 1);
  state.set_input_routes(routes({"10.0.0.0/8,10.26.0.2"}));
  EXPECT_EQ(state.watch_version(), v1);  // same list: nothing published
  state.set_server_routes(routes({"10.5.0.0/16,10.26.0.9"}));
  EXPECT_EQ(state.watch_version(), v1);  // dropped as overlapping: combined unchanged
  state.set_peer_routes(routes({"172.16.0.0/16,10.26.0.4"}));
  EXPECT_EQ(state.watch_version(), v1 + 1);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), state.combined());
  EXPECT_EQ(state.combined(), routes({"172.16.0.0/16,10.26.0.4", "10.0.0.0/8,10.26.0.2"}));
}

// Setters racing on several threads: the watch ends with the final combined list.
TEST(RouteState, ConcurrentSettersLeaveTheNewestListOnTheWatch) {
  RouteState state;
  auto rx = state.subscribe();
  {
    // The jthreads join when this block ends, so every setter has finished before the final check.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        // Each thread writes one of seven /24 nets under its own 10.(t+1) range, so no two threads
        // write the same net.
        for (int i = 0; i < 300; ++i) {
          Routes r = {route(
              ("10." + std::to_string(t + 1) + "." + std::to_string(i % 7) + ".0/24,10.26.0.2")
                  .c_str())};
          if (t == 0) state.set_input_routes(r);
          if (t == 1) state.set_server_routes(r);
          if (t == 2) state.set_peer_routes(r);
        }
      });
    }
  }
  // Whatever order the setters ran in, the watch holds the list that combined() now returns.
  EXPECT_EQ(rx.borrow(), state.combined());
}

// Driven step by step on one thread, so "before the task looks again" is exact.
TEST(RouteWatchTask, RelaysChangesOnlyWhenTheyDifferAndEndsWhenNobodyListens) {
  // A single-threaded io_context driven by poll() runs only ready work, so each check sees the
  // task after exactly the changes made since the last poll.
  asio::io_context io(1);
  RouteState state;
  state.set_input_routes(routes({"10.0.0.0/8,10.26.0.2"}));
  auto [dest_tx, dest_rx] = base::async::watch<Routes>({});
  bool ended = false;
  // The coroutine lambda captures nothing. Its arguments, including the reference to ended, live
  // in the coroutine frame, and ended outlives every poll.
  asio::co_spawn(
      io,
      [](base::async::WatchReceiver<Routes> src, base::async::WatchSender<Routes> dst,
         bool& ended) -> asio::awaitable<void> {
        co_await qel_core::core::route_watch_task(std::move(src), std::move(dst));
        ended = true;
      }(state.subscribe(), std::move(dest_tx), ended),
      asio::detached);
  io.poll();
  // The first pass publishes the list that exists at the start.
  EXPECT_TRUE(dest_rx.has_changed());
  EXPECT_EQ(dest_rx.borrow_and_update(), routes({"10.0.0.0/8,10.26.0.2"}));
  const auto v = dest_rx.version();

  // Changed and changed back before the task runs: nothing is published.
  state.set_peer_routes(routes({"172.16.0.0/16,10.26.0.4"}));
  // The watch keeps only the latest value, which equals the list last relayed, so the task
  // publishes nothing.
  state.set_peer_routes({});
  io.poll();
  EXPECT_EQ(dest_rx.version(), v);

  state.set_server_routes(routes({"192.168.0.0/24,10.26.0.5"}));
  io.poll();
  EXPECT_EQ(dest_rx.version(), v + 1);
  EXPECT_EQ(dest_rx.borrow_and_update(),
            routes({"192.168.0.0/24,10.26.0.5", "10.0.0.0/8,10.26.0.2"}));

  // The destination's last receiver goes: the task ends at the next change.
  { auto gone = std::move(dest_rx); }
  EXPECT_FALSE(ended);
  state.set_server_routes({});
  io.poll();
  EXPECT_TRUE(ended);
}

TEST(RouteWatchTask, EndsWhenTheRouteStateGoes) {
  // run_mt runs the coroutine on several threads, so ended is a shared atomic rather than a plain
  // flag.
  test_async::run_mt([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto state = std::make_unique<RouteState>();
    auto [dest_tx, dest_rx] = base::async::watch<Routes>({});
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        ex,
        [](base::async::WatchReceiver<Routes> src, base::async::WatchSender<Routes> dst,
           std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
          co_await qel_core::core::route_watch_task(std::move(src), std::move(dst));
          *ended = true;
        }(state->subscribe(), std::move(dest_tx), ended),
        asio::detached);
    // Destroying the state closes the source watch, so the task returns. Its sender goes with it,
    // which closes dest_rx.
    state.reset();
    while (!*ended) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(dest_rx.is_closed());
  });
}

TEST(RouteList, SortedMostSpecificFirstWithoutDuplicates) {
  struct Case {
    Routes in, out;
  };
  const Case cases[] = {
      {{}, {}},
      {routes({"10.0.0.0/8,10.26.0.2"}), routes({"10.0.0.0/8,10.26.0.2"})},
      {routes({"10.0.0.0/8,10.26.0.2", "10.0.0.0/8,10.26.0.2"}), routes({"10.0.0.0/8,10.26.0.2"})},
      {routes({"10.0.0.0/8,10.26.0.3", "10.0.0.0/8,10.26.0.2"}),
       routes({"10.0.0.0/8,10.26.0.2", "10.0.0.0/8,10.26.0.3"})},
      {routes({"10.0.0.0/8,10.26.0.2", "192.168.1.0/24,10.26.0.2", "172.16.0.0/16,10.26.0.2",
               "10.1.0.0/24,10.26.0.2"}),
       routes({"10.1.0.0/24,10.26.0.2", "192.168.1.0/24,10.26.0.2", "172.16.0.0/16,10.26.0.2",
               "10.0.0.0/8,10.26.0.2"})},
  };
  // An empty RouteList loads an empty list, and each store replaces it with a sorted, deduplicated
  // copy.
  RouteList list;
  EXPECT_TRUE(list.load()->empty());
  for (const auto& c : cases) {
    list.store(c.in);
    EXPECT_EQ(*list.load(), c.out);
  }
}

}  // namespace
