#pragma once
// The running-configuration record "qel_current_config.txt" in the working
// directory: the names of the configurations that were started and not
// stopped, one per line, so that the next launch starts them again.
//
// Every read-change-write cycle runs under one process-wide async mutex, so
// the coming up of one instance and the stop of another never lose a name.
// A cycle whose read failed for another reason than a missing file leaves the
// record untouched (warn), rather than rewriting it from an empty list.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace qel_web {

inline constexpr std::string_view kRunningConfigsFile = "qel_current_config.txt";

// The names of a record's text: lines split at "\n" (a "\r" before it
// dropped), trimmed, empty ones and repeats skipped; names that fail the
// file-name rule are skipped with a warning.
std::vector<std::string> parse_running_configs(std::string_view text);
// The names joined by "\n", nothing after the last.
std::string format_running_configs(const std::vector<std::string>& names);

// Each cycle writes the record back; a failure is logged ("Failed to record
// running configs: {}"). The launch reads the record itself (auto start).
// Removes the name from the record (written even when it was absent).
boost::asio::awaitable<void> running_configs_update(std::string file_name);
// Appends the name when absent (written in either case).
boost::asio::awaitable<void> running_configs_add(std::string file_name);

}  // namespace qel_web
