#pragma once
// Runs coroutines on one io_context served by several threads, the way the
// program runs, and hands exceptions back to the test.

#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace test_async {

inline constexpr int kThreads = 4;

// Runs `main` (and whatever it spawns) until the io_context has no work left.
template <class F>
void run_mt(F make_main, int threads = kThreads) {
  boost::asio::io_context io(threads);
  std::exception_ptr failure;
  boost::asio::co_spawn(io, make_main(io.get_executor()), [&](std::exception_ptr e) {
    if (e) failure = e;
  });
  std::vector<std::jthread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  pool.clear();
  if (failure) std::rethrow_exception(failure);
}

// Lets the other tasks run before this one goes on.
inline boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace test_async
