#pragma once
// Bounded multi-producer channel for coroutines on a multi-thread io_context.
//
//   auto [tx, rx] = base::async::channel<Frame>(512);
//   co_await tx.send(std::move(f));          // waits while the channel is full
//   tx.try_send(std::move(f));               // Full / Closed without waiting
//   while (auto f = co_await rx.receive()) { ... }   // nullopt: closed and drained
//
// - Items arrive in the order they were accepted; capacity is at least 1.
// - Closing from the sending side (Sender::close, or the last Sender
//   destroyed) refuses further sends; the receivers still get every item
//   already buffered, then nullopt.
// - Closing from the receiving side (Receiver::close, or the last Receiver
//   destroyed) makes sends fail (false / Closed); an explicit close keeps the
//   buffered items for draining, dropping the last Receiver discards them.
// - Senders and Receivers are copyable handles of one channel (several
//   receivers share the items, each item goes to one of them).
//
// Cancellation: send and receive honour Asio cancellation (task abort,
// cancellation slots, awaitable_operators) and then throw
// boost::system::system_error(operation_aborted). A receive that is cancelled
// takes no item: the item stays for the next receive. A send that is cancelled
// while waiting for room drops its item and sends nothing.
//
// Cost: a send or receive that can complete at once does so under the lock
// without suspending the coroutine, arming a timer or parking an entry (Asio
// recycles the coroutine frame of the call itself). Only a wait
// that parks allocates its entry; only a receive_for/receive_until that parks
// arms a timer; a wake-up is one post to the waiter's executor.
//
// This channel is meant for every hot queue of the project in place of Asio's
// experimental::concurrent_channel (Boost 1.81), and this is the one place the
// latter's pitfalls are dealt with. None of them applies here:
//  - close() does not drop buffered items: receivers drain them first;
//  - close() does not leave senders blocked: parked senders are woken (false);
//  - closing during io_context shutdown is safe: the channel is not tied to an
//    io_context, parked waiters are destroyed with their context, and a close
//    from a destructor run by the shutdown only posts to it.
//
// Note on `rx.receive() || sleep(d)`: awaitable_operators discard the result
// of the branch that finished second, even when it did finish, so a receive
// that completed just as the sleep did loses its item there. Use
// receive_for / receive_until for a time-limited receive; they decide between
// item and time-out under the channel lock and never lose an item.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/wait_list.h"
#include "base/error.h"

namespace base::async {

enum class TrySend {
  Ok,
  Full,    // the item was not taken
  Closed,  // the item was not taken
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

// FIFO store of a channel's buffered items. Unlike std::deque it keeps its
// slots once it has grown, so a queue that fills and drains all day allocates
// nothing after its first peak.
template <class T>
class ItemRing {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& front() { return *slots_[head_]; }
  void push_back(T v) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) & (slots_.size() - 1)].emplace(std::move(v));
    ++count_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
  }
  void clear() {
    while (count_ > 0) pop_front();
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 8 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) {
      bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;  // a power of two in size
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mu;
  std::size_t capacity;
  ItemRing<T> items;
  // Parked receivers get an item, or nullopt when the channel is closed.
  WaitList<std::optional<T>> receivers;
  // Parked senders carry their item; they learn whether it was taken.
  WaitList<bool, std::optional<T>> senders;
  std::size_t sender_count = 1;
  std::size_t receiver_count = 1;
  bool send_closed = false;  // no more items will come
  bool recv_closed = false;  // no more items are wanted

  bool refuses_sends() const { return send_closed || recv_closed; }

  // Under mu: gives `v` to a parked receiver or the buffer; false when full.
  bool place(T& v) {
    if (auto r = receivers.pop()) {
      decltype(receivers)::complete(*r, std::optional<T>(std::move(v)));
      return true;
    }
    if (items.size() < capacity) {
      items.push_back(std::move(v));
      return true;
    }
    return false;
  }

  // Under mu: the next item, refilling the buffer from a parked sender.
  std::optional<T> take() {
    if (items.empty()) return std::nullopt;
    std::optional<T> v(std::move(items.front()));
    items.pop_front();
    if (auto s = senders.pop()) {
      items.push_back(std::move(*s->payload));
      s->payload.reset();
      decltype(senders)::complete(*s, true);
    }
    return v;
  }

  void close_sending() {
    send_closed = true;
    receivers.wake_all(
        [] { return std::optional<T>(); });  // parked receivers imply an empty buffer
    senders.wake_all([] { return false; });
  }

  void close_receiving(bool discard) {
    recv_closed = true;
    senders.wake_all([] { return false; });
    if (discard) items.clear();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) { retain(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      release();
      st_ = o.st_;
      retain();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; true when the item was accepted, false when the channel
  // is closed (the item is dropped).
  boost::asio::awaitable<bool> send(T v) {
    {
      std::lock_guard g(st_->mu);
      if (st_->refuses_sends()) co_return false;
      if (st_->place(v)) co_return true;
    }
    auto st = st_;  // the wait may outlast this handle
    auto out = co_await detail::park<bool>(
        st, st->mu, st->senders,
        [&]() -> std::optional<bool> {
          if (st->refuses_sends()) return false;
          if (st->place(v)) return true;
          return std::nullopt;
        },
        [&](auto& entry) { entry.payload.emplace(std::move(v)); });
    if (out.status != WaitStatus::Ready) throw_cancelled();
    co_return *out.result;
  }

  // Never waits. On Full or Closed `v` is left as it was.
  TrySend try_send(T&& v) {
    std::lock_guard g(st_->mu);
    if (st_->refuses_sends()) return TrySend::Closed;
    return st_->place(v) ? TrySend::Ok : TrySend::Full;
  }
  TrySend try_send(const T& v) {
    T copy(v);
    return try_send(std::move(copy));
  }

  // Refuses further sends for every Sender; receivers drain what is buffered.
  void close() {
    std::lock_guard g(st_->mu);
    st_->close_sending();
  }

  // True once sends are refused (closed by either side).
  bool is_closed() const {
    std::lock_guard g(st_->mu);
    return st_->refuses_sends();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  void retain() {
    std::lock_guard g(st_->mu);
    ++st_->sender_count;
  }
  void release() {
    if (!st_) return;
    std::lock_guard g(st_->mu);
    if (--st_->sender_count == 0) st_->close_sending();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) : st_(o.st_) { retain(); }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(const Receiver& o) {
    if (this != &o) {
      release();
      st_ = o.st_;
      retain();
    }
    return *this;
  }
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; nullopt once the sending side closed and the buffer is drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    {
      std::lock_guard g(st_->mu);
      if (auto v = st_->take()) co_return v;
      if (st_->send_closed) co_return std::nullopt;
    }
    auto out = co_await wait(std::chrono::steady_clock::time_point::max());
    if (out.status != WaitStatus::Ready) throw_cancelled();
    co_return std::move(*out.result);
  }

  // Like receive, but gives up at the deadline: an error of kind TimedOut,
  // or Closed once the sending side closed and the buffer is drained.
  boost::asio::awaitable<Result<T>> receive_until(std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard g(st_->mu);
      if (auto v = st_->take()) co_return std::move(*v);
      if (st_->send_closed) co_return fail(ErrorKind::Closed, "channel closed");
    }
    auto out = co_await wait(deadline);
    if (out.status == WaitStatus::Cancelled) throw_cancelled();
    if (out.status == WaitStatus::TimedOut)
      co_return fail(ErrorKind::TimedOut, "receive timed out");
    if (!*out.result) co_return fail(ErrorKind::Closed, "channel closed");
    co_return std::move(**out.result);
  }
  boost::asio::awaitable<Result<T>> receive_for(std::chrono::steady_clock::duration d) {
    return receive_until(detail::deadline_after(d));
  }

  // Never waits: an item, or nullopt when none is buffered (see is_drained).
  std::optional<T> try_receive() {
    std::lock_guard g(st_->mu);
    return st_->take();
  }

  // True when the sending side closed and nothing is left to receive.
  bool is_drained() const {
    std::lock_guard g(st_->mu);
    return st_->send_closed && st_->items.empty();
  }

  // Refuses further sends; what is buffered can still be received.
  void close() {
    std::lock_guard g(st_->mu);
    st_->close_receiving(false);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  boost::asio::awaitable<detail::ParkOutcome<std::optional<T>>> wait(
      std::chrono::steady_clock::time_point deadline) {
    auto st = st_;
    return detail::park<std::optional<T>>(
        st, st->mu, st->receivers,
        [st = st.get()]() -> std::optional<std::optional<T>> {
          if (auto v = st->take()) return v;
          if (st->send_closed) return std::optional<T>();
          return std::nullopt;
        },
        [](auto&) {}, deadline);
  }

  void retain() {
    std::lock_guard g(st_->mu);
    ++st_->receiver_count;
  }
  void release() {
    if (!st_) return;
    std::lock_guard g(st_->mu);
    if (--st_->receiver_count == 0) st_->close_receiving(true);
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A channel holding up to `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace base::async
