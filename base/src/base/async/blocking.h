#pragma once
// The one pool for work that blocks (file reads and writes, a process spawn):
// it keeps such calls off the executor threads that run the tasks.
//
//   auto text = co_await base::async::run_blocking([p] { return read_file(p); });
//
// The function runs on the pool; the caller resumes on its own executor. The
// result type must be default-constructible (std::optional, Result<T> with a
// default-constructible T, ...). An exception thrown by the function reaches
// the caller.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::async {

// A few threads: the work is short file and process calls, and more of them
// would only contend for the same disk.
inline constexpr int kBlockingThreads = 4;

boost::asio::thread_pool& blocking_pool();

namespace detail {

// The function travels as a coroutine parameter, so it lives in the frame for
// as long as the call runs (a capturing lambda coroutine would not).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> call_blocking(F f) {
  co_return f();
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  // Built outside the co_await expression: g++ 12 may destroy the temporaries
  // of a co_await expression twice.
  // The work cannot be interrupted, so a cancellation of the caller is not
  // passed on: it would reach the pool task before its first step and end it
  // with an exception outside every handler (a terminate on the pool thread).
  // The caller sees its cancellation at its next wait instead.
  auto op =
      boost::asio::co_spawn(blocking_pool(), detail::call_blocking(std::move(f)),
                            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                                boost::asio::use_awaitable));
  co_return co_await std::move(op);
}

}  // namespace base::async
