#pragma once
// The start-up body shared by the console and the service road.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "args.h"
#include "base/async/stop.h"
#include "base/error.h"
#include "qel_web/http/server.h"

namespace qel2 {

inline constexpr std::string_view kConfigDir = "qel_config";
inline constexpr uint16_t kDefaultPort = 19099;

// Runs the program: settings, logging, token, configuration directory, the
// HTTP service until the shutdown signal (the token in service mode, SIGINT
// or SIGTERM otherwise), then stops the server and returns. Requests in
// progress get the server's short grace, which `hurry` ends at once (in
// console mode a second signal does).
boost::asio::awaitable<base::Result<void>> run(Args args,
                                               std::optional<base::async::StopToken> shutdown,
                                               base::async::StopToken hurry = {});

// Requests `first` at the first SIGINT or SIGTERM and `again` at every later
// one, until the returned set is cancelled; the signals stay caught for as
// long as the process lives, so that one coming as it ends never ends it
// with that signal. Fails with the system's error when a handler cannot be
// installed.
base::Result<std::shared_ptr<boost::asio::signal_set>> watch_stop_signals(
    boost::asio::any_io_executor ex, base::async::StopSource first, base::async::StopSource again);

// The HTTP server's limits for a process allowed `open_file_limit`
// descriptors: connections stay well below it.
qel_web::http::ServerLimits server_limits(std::optional<uint64_t> open_file_limit);

// 24 random bytes as 48 lower-case hex digits.
std::string generate_token();

// The access address shown at start-up; an unspecified IP shows as 127.0.0.1.
std::string access_url(const boost::asio::ip::tcp::endpoint& listen, std::string_view token);

}  // namespace qel2
