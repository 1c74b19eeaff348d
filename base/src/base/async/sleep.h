#pragma once
// Cancellation-aware sleeps for coroutines on the shared io_context.
//
//   co_await base::async::sleep(std::chrono::milliseconds(100));
//
// Cancellation (a task abort, the losing side of `||`, a cancellation slot)
// ends the sleep at once by throwing boost::system::system_error with
// operation_aborted, like every Asio operation awaited with use_awaitable.
// A duration too large to be represented as a deadline sleeps until
// cancelled; zero or negative durations still yield to the executor once.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace base::async {

boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace base::async
