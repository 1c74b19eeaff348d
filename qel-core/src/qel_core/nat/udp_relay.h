#pragma once
// The two legs of a UDP relay over a stream (each datagram one frame), as
// the port-mapping target and the UDP port mapping run them: one coroutine
// per direction on the caller's strand, the first leg that ends the relay
// cancelling the other.
//
//   asio::awaitable<RelayLeg> frames_out(...) {
//     co_await asio::this_coro::throw_if_cancelled(false);
//     for (;;) {
//       if (co_await relay_cancelled()) co_return base::fail(...);
//       ...
//     }
//   }
//   co_return co_await run_relay_legs(frames_out(...), frames_in(...), "udp relay failed");

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace qel_core::nat {

// A leg's outcome: true ends the relay, false leaves the other leg running
// (its far side has finished but the other way may still carry), an error
// ends the relay with it.
using RelayLeg = base::Result<bool>;

// A leg runs as a child of a parallel group, which must not throw at a
// co_await once cancelled (Boost 1.81's co_spawn then throws outside the
// child and ends the process): a leg turns the throwing off and asks this
// before each wait.
boost::asio::awaitable<bool> relay_cancelled();

// Runs both legs until one ends the relay. Judged in the order they ended,
// up to the one that ended it (what follows was cancelled by it): the first
// error, else success. An exception escaping a leg is an error whose text
// is the exception's, or `what` when it has none.
boost::asio::awaitable<base::Result<void>> run_relay_legs(boost::asio::awaitable<RelayLeg> first,
                                                          boost::asio::awaitable<RelayLeg> second,
                                                          std::string_view what);

}  // namespace qel_core::nat
