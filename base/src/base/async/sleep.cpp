/*
 * Sleeps on a steady_timer bound to the awaiting coroutine's executor; cancelling surfaces as the
 * timer wait's operation_aborted exception.
 */
#include "base/async/sleep.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/wait_list.h"

namespace base::async {

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  // deadline_after clamps non-positive durations to now and overflowing ones to the maximum time
  // point.
  return sleep_until(detail::deadline_after(d));
}

}  // namespace base::async
