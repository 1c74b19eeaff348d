#pragma once
// The bounded queues and shutdown signals of the endpoint pool.
//
// A queue has counted senders and one receiver. When the last sender goes,
// the receiver still gets every queued item and then the end; when the
// receiver goes, senders see the queue closed. Built on Asio's
// concurrent_channel, whose close() drops buffered items, so the end travels
// in band as an empty item.
//
// A `Latch` is a one-shot signal: every current and later wait completes once
// it has fired.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::endpoint {

enum class TrySend { Ok, Full, Closed };

namespace detail {

template <class T>
struct QueueState {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     std::optional<T>)>;
  QueueState(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : channel(ex, capacity), executor(ex) {}
  Channel channel;
  boost::asio::any_io_executor executor;
  std::atomic<std::size_t> senders{0};
  std::atomic<bool> receiver_gone{false};

  // Closing and the end item are handed to the executor rather than done in
  // place: a holder may be destroyed while the runtime shuts the channel down
  // under its own lock, and must not take that lock again.
  //
  // The channel itself is never closed: in Boost 1.81 close() leaves blocked
  // senders waiting for ever (and cancelling them afterwards misreads them).
  // Instead, senders check `receiver_gone` first, blocked ones are cancelled,
  // and the buffer is drained, which also completes any sender that blocked
  // in between.
  void close_later(std::shared_ptr<QueueState> self) {
    receiver_gone.store(true, std::memory_order_release);
    boost::asio::post(executor, [self = std::move(self)] {
      self->channel.cancel();
      while (self->channel.try_receive([](boost::system::error_code, std::optional<T>) {})) {
      }
    });
  }
  void end_later(std::shared_ptr<QueueState> self) {
    boost::asio::post(executor, [self = std::move(self)] {
      if (self->receiver_gone.load(std::memory_order_acquire)) return;
      if (self->channel.try_send(boost::system::error_code{}, std::optional<T>())) return;
      // Full: the end waits behind the queued items.
      auto ex = self->executor;
      boost::asio::co_spawn(
          ex,
          [self]() -> boost::asio::awaitable<void> {
            co_await self->channel.async_send(boost::system::error_code{}, std::optional<T>(),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
          },
          boost::asio::detached);
    });
  }
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {
    if (s_) s_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  QueueSender(const QueueSender& o) : QueueSender(o.s_) {}
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Puts `v` on the queue without waiting; `v` is moved from only on Ok.
  TrySend try_send(T& v) {
    if (is_closed()) return TrySend::Closed;
    // The channel moves from the item only when it takes it.
    std::optional<T> item(std::move(v));
    if (s_->channel.try_send(boost::system::error_code{}, std::move(item))) return TrySend::Ok;
    v = std::move(*item);
    return is_closed() ? TrySend::Closed : TrySend::Full;
  }

  // Waits for room; false when the receiver has gone (the item is dropped).
  boost::asio::awaitable<bool> send(T v) {
    auto s = s_;  // the state outlives this sender while the send waits
    if (is_closed()) co_return false;
    std::optional<T> item(std::move(v));
    if (s->channel.try_send(boost::system::error_code{}, std::move(item))) co_return true;
    auto [ec] = co_await s->channel.async_send(boost::system::error_code{}, std::move(item),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  bool is_closed() const { return !s_ || s_->receiver_gone.load(std::memory_order_acquire); }

  // Lets go of the queue; the last sender to go ends the stream.
  void reset() {
    if (!s_) return;
    auto s = std::move(s_);
    if (s->senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    s->end_later(s);
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&& o) noexcept : s_(std::move(o.s_)), ended_(o.ended_) {}
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
      ended_ = o.ended_;
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  // The next item, or nothing once every sender has gone and the queue is drained.
  boost::asio::awaitable<std::optional<T>> recv() { return recv(boost::asio::cancellation_slot()); }

  // The same, ending with nothing (not the end) when `stop` cancels the wait.
  boost::asio::awaitable<std::optional<T>> recv(boost::asio::cancellation_slot stop) {
    auto s = s_;
    if (!s || ended_) co_return std::nullopt;
    bool end = false;
    if (auto ready = try_recv(end)) co_return ready;
    if (end) co_return std::nullopt;
    auto [ec, v] = co_await s->channel.async_receive(boost::asio::bind_cancellation_slot(
        stop, boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (ec || !v) {
      // A cancelled wait is not the end of the stream.
      if (ec != boost::asio::experimental::error::channel_cancelled &&
          ec != boost::asio::error::operation_aborted)
        ended_ = true;
      co_return std::nullopt;
    }
    co_return std::move(v);
  }

  // An item if one is ready now. `ended` tells the end of the stream apart
  // from an empty queue.
  std::optional<T> try_recv(bool& ended) {
    ended = ended_;
    if (!s_ || ended_) {
      ended = true;
      return std::nullopt;
    }
    std::optional<T> out;
    bool end = false;
    s_->channel.try_receive([&](boost::system::error_code ec, std::optional<T> v) {
      if (ec || !v) {
        end = true;
      } else {
        out = std::move(v);
      }
    });
    if (end) ended_ = ended = true;
    return out;
  }

  bool ended() const { return ended_; }

  // Refuses further items; queued ones are dropped.
  void close() {
    if (s_) s_->close_later(s_);
    s_.reset();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
  bool ended_ = false;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(const boost::asio::any_io_executor& ex,
                                                       std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(ex, capacity);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

// Stops the waits of one task: a cancellation signal emitted on the task's
// own executor (strand), and a flag the task reads between waits. The task
// binds `slot()` to each wait; a wait that ends cancelled, or a set `stopped`,
// means shut down.
class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  explicit StopSignal(boost::asio::any_io_executor task_ex) : ex_(std::move(task_ex)) {}

  // Call on the task's executor only.
  bool stopped() const { return stopped_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // Any thread.
  void stop() {
    boost::asio::post(ex_, [self = shared_from_this()] {
      self->stopped_ = true;
      self->signal_.emit(boost::asio::cancellation_type::terminal);
    });
  }

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::cancellation_signal signal_;
  bool stopped_ = false;
};

// One-shot signal shared by its holders.
class Latch {
 public:
  // An empty latch: firing it does nothing.
  Latch() = default;
  explicit Latch(const boost::asio::any_io_executor& ex) : s_(std::make_shared<State>(ex)) {}

  explicit operator bool() const { return s_ != nullptr; }

  void fire() const {
    if (!s_ || s_->fired.exchange(true, std::memory_order_acq_rel)) return;
    // Woken from the executor, for the same reason as queues close there.
    boost::asio::post(s_->channel.get_executor(), [s = s_] { s->channel.close(); });
    std::vector<std::weak_ptr<StopSignal>> watchers;
    {
      std::lock_guard lock(s_->mutex);
      watchers.swap(s_->watchers);
    }
    for (auto& w : watchers)
      if (auto sig = w.lock()) sig->stop();
  }

  // Stops `sig` when the latch fires (at once if it has). The latch keeps only
  // a weak reference: a task that ends simply drops its signal.
  void watch(const std::shared_ptr<StopSignal>& sig) const {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->fired.load(std::memory_order_acquire)) {
        auto& w = s_->watchers;
        if (w.size() >= s_->prune_at) {
          std::erase_if(w, [](const auto& x) { return x.expired(); });
          s_->prune_at = std::max<std::size_t>(16, 2 * w.size());
        }
        w.push_back(sig);
        return;
      }
    }
    sig->stop();
  }
  bool fired() const { return s_ && s_->fired.load(std::memory_order_acquire); }

  // Completes when the latch fires (at once if it has).
  boost::asio::awaitable<void> wait() const {
    auto s = s_;
    if (!s) co_return;
    while (!s->fired.load(std::memory_order_acquire)) {
      auto [ec] =
          co_await s->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::experimental::error::channel_cancelled ||
          ec == boost::asio::error::operation_aborted) {
        co_return;  // the wait itself was cancelled
      }
    }
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : channel(ex, 0) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    std::atomic<bool> fired{false};
    std::mutex mutex;
    std::vector<std::weak_ptr<StopSignal>> watchers;
    std::size_t prune_at = 16;
  };
  std::shared_ptr<State> s_;
};

// Fires a latch when it goes: the owner's end is the signal.
class LatchOnDrop {
 public:
  LatchOnDrop() = default;
  explicit LatchOnDrop(Latch l) : latch_(std::move(l)) {}
  LatchOnDrop(LatchOnDrop&& o) noexcept : latch_(std::exchange(o.latch_, Latch{})) {}
  LatchOnDrop& operator=(LatchOnDrop&& o) noexcept {
    if (this != &o) {
      fire();
      latch_ = std::exchange(o.latch_, Latch{});
    }
    return *this;
  }
  ~LatchOnDrop() { fire(); }
  void fire() { std::exchange(latch_, Latch{}).fire(); }

 private:
  Latch latch_;
};

}  // namespace corvane::endpoint
