#pragma once
// A multi-thread io_context for client code under test: `run` starts a
// coroutine on it and blocks the test thread until the coroutine returns.
// Declare it before the objects that use its executor, so that they are
// gone before its threads are joined.

#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/blocking.h"

namespace test_support {

class IoRunner {
 public:
  explicit IoRunner(int threads = 2) : guard_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoRunner() {
    guard_.reset();
    for (auto& t : threads_) t.join();
    wait_for_blocking_calls();
  }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& io() { return io_; }

  // `f` returns an awaitable<T>; the result (or exception) comes back here.
  template <class F>
  auto run(F&& f) {
    return boost::asio::co_spawn(io_, std::forward<F>(f)(), boost::asio::use_future).get();
  }

 private:
  // A blocking call that a task here started may still run on the shared
  // pool, and its completion holds this io_context's executor: every pool
  // thread takes one step of a barrier, which it reaches only when the work
  // queued before it is done.
  static void wait_for_blocking_calls() {
    // Shared: the last pool thread still touches it after the wait returns.
    auto all = std::make_shared<std::latch>(base::async::kBlockingThreads);
    for (int i = 0; i < base::async::kBlockingThreads; ++i) {
      boost::asio::post(base::async::blocking_pool(), [all] { all->arrive_and_wait(); });
    }
    all->wait();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace test_support
