#pragma once
// The one way an owner tells its tasks to end.
//
//   base::async::StopSource stop;             // held by the owner
//   spawn(task(stop.token()));                // tasks hold tokens
//   ...
//   if (token.stop_requested()) co_return;    // poll between steps
//   co_await token.wait();                    // or wait for it
//   stop.request_stop();                      // from any thread, idempotent
//
// - A stop stays requested: a task that starts after the stop, or looks only
//   later, still sees it (an early stop is never lost).
// - wait() completes at once when the stop was already requested; it honours
//   Asio cancellation (throws boost::system::system_error(operation_aborted)).
// - StopCallback runs a function once when the stop is requested (at once, in
//   the constructor, when it already was), on the thread that requests the
//   stop and outside every lock; destroying the callback object deregisters
//   it. Keep the function short: typically it posts the closing of a socket
//   to that socket's strand.
// - To end an operation that does not look at the token, race it:
//   `co_await until_stopped(token, op)` (base/async/deadline.h).
// - Tokens and sources are cheap copyable handles of one shared state; a
//   default-constructed token is never stopped.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/async/wait_list.h"

namespace base::async {

namespace detail {

struct StopState {
  std::mutex mu;
  bool stopped = false;
  uint64_t next_callback = 0;
  std::map<uint64_t, std::function<void()>> callbacks;
  WaitList<bool> waiters;
};

}  // namespace detail

class StopToken {
 public:
  StopToken() = default;

  bool stop_requested() const;
  // Completes once the stop is requested.
  boost::asio::awaitable<void> wait() const;

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::StopState> st_;
};

class StopSource {
 public:
  StopSource();

  StopToken token() const { return StopToken(st_); }
  // Thread-safe and idempotent: wakes every waiter and runs every callback
  // once. True for the call that made the request.
  bool request_stop() const;
  bool stop_requested() const;

 private:
  std::shared_ptr<detail::StopState> st_;
};

class StopCallback {
 public:
  StopCallback(const StopToken& token, std::function<void()> fn);
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  std::shared_ptr<detail::StopState> st_;
  uint64_t id_ = 0;
  bool registered_ = false;
};

}  // namespace base::async
