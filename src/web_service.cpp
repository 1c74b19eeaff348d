#include "web_service.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/stop.h"
#include "base/log.h"
#include "logging_setup.h"
#include "main_web.h"
#include "runtime.h"

namespace qel2 {
namespace {

namespace asio = boost::asio;

// The arguments of the service run: written once, before the run starts.
std::optional<Args>& service_args() {
  static std::optional<Args> args;
  return args;
}

base::Result<void> set_service_args(const Args& args) {
  static std::mutex m;
  std::lock_guard lock(m);
  if (service_args()) return base::fail(base::ErrorKind::Other, "服务参数已初始化");
  service_args() = args;
  return {};
}

}  // namespace

int run_service(const Args& args) {
  if (auto r = set_service_args(args); !r) {
    std::fprintf(stderr, "%s\n", r.error().full().c_str());
    return 1;
  }
  Args copy = *service_args();
  base::async::StopSource shutdown, hurry;
  auto result = block_on([copy, shutdown, hurry]() -> asio::awaitable<base::Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    // The service manager stops the service with a signal; one more while
    // the requests in progress finish ends their grace.
    auto watching = watch_stop_signals(ex, shutdown, hurry);
    if (!watching)
      co_return base::fail(
          std::move(watching.error()).context("failed to install the stop signal handler"));
    auto signals = std::move(*watching);
    auto body = run(copy, shutdown.token(), hurry.token());  // not a co_await temporary (g++ 12)
    auto r = co_await std::move(body);
    boost::system::error_code ignore;
    signals->cancel(ignore);
    co_return r;
  });
  if (!result) {
    static const auto log = base::log::get("qel2_web::web_service");
    SPDLOG_LOGGER_ERROR(log, "QEL Web service failed: {}", result.error().full());
  }
  shutdown_logging();
  // A supervisor restarts a service that could not start only when it
  // reports the failure.
  return result ? 0 : 1;
}

}  // namespace qel2
