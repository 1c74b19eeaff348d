#pragma once
// The bounded multi-producer queue between the stack's parts and its callers.
// Closing it discards what is still queued: a closed stack or endpoint has no
// reader left that could want those packets.

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace netstack::detail {

enum class PushResult { Ok, Full, Closed };

template <class T>
class Queue {
 public:
  Queue(boost::asio::any_io_executor ex, size_t capacity) : ch_(std::move(ex), capacity) {}

  // Never waits.
  PushResult try_push(T&& v) {
    if (closed_.load(std::memory_order_acquire)) return PushResult::Closed;
    if (ch_.try_send(boost::system::error_code{}, std::move(v))) return PushResult::Ok;
    return closed_.load(std::memory_order_acquire) || !ch_.is_open() ? PushResult::Closed
                                                                     : PushResult::Full;
  }

  // Waits for room; false when the queue is (or becomes) closed or the wait
  // is cancelled.
  boost::asio::awaitable<bool> push(T v) {
    if (closed_.load(std::memory_order_acquire)) co_return false;
    if (ch_.try_send(boost::system::error_code{}, std::move(v))) co_return true;
    auto [ec] = co_await ch_.async_send(boost::system::error_code{}, std::move(v),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // The next item; nothing once the queue is closed or the wait is cancelled.
  boost::asio::awaitable<std::optional<T>> pop() {
    std::optional<T> out;
    if (ch_.try_receive([&](boost::system::error_code ec, T v) {
          if (!ec) out.emplace(std::move(v));
        })) {
      co_return out;
    }
    auto [ec, v] = co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) out.emplace(std::move(v));
    co_return out;
  }

  void close() {
    closed_.store(true, std::memory_order_release);
    ch_.close();
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> ch_;
  std::atomic<bool> closed_{false};
};

}  // namespace netstack::detail
