/*
 * Tokens, sources and callbacks share one state. request_stop sets stopped once under the mutex,
 * wakes parked waits and runs the callbacks only after the lock is released. A token without state
 * never stops. Each callback gets an increasing id, so its destructor erases only its own entry.
 */
#include "base/async/stop.h"

#include <utility>
#include <vector>

namespace base::async {

bool StopToken::stop_requested() const {
  if (!st_) return false;
  std::lock_guard g(st_->mu);
  return st_->stopped;
}

boost::asio::awaitable<void> StopToken::wait() const {
  if (!st_) {
    // Never stops: park on a private state nobody will wake; cancellation
    // still ends the wait.
    auto never = std::make_shared<detail::StopState>();
    auto out = co_await detail::park<bool>(
        never, never->mu, never->waiters, []() -> std::optional<bool> { return std::nullopt; },
        [](auto&) {});
    if (out.status != WaitStatus::Ready) throw_cancelled();
    co_return;
  }
  auto st = st_;
  auto out = co_await detail::park<bool>(
      st, st->mu, st->waiters,
      [&]() -> std::optional<bool> {
        if (st->stopped) return true;
        return std::nullopt;
      },
      [](auto&) {});
  if (out.status != WaitStatus::Ready) throw_cancelled();
}

StopSource::StopSource() : st_(std::make_shared<detail::StopState>()) {}

bool StopSource::request_stop() const {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard g(st_->mu);
    if (st_->stopped) return false;
    st_->stopped = true;
    st_->waiters.wake_all([] { return true; });
    // The callbacks are moved out and run after the lock is released, so a callback may itself
    // lock this state (destroying a StopCallback, for instance) without deadlocking.
    callbacks.swap(st_->callbacks);
  }
  for (auto& [id, fn] : callbacks) fn();
  return true;
}

bool StopSource::stop_requested() const {
  std::lock_guard g(st_->mu);
  return st_->stopped;
}

StopCallback::StopCallback(const StopToken& token, std::function<void()> fn) : st_(token.st_) {
  if (!st_) return;
  {
    std::lock_guard g(st_->mu);
    if (!st_->stopped) {
      id_ = st_->next_callback++;
      st_->callbacks.emplace(id_, std::move(fn));
      registered_ = true;
      return;
    }
  }
  // Already stopped: fn runs at once on this thread, outside the lock, and registered_ stays
  // false, so the destructor does nothing.
  fn();
}

StopCallback::~StopCallback() {
  if (!registered_) return;
  std::lock_guard g(st_->mu);
  st_->callbacks.erase(id_);
}

}  // namespace base::async
