#pragma once
// Work whose time grows with what a client sent or a file holds (a parse, a
// check, a document compared or written out) runs on the blocking pool,
// never on the two executor threads: they go on answering other requests
// meanwhile, and run the stop's timers and signal watcher.
//
//   auto checked = co_await qel_web::on_pool([text] { return check(text); });
//   auto linked = co_await qel_web::on_pool([text](const base::async::StopToken& stop) {
//     auto doc = parse(text);      // long
//     end_if_stopped(stop);        // before what the process's end tears down
//     return parse_link(*doc);     // OpenSSL's random source
//   });
//
// - A caller ended before its work began (the stop ended its request) does
//   not wait for it: the work is skipped, and the caller ends as at any
//   other wait (operation_aborted). Work that began runs to its end, or to
//   its next end_if_stopped; a parse cannot be interrupted, and its caller
//   gets the result.
// - The stop may leave the work running while the process ends: it logs
//   nothing and touches nothing that the end of the process tears down (the
//   logger, tables kept in static objects), and after a long step it looks
//   at its token before OpenSSL. It returns what is to be logged, and the
//   caller, on its executor, logs it.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/blocking.h"
#include "base/async/stop.h"

namespace qel_web {

// Ends the work on the pool, as its caller's wait ends, once the stop came.
inline void end_if_stopped(const base::async::StopToken& stop) {
  if (stop.stop_requested())
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

template <class F>
auto on_pool(F f) {
  return base::async::run_blocking([f = std::move(f)](const base::async::StopToken& stop) mutable {
    end_if_stopped(stop);
    if constexpr (std::is_invocable_v<F&, const base::async::StopToken&>) {
      return f(stop);
    } else {
      return f();
    }
  });
}

}  // namespace qel_web
