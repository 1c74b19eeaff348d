#pragma once
// A multi-thread io_context for the library's tests, and a way to run one
// coroutine on it to completion from the test thread.

#include <chrono>
#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace corvane_test {

class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `make()` (returning an awaitable) on the runtime and waits for its result.
  template <class F>
  auto run(F make) {
    using T = typename decltype(make())::value_type;
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await make();
              promise.set_value();
            } else {
              promise.set_value(co_await make());
            }
          } catch (...) {
            promise.set_exception(std::current_exception());
          }
        },
        boost::asio::detached);
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace corvane_test
