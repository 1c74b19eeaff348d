#include "qel_web/api/config_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

#include "base/async/blocking.h"
#include "base/log.h"
#include "qel_core/context/config_value.h"
#include "qel_core/context/start_config.h"
#include "qel_core/context/subscription_link.h"
#include "qel_web/api/route_util.h"
#include "qel_web/instances/file_store.h"
#include "qel_web/pool_work.h"
#include "qel_web/subscription/state_writer.h"

namespace qel_web::api {
namespace {

namespace fs = std::filesystem;
using qel_core::context::ConfigValue;

const base::log::Logger& config_api_log() {
  static const auto log = base::log::get("qel_web::service_http");
  return log;
}

// Configuration files may hold a password.
constexpr mode_t kConfigMode = 0600;

std::optional<std::string> string_key(const ConfigValue& root, std::string_view key) {
  const auto* v = root.find(key);
  if (v && v->type == ConfigValue::Type::String) return v->s;
  return std::nullopt;
}

bool has_toml_extension(const fs::path& p) { return p.extension() == ".toml"; }

struct ConfigSummary {
  std::string file_name;
  std::string config_name;
};

// Why a file is left out, as far as logging it goes: a refusal for size
// names the size, which may change from one list to the next while the
// reason stays.
std::string reason_to_log(const base::Error& e) {
  return files::is_too_large(e) ? "too large" : e.full();
}

// Logs the files of `folder` that a list left out (name and why) when the
// list before did not leave them out for the same reason: the page polls the
// list, and each stays one line. A file read again, or gone, is forgotten,
// so that it is logged again should it be left out once more; a list cut
// short by an error reading the folder forgets nothing.
void log_left_out(const fs::path& folder, const std::map<std::string, base::Error>& left_out,
                  bool whole_folder) {
  static std::mutex mu;
  // Absolute folder -> file name -> reason.
  static std::map<std::string, std::map<std::string, std::string>> last;
  std::error_code ec;
  auto key = fs::absolute(folder, ec).lexically_normal().string();
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(mu);
    auto& known = last[key];
    std::map<std::string, std::string> now =
        whole_folder ? std::map<std::string, std::string>{} : known;
    for (const auto& [name, e] : left_out) {
      auto reason = reason_to_log(e);
      auto was = known.find(name);
      if (was == known.end() || was->second != reason) fresh.push_back(name);
      now.insert_or_assign(name, std::move(reason));
    }
    known = std::move(now);
    if (known.empty()) last.erase(key);
  }
  for (const auto& name : fresh) {
    SPDLOG_LOGGER_WARN(config_api_log(), "Configuration file {:?} left out of the list: {}",
                       (folder / name).string(), left_out.at(name).full());
  }
}

// The whole listing runs on the blocking pool, one file after another. A
// folder of large files takes seconds: a stop (the request ended, the
// process ends) leaves the files not yet read unread and the list unused,
// and nothing is logged after it, as the process may be tearing down the
// logger.
std::vector<ConfigSummary> list_configs(const base::async::StopToken& stop) {
  std::vector<ConfigSummary> out;
  const auto folder = qel_core::context::config_file_path("");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  std::map<std::string, base::Error> left_out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (stop.stop_requested()) return out;
    if (ec) break;
    const auto& path = it->path();
    auto name = path.filename().string();
    if (!has_toml_extension(path) || !is_valid_file_name(name)) continue;
    // The read refuses what is not a regular file before opening it.
    auto text = files::read_regular_file(path);
    if (!text) {
      if (!files::is_missing(text.error())) left_out.emplace(name, std::move(text.error()));
      continue;
    }
    if (stop.stop_requested()) return out;
    auto doc = qel_core::context::parse_toml_tree(*text);
    if (stop.stop_requested()) return out;
    if (!doc) {
      SPDLOG_LOGGER_WARN(config_api_log(), "Failed to parse configuration file {:?}: {}",
                         path.string(), doc.error().full());
      continue;
    }
    auto display = string_key(*doc, "config_name").value_or(name);
    out.push_back({std::move(name), std::move(display)});
  }
  if (stop.stop_requested()) return out;
  log_left_out(folder, left_out, !ec);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.file_name < b.file_name; });
  return out;
}

// The `subscription` text of an existing file, or none.
std::optional<std::string> old_subscription(const fs::path& path) {
  auto text = files::read_regular_file(path);
  if (!text) return std::nullopt;
  auto doc = qel_core::context::parse_toml_tree(*text);
  if (!doc) return std::nullopt;
  return string_key(*doc, "subscription");
}

// A text to save as checked (on the pool): the answer that refuses it, else
// its join link; and the lines for the log.
struct CheckedText {
  std::string text;
  std::optional<std::string> refused;
  std::optional<std::string> subscription;
  std::vector<std::string> warnings;
};

// Steps 1 to 4 of a save: the text must be a usable configuration.
void check_config_text(CheckedText& out, const base::async::StopToken& stop) {
  auto doc = qel_core::context::parse_toml_tree(out.text);
  end_if_stopped(stop);
  if (!doc) {
    out.warnings.push_back(fmt::format("Failed to parse configuration: {}", doc.error().full()));
    out.refused = fmt::format("Invalid TOML format: {}", doc.error().full());
    return;
  }
  if (doc->type != ConfigValue::Type::Table) {
    out.refused = "Invalid TOML format: root must be a table";
    return;
  }
  if (const auto* sub = doc->find("subscription")) {
    if (sub->type != ConfigValue::Type::String) {
      out.refused = "subscription 必须是字符串";
    } else if (sub->s.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
      out.refused = "subscription 不能为空";
    } else if (auto link = qel_core::context::parse_subscription_link(sub->s); !link) {
      // Only the link is checked: the server delivers the rest.
      out.refused = link.error().full();
    } else {
      out.subscription = sub->s;
    }
    return;
  }
  base::Result<void> check;
  auto parsed = qel_core::context::StartConfig::deserialize(*doc);
  if (!parsed)
    check = base::fail(std::move(parsed.error()));
  else
    check = parsed->validate();
  if (!check) {
    out.warnings.push_back(
        fmt::format("Failed to validate configuration: {}", check.error().full()));
    out.refused = fmt::format("Invalid TOML format: {}\n", check.error().full());
    return;
  }
  out.warnings = qel_core::context::unknown_key_warnings(*doc);
}

uint64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// A configuration file and its subscription record change together: the
// record goes before the file takes another join link (or none), so that
// whatever step a stop or a crash ends the change after, the file's record
// is of the link the file names, or there is none. Each change is one call
// on the pool, which runs to its end once begun: everything that can fail
// with the content (its write beside the file) comes first, the record's
// removal and one rename last.

// Saves under a generated name: the current millisecond's, or, when taken
// (two saves in one millisecond must not replace each other), the next
// one's. A record under that name is of no file, and goes first.
base::Result<std::string> save_generated(const std::string& config, bool subscribed) {
  uint64_t ms = now_millis();
  for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
    auto name = fmt::format("{}.toml", ms);
    const auto path = qel_core::context::config_file_path(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) continue;
    // A new file had no subscription before; a new plain one has none either.
    if (subscribed) (void)files::remove_regular_file(subscription_state_path(name));
    auto r = files::create_exclusive(path, config, kConfigMode);
    if (r) return name;
    if (!r.error().is_os(EEXIST)) return base::fail(std::move(r.error()));
  }
  return base::fail(base::Error::os(EEXIST));
}

// Steps 9 to 11 of a save under `name`, with every writer of its record held.
boost::asio::awaitable<base::Result<void>> save_named(std::string name, std::string config,
                                                      std::optional<std::string> subscription) {
  // The record's writers, then the file: the order of every change of both.
  auto writers = co_await subscription::StateWriter::hold(name);
  const auto path = qel_core::context::config_file_path(name);
  auto lock = files::path_lock(path);
  auto guard = co_await lock->lock();
  auto read_old = on_pool([path] { return old_subscription(path); });
  const auto old = co_await std::move(read_old);
  const bool relinked = old != subscription;
  // The old link's writers are told in the same call: a stop that ends
  // this handler at its wait must not let them write the record again.
  auto commit = base::async::run_blocking(
      [path, record = subscription_state_path(name), config = std::move(config), relinked, &writers,
       subscription = std::move(subscription)]() mutable -> base::Result<void> {
        auto staged = files::stage(path, config, kConfigMode);
        if (!staged) return base::fail(std::move(staged.error()));
        if (!relinked) return staged->replace();
        (void)files::remove_regular_file(record);
        auto replaced = staged->replace();
        if (replaced) writers.relink(std::move(subscription));
        return replaced;
      });
  co_return co_await std::move(commit);
}

}  // namespace

boost::asio::awaitable<ApiResponse> handle_config_list() {
  auto op = base::async::run_blocking(
      [](const base::async::StopToken& stop) { return list_configs(stop); });
  auto list = co_await std::move(op);
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (auto& s : list)
    data.push_back(
        {{"file_name", std::move(s.file_name)}, {"config_name", std::move(s.config_name)}});
  co_return ApiResponse::success(std::move(data));
}

boost::asio::awaitable<ApiResponse> handle_get_config(FileReq req) {
  if (!is_valid_file_name(req.file_name)) co_return ApiResponse::error("Invalid file name");
  auto path = qel_core::context::config_file_path(req.file_name);
  if (!config_file_exists(path)) co_return ApiResponse::error("Config file not found");
  auto op = files::read_file(path);
  auto text = co_await std::move(op);
  if (!text) co_return ApiResponse::error(fmt::format("Read file failed: {}", text.error().full()));
  co_return ApiResponse::success(std::move(*text));
}

boost::asio::awaitable<ApiResponse> handle_save_config(SaveConfigReq req) {
  auto check = on_pool([text = std::move(req.config)](const base::async::StopToken& stop) mutable {
    CheckedText checked;
    checked.text = std::move(text);
    check_config_text(checked, stop);
    return checked;
  });
  auto checked = co_await std::move(check);
  for (const auto& line : checked.warnings) SPDLOG_LOGGER_WARN(config_api_log(), "{}", line);
  if (checked.refused) co_return ApiResponse::error(std::move(*checked.refused));

  base::Result<void> written;
  if (req.file_name && !req.file_name->empty()) {
    // The rule holds for the name as stored: with ".toml" added, and with the
    // state file a subscribed configuration will need.
    auto stored = stored_file_name(*req.file_name, checked.subscription.has_value());
    if (!stored) co_return ApiResponse::error("Invalid file name");
    if (!stored->toml) co_return ApiResponse::error("Config file name must end with .toml");
    auto save = save_named(std::move(stored->name), std::move(checked.text),
                           std::move(checked.subscription));
    written = co_await std::move(save);
  } else {
    auto save = base::async::run_blocking(
        [text = std::move(checked.text), subscribed = checked.subscription.has_value()] {
          return save_generated(text, subscribed);
        });
    auto name = co_await std::move(save);
    if (!name) written = base::fail(std::move(name.error()));
  }
  if (!written)
    co_return ApiResponse::error(fmt::format("Write config failed: {}", written.error().full()));
  co_return ApiResponse::success();
}

boost::asio::awaitable<ApiResponse> handle_delete_config(AppState state, FileReq req) {
  if (!is_valid_file_name(req.file_name)) co_return ApiResponse::error("Invalid file name");
  if (state.instances->in_use(req.file_name))
    co_return ApiResponse::error("此配置已被使用，不能删除");
  auto path = qel_core::context::config_file_path(req.file_name);
  if (!config_file_exists(path)) co_return ApiResponse::error("Config file not found");
  // As a save: the record's writers, then the file; the record goes first.
  auto writers = co_await subscription::StateWriter::hold(req.file_name);
  auto lock = files::path_lock(path);
  auto guard = co_await lock->lock();
  auto remove = base::async::run_blocking(
      [path, record = subscription_state_path(req.file_name), &writers]() -> base::Result<void> {
        // Nothing goes for a file that cannot.
        if (auto r = files::check_regular_file(path); !r) return r;
        (void)files::remove_regular_file(record);
        auto removed = files::remove_regular_file(path);
        // In the same call, whatever ends the handler at its wait: a change
        // an earlier run of the file left queued never brings the record back.
        if (removed) writers.detach();
        return removed;
      });
  auto removed = co_await std::move(remove);
  if (!removed)
    co_return ApiResponse::error(fmt::format("Delete failed: {}", removed.error().full()));
  state.logs->remove(req.file_name);
  co_return ApiResponse::success();
}

void add_config_routes(http::Router& router, const AppState& state) {
  router.get("/api/config/list", [](http::Request&) { return respond(handle_config_list()); });
  router.get("/api/config", http::with_query<FileReq>([](FileReq r) {
               return respond_on_pool(handle_get_config(std::move(r)));
             }));
  router.post("/api/config", http::with_json<SaveConfigReq>([](SaveConfigReq r) {
                return respond(handle_save_config(std::move(r)));
              }));
  router.del("/api/config", http::with_query<FileReq>([state](FileReq r) {
               return respond(handle_delete_config(state, std::move(r)));
             }));
}

}  // namespace qel_web::api
