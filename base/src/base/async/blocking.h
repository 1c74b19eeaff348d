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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::async {

boost::asio::thread_pool& blocking_pool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      blocking_pool(), [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace base::async
