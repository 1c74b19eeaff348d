/*
 * Keeps the running-configs record file up to date. Reads go through the blocking pool, where the
 * file is parsed into valid, unique names. Add and remove both use cycle, which takes the shared
 * mutex, reads the list, edits it in memory and writes the whole list back with mode 0644.
 */
#include "qel_web/instances/running_configs.h"

#include <algorithm>
#include <unordered_set>

#include "base/async/mutex.h"
#include "base/log.h"
#include "qel_web/api_response.h"
#include "qel_web/instances/file_store.h"
#include "qel_web/pool_work.h"

namespace qel_web {
namespace {

const base::log::Logger& running_configs_log() {
  static const auto log = base::log::get("qel_web::service_http");
  return log;
}

// A function-local static, created on first use and taken by every add and remove cycle.
base::async::Mutex& cycle_lock() {
  static base::async::Mutex m;
  return m;
}

// Returns an empty view for an all-blank line, which the parser skips; "  a.toml\r" becomes
// "a.toml".
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

// A write failure is only logged; the caller's cycle finishes normally.
boost::asio::awaitable<void> write_record(std::vector<std::string> names) {
  auto op =
      files::write_file(std::string(kRunningConfigsFile), format_running_configs(names), 0644);
  auto r = co_await std::move(op);
  if (!r)
    SPDLOG_LOGGER_WARN(running_configs_log(), "Failed to record running configs: {}",
                       r.error().full());
}

// The lock is held from the read through the write. The list is written back even when the change
// left it equal.
template <class Change>
boost::asio::awaitable<void> cycle(Change change) {
  auto guard = co_await cycle_lock().lock();
  auto read = read_running_configs();
  auto names = co_await std::move(read);
  if (!names) {
    SPDLOG_LOGGER_WARN(running_configs_log(),
                       "Running configs record left unchanged, it could not be read: {}",
                       names.error().full());
    co_return;
  }
  change(*names);
  auto write = write_record(std::move(*names));
  co_await std::move(write);
}

}  // namespace

// Traced example: "a\r\n\nb\na" yields names {a, b}. The repeat keeps its first position, and a
// last line with no newline is still taken.
RunningConfigNames parse_running_configs(std::string_view text) {
  RunningConfigNames out;
  std::unordered_set<std::string_view> seen;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    if (!is_valid_file_name(line)) {
      // Invalid names are kept in file order, repeats included.
      out.skipped.emplace_back(line);
      continue;
    }
    // Views into `text`, which outlives the set.
    if (!seen.insert(line).second) continue;
    out.names.emplace_back(line);
  }
  return out;
}

void warn_skipped(const RunningConfigNames& parsed) {
  const auto& skipped = parsed.skipped;
  // With 20 skipped names, this logs 16 single lines followed by "Skipping 4 more".
  for (std::size_t i = 0; i < skipped.size() && i < kMaxSkippedWarnings; ++i) {
    SPDLOG_LOGGER_WARN(running_configs_log(),
                       "Skipping invalid name in running configs record: {:?}", skipped[i]);
  }
  if (skipped.size() > kMaxSkippedWarnings) {
    SPDLOG_LOGGER_WARN(running_configs_log(),
                       "Skipping {} more invalid names in running configs record",
                       skipped.size() - kMaxSkippedWarnings);
  }
}

boost::asio::awaitable<base::Result<std::vector<std::string>>> read_running_configs() {
  auto op = on_pool([]() -> base::Result<RunningConfigNames> {
    auto text = files::read_regular_file(std::string(kRunningConfigsFile));
    if (!text) {
      // A missing file counts as an empty record; any other read error is passed up, and cycle
      // then leaves the file untouched.
      if (files::is_missing(text.error())) return RunningConfigNames{};
      return base::fail(std::move(text.error()));
    }
    return parse_running_configs(*text);
  });
  auto parsed = co_await std::move(op);
  if (!parsed) co_return base::fail(std::move(parsed.error()));
  warn_skipped(*parsed);
  co_return std::move(parsed->names);
}

// An empty list gives an empty string, so the record is written as an empty file.
std::string format_running_configs(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += '\n';
    out += names[i];
  }
  return out;
}

boost::asio::awaitable<void> running_configs_update(std::string file_name) {
  // The lambda captures file_name by reference; the parameter lives in this coroutine's frame
  // until the cycle completes.
  auto op = cycle([&](std::vector<std::string>& names) { std::erase(names, file_name); });
  co_await std::move(op);
}

boost::asio::awaitable<void> running_configs_add(std::string file_name) {
  auto op = cycle([&](std::vector<std::string>& names) {
    // New names go at the end, so the record keeps its existing order.
    if (std::find(names.begin(), names.end(), file_name) == names.end()) names.push_back(file_name);
  });
  co_await std::move(op);
}

}  // namespace qel_web
