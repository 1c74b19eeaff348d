/*
 * Tests oneshot<T>(), which returns a sender and receiver pair for one value. The checks cover
 * delivery from another task, what each side sees when the other is dropped, the order in which a
 * last-held sender frees the state, and whether a cancelled receive still leaves a later send
 * deliverable.
 */
#include "base/async/oneshot.h"

#include <gtest/gtest.h>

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
using base::async::oneshot;
using test_async::run_mt;

TEST(Oneshot, ValueReachesAWaiterOnAnotherThread) {
  run_mt([](any_io_executor ex) -> awaitable<void> {
    // tx moves into the spawned task, which sends after 1ms so that the receive below is already
    // suspended.
    auto [tx, rx] = oneshot<std::string>();
    asio::co_spawn(
        ex,
        [](base::async::OneshotSender<std::string> tx) -> awaitable<void> {
          co_await base::async::sleep(1ms);
          EXPECT_TRUE(tx.send("reply"));
        }(std::move(tx)),
        asio::detached);
    EXPECT_EQ(co_await rx.receive(), "reply");
  });
}

TEST(Oneshot, DroppedSenderEndsTheWaitAndDroppedReceiverRefusesTheValue) {
  run_mt([](any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = oneshot<int>();
    asio::co_spawn(
        ex, [](base::async::OneshotSender<int>) -> awaitable<void> { co_return; }(std::move(tx)),
        asio::detached);
    // A dropped sender ends the receive with nullopt instead of leaving it suspended.
    EXPECT_EQ(co_await rx.receive(), std::nullopt);

    auto [tx2, rx2] = oneshot<int>();
    EXPECT_FALSE(tx2.is_closed());
    { auto gone = std::move(rx2); }
    EXPECT_TRUE(tx2.is_closed());
    EXPECT_FALSE(tx2.send(1));
  });
}

// The sender outliving the receiver holds the last reference to their
// state: dropping it frees the state only after its lock is released (the
// sanitizer presets catch the other order).
TEST(Oneshot, SenderDroppedLastFreesTheStateAfterItsLock) {
  auto [tx, rx] = oneshot<std::string>();
  { auto gone = std::move(rx); }
  { auto gone = std::move(tx); }
}

TEST(Oneshot, CancelledReceiveKeepsTheValueForTheNextOne) {
  run_mt([](any_io_executor) -> awaitable<void> {
    auto [tx, rx] = oneshot<int>();
    // The receive loses to the 2ms sleep before anything is sent. A later send and receive on the
    // same pair must still deliver 3.
    auto r = co_await (rx.receive() || base::async::sleep(2ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(co_await rx.receive(), 3);
  });
}

}  // namespace
