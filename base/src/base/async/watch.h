#pragma once
// A versioned single value: one sender replaces it, any number of receivers
// read the latest value and wait for the next change.
//
//   auto [tx, rx] = base::async::watch<Routes>(Routes{});
//   tx.send(routes);                          // replace, bump the version, wake
//   tx.send_if_modified([&](Routes& r) { ... return changed; });
//   Routes now = rx.borrow_and_update();      // read and mark as seen
//   while (co_await rx.changed()) { auto r = rx.borrow_and_update(); ... }
//
// - Every receiver remembers the version it has seen; changed() completes at
//   once when a newer version exists, otherwise at the next send. It returns
//   false once the sender is gone and no unseen version is left.
// - Destroying the sender closes the watch; receivers keep the last value.
// - Sending does not require receivers; receiver_count() tells whether any
//   are left.
// - changed() honours Asio cancellation (throws
//   boost::system::system_error(operation_aborted)) and then leaves the
//   receiver's seen version unchanged. changed_until gives up at a
//   deadline.
// Thread-safe on a multi-thread io_context; values are copied out under a
// short lock (use a shared_ptr<const X> value type for large values).

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/async/wait_list.h"
#include "base/error.h"

namespace base::async {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receiver_count = 0;
  WaitList<bool> waiters;

  void bump() {
    ++version;
    waiters.wake_all([] { return true; });
  }
};

}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      finish();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~WatchSender() { finish(); }

  // Replaces the value and wakes every receiver, changed or not.
  void send(T v) {
    std::lock_guard g(st_->mu);
    std::swap(st_->value, v);
    st_->bump();
  }

  // Calls f(value) under the lock; publishes (new version, wake) only when f
  // returns true. Returns what f returned.
  template <class F>
  bool send_if_modified(F&& f) {
    std::lock_guard g(st_->mu);
    if (!f(st_->value)) return false;
    st_->bump();
    return true;
  }

  // Publishes `v` only when it differs from the current value (operator==).
  bool send_if_changed(T v) {
    return send_if_modified([&](T& cur) {
      if (cur == v) return false;
      cur = std::move(v);
      return true;
    });
  }

  T get() const {
    std::lock_guard g(st_->mu);
    return st_->value;
  }
  uint64_t version() const {
    std::lock_guard g(st_->mu);
    return st_->version;
  }
  std::size_t receiver_count() const {
    std::lock_guard g(st_->mu);
    return st_->receiver_count;
  }
  // A new receiver that has seen the current version.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  void finish() {
    if (!st_) return;
    std::lock_guard g(st_->mu);
    st_->sender_gone = true;
    st_->waiters.wake_all([] { return false; });
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { retain(); }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!st_) return;
    std::lock_guard g(st_->mu);
    --st_->receiver_count;
  }

  // The current value, leaving the seen version as it is.
  T borrow() const {
    std::lock_guard g(st_->mu);
    return st_->value;
  }
  // The current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard g(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard g(st_->mu);
    return st_->version != seen_;
  }
  uint64_t version() const {
    std::lock_guard g(st_->mu);
    return st_->version;
  }
  // True once the sender is gone.
  bool is_closed() const {
    std::lock_guard g(st_->mu);
    return st_->sender_gone;
  }

  // Waits for a version newer than the one seen and marks it as seen: true;
  // false when the sender is gone and nothing unseen is left.
  boost::asio::awaitable<bool> changed() {
    auto r = co_await changed_until(std::chrono::steady_clock::time_point::max());
    co_return r.has_value();
  }

  // Like changed(), giving up at the deadline: an error of kind TimedOut, or
  // Closed when the sender is gone and nothing unseen is left.
  boost::asio::awaitable<Result<void>> changed_until(
      std::chrono::steady_clock::time_point deadline) {
    auto st = st_;
    const uint64_t seen = seen_;
    auto out = co_await detail::try_or_park<bool>(
        st, st->mu, st->waiters,
        [s = st.get(), seen]() -> std::optional<bool> {
          if (s->version != seen) return true;
          if (s->sender_gone) return false;
          return std::nullopt;
        },
        [](auto&) {}, deadline);
    if (out.status == WaitStatus::Cancelled) throw_cancelled();
    if (out.status == WaitStatus::TimedOut)
      co_return fail(ErrorKind::TimedOut, "no change in time");
    if (!*out.result) co_return fail(ErrorKind::Closed, "watch closed");
    std::lock_guard g(st->mu);
    seen_ = st->version;
    co_return Result<void>();
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard g(st_->mu);
    ++st_->receiver_count;
    seen_ = st_->version;
  }
  void retain() {
    std::lock_guard g(st_->mu);
    ++st_->receiver_count;
  }

  std::shared_ptr<detail::WatchState<T>> st_;
  uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st)};
}

}  // namespace base::async
