/*
 * Finds the configurations to start at launch and starts each in its own detached task.
 * auto_start_entries takes the given path alone, or else the configuration file path of each name
 * in the running-configuration record, checks them in one batch on the pool, and logs the missing
 * ones once that returns. Each auto_start_task reserves a generation for its name and hands it to
 * start_instance; a failure of either is only logged.
 */
#include "qel_web/instances/auto_start.h"

#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include "base/async/spawn.h"
#include "base/log.h"
#include "base/utf8.h"
#include "qel_core/context/start_config.h"
#include "qel_web/instances/file_store.h"
#include "qel_web/instances/running_configs.h"
#include "qel_web/instances/start_task.h"
#include "qel_web/pool_work.h"

namespace qel_web {
namespace {

namespace fs = std::filesystem;

const base::log::Logger& auto_start_log() {
  static const auto log = base::log::get("qel_web::service_http");
  return log;
}

boost::asio::awaitable<void> auto_start_task(AppState state, std::string file_name, fs::path path) {
  // A refused reservation ends the task with a log line and no start.
  auto generation = state.instances->reserve(file_name);
  if (!generation) {
    SPDLOG_LOGGER_ERROR(auto_start_log(), "Auto start failed: {}", generation.error().full());
    co_return;
  }
  auto start = start_instance(state, file_name, std::move(path), *generation);
  auto r = co_await std::move(start);
  if (!r) SPDLOG_LOGGER_ERROR(auto_start_log(), "Auto start failed: {}", r.error().text);
}

}  // namespace

boost::asio::awaitable<std::vector<AutoStartEntry>> auto_start_entries(
    std::optional<fs::path> conf) {
  std::vector<fs::path> candidates;
  if (conf) {
    candidates.push_back(*conf);
  } else {
    auto read = read_running_configs();
    auto names = co_await std::move(read);
    // A failed record read is logged and leaves no candidates, so nothing is auto started.
    if (!names) {
      SPDLOG_LOGGER_WARN(auto_start_log(), "Failed to read auto start record: {}",
                         names.error().full());
    } else {
      for (auto& name : *names) candidates.push_back(qel_core::context::config_file_path(name));
    }
  }
  // Each looked up on the pool: the record may name many.
  struct Found {
    std::vector<AutoStartEntry> entries;
    std::vector<fs::path> missing;
  };
  auto look = on_pool([candidates = std::move(candidates)] {
    Found found;
    std::unordered_set<std::string> taken;
    for (const auto& path : candidates) {
      auto name = path.filename().string();
      // An empty file name, as of a path ending in a separator, or one that is not valid UTF-8 is
      // dropped without a warning; so is a later candidate whose file name is already taken.
      if (name.empty() || !base::is_valid_utf8(name) || taken.contains(name)) continue;
      std::error_code ec;
      // exists with an error code also returns false on an error, so a path that cannot be checked
      // is reported as missing; a name is taken only once its file is found.
      if (!fs::exists(path, ec)) {
        found.missing.push_back(path);
        continue;
      }
      taken.insert(name);
      found.entries.push_back({std::move(name), path});
    }
    return found;
  });
  auto found = co_await std::move(look);
  for (const auto& path : found.missing)
    SPDLOG_LOGGER_WARN(auto_start_log(), "Auto start config file not found: {}", path.string());
  co_return std::move(found.entries);
}

boost::asio::awaitable<void> auto_start(AppState state, std::optional<fs::path> conf) {
  auto list = auto_start_entries(std::move(conf));
  auto entries = co_await std::move(list);
  auto ex = co_await boost::asio::this_coro::executor;
  for (auto& e : entries) {
    SPDLOG_LOGGER_INFO(auto_start_log(), "Auto starting QEL with config: {}", e.path.string());
    // The loop returns before any start ends; each task holds its own copies of the state, name
    // and path.
    base::async::spawn_logged(ex, auto_start_task(state, e.file_name, e.path), auto_start_log(),
                              "auto start");
  }
}

}  // namespace qel_web
