#pragma once
// Detached tasks whose end is never silent.
//
//   base::async::spawn_logged(ex, accept_loop(...), log, "tcp accept loop");
//
// The task runs detached on `ex`. A task that returns a failed Result, or
// throws, is logged at error level on `log` as "{what} failed: {error}"; a
// task ended by cancellation (operation_aborted) is logged at debug level.
// Nothing escapes to the io_context.

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "base/error.h"
#include "base/log.h"

namespace base::async {

namespace detail {

// Logs the end of a detached task; `failure` is set when it returned an error.
void log_task_end(const base::log::Logger& log, const std::string& what, std::exception_ptr e,
                  const Error* failure);

inline boost::asio::awaitable<void> run_checked(boost::asio::awaitable<Result<void>> task,
                                                base::log::Logger log, std::string what) {
  auto r = co_await std::move(task);
  if (!r) log_task_end(log, what, nullptr, &r.error());
}

}  // namespace detail

template <class Executor>
void spawn_logged(const Executor& ex, boost::asio::awaitable<void> task, base::log::Logger log,
                  std::string what) {
  boost::asio::co_spawn(ex, std::move(task),
                        [log = std::move(log), what = std::move(what)](std::exception_ptr e) {
                          if (e) detail::log_task_end(log, what, e, nullptr);
                        });
}

template <class Executor>
void spawn_logged(const Executor& ex, boost::asio::awaitable<Result<void>> task,
                  base::log::Logger log, std::string what) {
  spawn_logged(ex, detail::run_checked(std::move(task), log, what), log, what);
}

}  // namespace base::async
