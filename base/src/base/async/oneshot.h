#pragma once
// One value, sent once, from one place to one waiter (a reply to a request).
//
//   auto [tx, rx] = base::async::oneshot<Reply>();
//   tx.send(reply);                       // never waits; false if rx is gone
//   std::optional<Reply> r = co_await rx.receive();   // nullopt: tx dropped unsent
//
// Both ends are move-only. Destroying the sender without sending completes
// the receive with nullopt. A receive that is cancelled (throwing
// boost::system::system_error(operation_aborted)) leaves a value in place for
// the next receive. Thread-safe on a multi-thread io_context.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/wait_list.h"

namespace base::async {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList<std::optional<T>> waiters;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      finish();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { finish(); }

  // Delivers `v`; false when the receiver is gone or a value was sent before.
  bool send(T v) {
    if (!st_) return false;
    auto st = std::move(st_);
    std::lock_guard g(st->mu);
    st->sender_gone = true;
    if (st->receiver_gone) return false;
    std::optional<T> item(std::move(v));
    if (!st->waiters.wake_one(item)) st->value = std::move(item);
    return true;
  }

  // True when the receiver was destroyed (the reply is no longer wanted).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard g(st_->mu);
    return st_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  void finish() {
    if (!st_) return;
    // Taken out first: with the receiver gone this is the last reference,
    // and the state (its mutex with it) must outlive the lock held here.
    auto st = std::move(st_);
    std::lock_guard g(st->mu);
    st->sender_gone = true;
    st->waiters.wake_all([] { return std::optional<T>(); });
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      finish();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { finish(); }

  // The value, or nullopt when the sender went away without sending (or the
  // value was already received).
  boost::asio::awaitable<std::optional<T>> receive() {
    auto st = st_;
    auto out = co_await detail::try_or_park<std::optional<T>>(
        st, st->mu, st->waiters,
        [s = st.get()]() -> std::optional<std::optional<T>> {
          if (s->value) {
            std::optional<T> v = std::move(s->value);
            s->value.reset();
            return v;
          }
          if (s->sender_gone) return std::optional<T>();
          return std::nullopt;
        },
        [](auto&) {});
    if (out.status != WaitStatus::Ready) throw_cancelled();
    co_return std::move(*out.result);
  }

  // Never waits: the value if it has arrived.
  std::optional<T> try_receive() {
    std::lock_guard g(st_->mu);
    std::optional<T> v = std::move(st_->value);
    st_->value.reset();
    return v;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  void finish() {
    if (!st_) return;
    std::optional<T> drop;
    {
      std::lock_guard g(st_->mu);
      st_->receiver_gone = true;
      drop = std::move(st_->value);
      st_->value.reset();
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace base::async
