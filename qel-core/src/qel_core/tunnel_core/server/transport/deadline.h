#pragma once
// Internal to the transports: an operation raced against a timer.
//
// The race runs on a strand of its own. Boost 1.81's parallel group can
// emit a late cancellation to an operation that already completed when the
// group's operations run on several threads; for a socket operation that
// stale signal cancels whatever operation of the same kind the socket has
// pending next (a TLS handshake write, say). On one strand no operation can
// complete while the group is still being started, and no signal reaches a
// finished one.

#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel_core::tunnel_core::server::transport {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> race_on_strand(std::chrono::nanoseconds limit,
                                                        boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) ||
                     timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(r)));
}

}  // namespace detail

// The operation's result, or none when `limit` passed first (the operation
// is then cancelled and has ended when this returns).
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(std::chrono::nanoseconds limit,
                                                       boost::asio::awaitable<T> op) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, detail::race_on_strand(limit, std::move(op)),
                                           boost::asio::use_awaitable);
}

}  // namespace qel_core::tunnel_core::server::transport
