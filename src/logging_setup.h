#pragma once
// Logging of the process: a YAML file in "logs" says where lines go (a
// rolling file, the console) and at which level; it is written from a
// built-in template when missing and re-read every refresh interval while the
// program runs. Every module logger (base::log) follows it.

#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <boost/asio/any_io_executor.hpp>

#include "logging_config.h"

namespace qel2 {

// Start-up logging set-up: creates "logs" and the logging file when missing,
// then applies the file and, when it names a refresh rate, re-reads it in a
// task on `ex`. Every start-up failure is silent; without a usable file
// nothing is logged at all. A broken edit while running is reported on
// standard error once per change of the file, and the settings in force stay.
void setup_logging(const boost::asio::any_io_executor& ex);

// Ends the re-reading and flushes every appender.
void shutdown_logging();

// Writes one info line under `target` to the console appenders as `text`
// and to every other appender as `redacted`, for lines that carry a secret
// only the person at the console may see.
void log_console_secret(const std::string& target, spdlog::source_loc loc, std::string_view text,
                        std::string_view redacted);

}  // namespace qel2
