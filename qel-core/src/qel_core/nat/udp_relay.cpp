/*
 * Runs the two directions of a relay as one parallel group of coroutines on the caller's executor.
 * The group's cancel rule stops the other leg once one leg ends the relay. run_relay_legs then
 * reads the outcomes in the order the legs finished and turns them into one result.
 */
#include "qel_core/nat/udp_relay.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/escaped.h"

namespace qel_core::nat {

namespace asio = boost::asio;

namespace {

// The parallel group calls this as each leg completes: an escaped exception, an error or a true
// result cancels the other leg, while false lets it keep running.
struct EndsRelay {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const RelayLeg& r) const {
    return (e || !r || *r) ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

}  // namespace

asio::awaitable<bool> relay_cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<base::Result<void>> run_relay_legs(asio::awaitable<RelayLeg> first,
                                                   asio::awaitable<RelayLeg> second,
                                                   std::string_view what) {
  const auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(first), asio::deferred),
      asio::co_spawn(ex, std::move(second), asio::deferred));
  // `done` holds the completion order, then each leg's exception and result in spawn order, hence
  // indexes 1 and 2 for `first`, 3 and 4 for `second`.
  auto done = co_await group.async_wait(EndsRelay{}, asio::use_awaitable);
  const auto& order = std::get<0>(done);
  const std::exception_ptr* errors[] = {&std::get<1>(done), &std::get<3>(done)};
  RelayLeg* legs[] = {&std::get<2>(done), &std::get<4>(done)};
  // Example: `second` returns true, then `first` is cancelled and fails, so the order is {1, 0};
  // the loop breaks at leg 1 and the relay succeeds, ignoring the cancelled leg's error.
  for (size_t i : order) {
    if (*errors[i]) co_return base::fail(base::async::escaped_error(*errors[i], what));
    if (!*legs[i]) co_return base::fail(std::move(legs[i]->error()));
    if (**legs[i]) break;
  }
  co_return base::Result<void>{};
}

}  // namespace qel_core::nat
