#pragma once
// The bounded multi-producer queue between the stack's parts and its callers,
// over the toolkit's channel. Closing it ends both sides at once and
// discards what is still queued: a closed stack or endpoint has no reader
// left that could want those packets.

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/channel.h"

namespace netstack::detail {

enum class PushResult { Ok, Full, Closed };

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : Queue(base::async::channel<T>(capacity)) {}

  // Never waits.
  PushResult try_push(T&& v) {
    if (closed()) return PushResult::Closed;
    switch (tx_.try_send(std::move(v))) {
      case base::async::TrySend::Ok:
        return PushResult::Ok;
      case base::async::TrySend::Full:
        return PushResult::Full;
      case base::async::TrySend::Closed:
        break;
    }
    return PushResult::Closed;
  }

  // Waits for room; false when the queue is (or becomes) closed or the wait
  // is cancelled (the item is then dropped).
  boost::asio::awaitable<bool> push(T v) {
    if (closed()) co_return false;
    // Parking costs a timer; under load there is usually room.
    switch (tx_.try_send(std::move(v))) {
      case base::async::TrySend::Ok:
        co_return true;
      case base::async::TrySend::Closed:
        co_return false;
      case base::async::TrySend::Full:
        break;
    }
    try {
      co_return co_await tx_.send(std::move(v));
    } catch (const boost::system::system_error&) {
      co_return false;
    }
  }

  // The next item; nothing once the queue is closed or when the wait is
  // cancelled (a cancelled wait takes no item).
  boost::asio::awaitable<std::optional<T>> pop() {
    if (closed()) co_return std::nullopt;
    if (auto v = rx_.try_receive()) co_return v;
    try {
      auto v = co_await rx_.receive();
      if (closed()) co_return std::nullopt;
      co_return v;
    } catch (const boost::system::system_error&) {
      co_return std::nullopt;
    }
  }

  void close() {
    closed_.store(true, std::memory_order_release);
    tx_.close();
    rx_.close();
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  explicit Queue(std::pair<base::async::Sender<T>, base::async::Receiver<T>> ends)
      : tx_(std::move(ends.first)), rx_(std::move(ends.second)) {}

  base::async::Sender<T> tx_;
  base::async::Receiver<T> rx_;
  std::atomic<bool> closed_{false};
};

}  // namespace netstack::detail
