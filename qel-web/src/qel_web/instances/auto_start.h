#pragma once
// Auto start at launch: the configuration given on the command line, or every
// name of the running-configuration record, each started in a detached task
// exactly as a start through the API.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qel_web/instances/instance_registry.h"

namespace qel_web {

struct AutoStartEntry {
  std::string file_name;
  std::filesystem::path path;
};

// The entries to start: `conf` alone when given, else the record's names
// under "qel_config"; unnamed, repeated and missing ones left out (the
// missing ones with a warning).
boost::asio::awaitable<std::vector<AutoStartEntry>> auto_start_entries(
    std::optional<std::filesystem::path> conf);

// Logs "Auto starting QEL with config: {}" and spawns one task per entry;
// returns without waiting for them.
boost::asio::awaitable<void> auto_start(AppState state, std::optional<std::filesystem::path> conf);

}  // namespace qel_web
