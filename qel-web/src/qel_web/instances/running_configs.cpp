#include "qel_web/instances/running_configs.h"

#include <algorithm>

#include "base/async/mutex.h"
#include "base/log.h"
#include "qel_web/api_response.h"
#include "qel_web/instances/file_store.h"

namespace qel_web {
namespace {

const base::log::Logger& running_configs_log() {
  static const auto log = base::log::get("qel_web::service_http");
  return log;
}

base::async::Mutex& cycle_lock() {
  static base::async::Mutex m;
  return m;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

// The list as read, or the error of a read that failed for another reason
// than a missing record.
boost::asio::awaitable<base::Result<std::vector<std::string>>> read_record() {
  auto op = files::read_file(std::string(kRunningConfigsFile));
  auto text = co_await std::move(op);
  if (!text) {
    if (files::is_missing(text.error())) co_return std::vector<std::string>{};
    co_return base::fail(std::move(text.error()));
  }
  co_return parse_running_configs(*text);
}

boost::asio::awaitable<void> write_record(std::vector<std::string> names) {
  auto op =
      files::write_file(std::string(kRunningConfigsFile), format_running_configs(names), 0644);
  auto r = co_await std::move(op);
  if (!r)
    SPDLOG_LOGGER_WARN(running_configs_log(), "Failed to record running configs: {}",
                       r.error().full());
}

template <class Change>
boost::asio::awaitable<void> cycle(Change change) {
  auto guard = co_await cycle_lock().lock();
  auto read = read_record();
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

std::vector<std::string> parse_running_configs(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    if (!is_valid_file_name(line)) {
      SPDLOG_LOGGER_WARN(running_configs_log(),
                         "Skipping invalid name in running configs record: {:?}", line);
      continue;
    }
    if (std::find(out.begin(), out.end(), line) != out.end()) continue;
    out.emplace_back(line);
  }
  return out;
}

std::string format_running_configs(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += '\n';
    out += names[i];
  }
  return out;
}

boost::asio::awaitable<void> running_configs_update(std::string file_name) {
  auto op = cycle([&](std::vector<std::string>& names) { std::erase(names, file_name); });
  co_await std::move(op);
}

boost::asio::awaitable<void> running_configs_add(std::string file_name) {
  auto op = cycle([&](std::vector<std::string>& names) {
    if (std::find(names.begin(), names.end(), file_name) == names.end()) names.push_back(file_name);
  });
  co_await std::move(op);
}

}  // namespace qel_web
