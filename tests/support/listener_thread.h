#pragma once
// Internal to the test listeners: an io_context on a thread of its own, and
// the queue through which accepted connections reach the test.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace test_support {

class ListenerThread {
 public:
  ListenerThread() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ListenerThread() { stop({}); }

  boost::asio::io_context& io() { return io_; }

  // Runs `close_all` on the listener's thread, then lets the thread finish
  // the work that is left and joins it.
  void stop(std::function<void()> close_all) {
    if (!thread_.joinable()) return;
    if (close_all) boost::asio::post(io_, std::move(close_all));
    guard_.reset();
    thread_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

template <class T>
class HandoffQueue {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  std::optional<T> pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, wait, [&] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace test_support
