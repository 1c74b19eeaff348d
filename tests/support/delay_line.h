#pragma once
// One direction of a path with a one-way delay that can change while
// traffic runs, as a route that moves does. Packets leave in the order they
// came (FIFO, each with the time it may leave), released by one timer on
// the path's own executor: no thread sleeps, none is made per packet. When
// the delay falls, a packet still waits behind the ones before it. The line
// outlives its `run`: stop the executor's context before dropping it.
//
// Header-only and free of test frameworks: the benchmarks delay with it too.

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support {

template <class Packet>
class DelayLine {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DelayLine(boost::asio::any_io_executor ex) : timer_(std::move(ex)) {}

  // From any thread; holds for the packets that enter from now on.
  void set_delay(Clock::duration d) { delay_ = d.count(); }
  Clock::duration delay() const { return Clock::duration(delay_.load()); }

  // On the executor. The packet back when it may go on at once (no delay
  // and none waiting), so an undelayed path stays as it was; otherwise it
  // is queued for `run`.
  std::optional<Packet> admit(Packet p) {
    const auto d = delay();
    if (d == Clock::duration::zero() && queue_.empty()) return p;
    auto at = Clock::now() + d;
    if (!queue_.empty() && at < queue_.back().at) at = queue_.back().at;
    queue_.push_back({at, std::move(p)});
    // The releaser sleeps without a deadline while the queue is empty.
    if (queue_.size() == 1) timer_.cancel();
    return std::nullopt;
  }

  // On the executor: hands each queued packet to `deliver` (a callable
  // returning awaitable<bool>) when its time comes, until `deliver` says
  // false or the executor stops.
  template <class Deliver>
  boost::asio::awaitable<void> run(Deliver deliver) {
    for (;;) {
      timer_.expires_at(queue_.empty() ? Clock::time_point::max() : queue_.front().at);
      auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)ec;  // expiry or a wake-up from `admit`: the queue says which
      while (!queue_.empty() && queue_.front().at <= Clock::now()) {
        Packet p = std::move(queue_.front().packet);
        queue_.pop_front();
        if (!co_await deliver(std::move(p))) co_return;
      }
    }
  }

 private:
  struct Held {
    Clock::time_point at;
    Packet packet;
  };
  boost::asio::steady_timer timer_;
  std::atomic<Clock::rep> delay_{0};
  std::deque<Held> queue_;
};

}  // namespace support
