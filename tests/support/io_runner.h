#pragma once
// A multi-thread io_context for client code under test: `run` starts a
// coroutine on it and blocks the test thread until the coroutine returns.
// Declare it before the objects that use its executor, so that they are
// gone before its threads are joined.

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace test_support {

class IoRunner {
 public:
  explicit IoRunner(int threads = 2) : guard_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // A call that a task here left on the blocking pool never completes into
  // the destroyed io_context: its destruction stops and waits for such calls
  // (base/async/blocking.h).
  ~IoRunner() {
    guard_.reset();
    for (auto& t : threads_) t.join();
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
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace test_support
