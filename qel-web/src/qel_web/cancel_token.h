#pragma once
// A one-way cancellation signal shared by handles: once cancelled it stays
// cancelled, and every present and later waiter is woken.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel_web {

class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  // Thread-safe and idempotent.
  void cancel() const {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled) return;
      state_->cancelled = true;
      waiters.swap(state_->waiters);
    }
    for (auto& w : waiters) w();
  }

  bool is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
  }

  // Completes once the token is cancelled (at once when it already is).
  // Not a coroutine itself: the initiation is handed straight to the caller's
  // co_await, which keeps its captured state alive exactly once.
  boost::asio::awaitable<void> wait() const {
    auto initiation = [state = state_](auto handler) {
      auto ex = boost::asio::get_associated_executor(handler);
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      auto resume = [shared, ex]() { boost::asio::post(ex, std::move(*shared)); };
      std::unique_lock lock(state->mutex);
      if (state->cancelled) {
        lock.unlock();
        resume();
        return;
      }
      state->waiters.emplace_back(std::move(resume));
    };
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        std::move(initiation), boost::asio::use_awaitable);
  }

 private:
  struct State {
    std::mutex mutex;
    bool cancelled = false;
    std::vector<std::function<void()>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qel_web
