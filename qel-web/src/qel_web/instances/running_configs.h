#pragma once
// The running-configuration record "qel_current_config.txt" in the working
// directory: the names of the configurations that were started and not
// stopped, one per line, so that the next launch starts them again.
//
// Every read-change-write cycle runs under one process-wide async mutex, so
// the coming up of one instance and the stop of another never lose a name.
// A cycle whose read failed for another reason than a missing file leaves the
// record untouched (warn), rather than rewriting it from an empty list.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace qel_web {

inline constexpr std::string_view kRunningConfigsFile = "qel_current_config.txt";

// A record's text as read: lines split at "\n" (a "\r" before it dropped),
// trimmed, empty ones and repeats skipped; the names that fail the
// file-name rule are skipped too, and kept apart to be warned about.
struct RunningConfigNames {
  std::vector<std::string> names;
  std::vector<std::string> skipped;
};
RunningConfigNames parse_running_configs(std::string_view text);
// "Skipping invalid name in running configs record: {:?}" for each skipped
// name, the first kMaxSkippedWarnings of them; one line for the rest.
inline constexpr std::size_t kMaxSkippedWarnings = 16;
void warn_skipped(const RunningConfigNames& parsed);
// The names joined by "\n", nothing after the last.
std::string format_running_configs(const std::vector<std::string>& names);

// The record's names, read and parsed on the blocking pool (its size is the
// file's), skipped ones warned about; none when there is no record, the
// error when it could not be read for another reason.
boost::asio::awaitable<base::Result<std::vector<std::string>>> read_running_configs();

// Each cycle writes the record back; a failure is logged ("Failed to record
// running configs: {}"). The launch reads the record itself (auto start).
// Removes the name from the record (written even when it was absent).
boost::asio::awaitable<void> running_configs_update(std::string file_name);
// Appends the name when absent (written in either case).
boost::asio::awaitable<void> running_configs_add(std::string file_name);

}  // namespace qel_web
