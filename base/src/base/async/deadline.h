#pragma once
// Time limits and stop requests for an operation that knows neither.
//
//   auto r = co_await base::async::with_deadline(5s, sock.async_connect(...));
//   if (!r) ... timed out (the operation was cancelled and has ended)
//   auto f = co_await base::async::until_stopped(token, read_frame(...));
//   if (!f) ... the stop was requested first
//
// The race runs on a strand of its own. Boost 1.81's parallel group (behind
// awaitable_operators' `||`) can emit a late cancellation to an operation
// that already completed when the group's operations run on several threads;
// for a socket operation that stale signal cancels whatever operation of the
// same kind the socket has pending next (a TLS handshake write, say). On one
// strand no operation can complete while the group is still being started,
// and no signal reaches a finished one. Never write `op || timer` by hand.
//
// The result of the operation is lost when the limit wins the race: use it for
// operations whose partial effect does not matter (connects, handshakes,
// whole-frame reads from a reader task). For channels use receive_for.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/stop.h"

namespace base::async {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> race_timer(std::chrono::nanoseconds limit,
                                                    boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) ||
                     timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(r)));
}

inline boost::asio::awaitable<void> race_timer_void(std::chrono::nanoseconds limit,
                                                    boost::asio::awaitable<void> op,
                                                    bool& finished) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) ||
                     timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  finished = r.index() == 0;
}

template <class T>
boost::asio::awaitable<std::optional<T>> race_stop(StopToken token, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || token.wait());
  if (r.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(r)));
}

// The awaiting coroutine's cancellation on its way to a race's strand.
struct ForwardedCancel {
  boost::asio::cancellation_signal signal;
  bool race_ended = false;  // read and written on the race's strand only
};

template <class R>
boost::asio::awaitable<R> marking_end(std::shared_ptr<ForwardedCancel> forward,
                                      boost::asio::awaitable<R> race) {
  struct Mark {
    ForwardedCancel& f;
    ~Mark() { f.race_ended = true; }
  } mark{*forward};
  co_return co_await std::move(race);
}

// Runs `race` on a strand of its own and hands its result back to the
// awaiting coroutine, forwarding that coroutine's cancellation safely.
template <class R>
boost::asio::awaitable<R> on_own_strand(boost::asio::awaitable<R> race) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto forward = std::make_shared<ForwardedCancel>();
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected()) {
    outer.assign([forward, strand](boost::asio::cancellation_type type) {
      boost::asio::post(strand, [forward, type] {
        if (!forward->race_ended) forward->signal.emit(type);
      });
    });
  }
  struct Detach {
    boost::asio::cancellation_slot slot;
    ~Detach() {
      if (slot.is_connected()) slot.clear();
    }
  } detach{outer};
  auto token =
      boost::asio::bind_cancellation_slot(forward->signal.slot(), boost::asio::use_awaitable);
  auto marked = marking_end(forward, std::move(race));
  auto run = boost::asio::co_spawn(strand, std::move(marked), token);
  co_return co_await std::move(run);
}

}  // namespace detail

// The operation's result, or none when `limit` passed first (the operation
// is then cancelled and has ended when this returns).
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(std::chrono::nanoseconds limit,
                                                       boost::asio::awaitable<T> op) {
  auto race = detail::race_timer(limit, std::move(op));
  co_return co_await detail::on_own_strand(std::move(race));
}

// For an operation without a result: true when it finished in time.
inline boost::asio::awaitable<bool> with_deadline(std::chrono::nanoseconds limit,
                                                  boost::asio::awaitable<void> op) {
  bool finished = false;
  auto race = detail::race_timer_void(limit, std::move(op), finished);
  co_await detail::on_own_strand(std::move(race));
  co_return finished;
}

// The operation's result, or none when the stop was requested first.
template <class T>
boost::asio::awaitable<std::optional<T>> until_stopped(StopToken token,
                                                       boost::asio::awaitable<T> op) {
  if (token.stop_requested()) co_return std::nullopt;
  auto race = detail::race_stop(std::move(token), std::move(op));
  co_return co_await detail::on_own_strand(std::move(race));
}

}  // namespace base::async
