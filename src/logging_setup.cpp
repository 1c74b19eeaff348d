/*
 * Connects the process's loggers to the appenders of logs/logging.yaml and keeps them in step with
 * that file. setup_logging makes sure the directory and file exist, points every logger at a
 * single DispatchSink and applies the file. apply_text builds the appenders and stores them into
 * the sink's snapshot, so the loggers themselves never change. When the file sets a refresh rate,
 * reload_task polls it on the executor and reapplies changed text until shutdown_logging sets the
 * stop flag. log_console_secret writes one line in two forms: in full to console appenders and
 * redacted to the rest.
 */
#include "logging_setup.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/blocking.h"
#include "base/async/snapshot.h"
#include "base/async/spawn.h"
#include "base/log.h"
#include "log_pattern.h"
#include "rolling_file_sink.h"

namespace qel2 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The appenders of the applied configuration, swapped whole on a re-read.
struct ActiveSinks {
  // Console appenders are kept apart so log_console_secret can give them the unredacted text; each
  // list keeps the order of the root's appender list.
  std::vector<spdlog::sink_ptr> console;
  std::vector<spdlog::sink_ptr> other;
};

// The one sink every logger holds: it hands each line to the appenders of
// the configuration in force, so a re-read never touches the loggers. Until
// a usable file has been read there are none.
class DispatchSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // The set is loaded once per line, and console appenders receive the line before the others.
    auto s = active.load();
    for (const auto& k : s->console)
      if (k->should_log(msg.level)) k->log(msg);
    for (const auto& k : s->other)
      if (k->should_log(msg.level)) k->log(msg);
  }
  void flush() override {
    auto s = active.load();
    for (const auto& k : s->console) k->flush();
    for (const auto& k : s->other) k->flush();
  }
  // A pattern or formatter set through the logger is ignored: each appender keeps the formatter
  // built from its own encoder pattern.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  base::async::Snapshot<ActiveSinks> active;
};

struct State {
  std::shared_ptr<DispatchSink> dispatch = std::make_shared<DispatchSink>();
  // Set by shutdown_logging; the re-read task ends at its next wake-up (or
  // with the runtime, whichever comes first).
  std::atomic<bool> stop{false};
};

State& state() {
  static State s;
  return s;
}

fs::path config_path() { return fs::path(kLogDir) / kLogConfigName; }

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // A read that fails partway yields nothing instead of a partial text.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

base::Result<spdlog::sink_ptr> build_sink(const AppenderConfig& a) {
  auto pattern = translate_pattern(a.pattern.empty() ? kDefaultPattern : a.pattern);
  if (!pattern) return base::fail(pattern.error());
  spdlog::sink_ptr sink;
  try {
    switch (a.kind) {
      case AppenderConfig::Kind::Console:
        if (a.to_stderr)
          sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>();
        else
          sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
        break;
      case AppenderConfig::Kind::File:
        // The second argument of basic_file_sink is truncate, hence the negation of append.
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(a.path, !a.append);
        break;
      case AppenderConfig::Kind::RollingFile:
        sink = std::make_shared<RollingFileSink>(a.path, a.append, a.size_limit, a.roll_pattern,
                                                 a.roll_base, a.roll_count);
        break;
    }
  } catch (const std::exception& e) {
    return base::failf(base::ErrorKind::Other, "appender {}: {}", a.name, e.what());
  }
  sink->set_formatter(make_formatter(*pattern));
  return sink;
}

base::Result<std::shared_ptr<const ActiveSinks>> build_sinks(const LoggingConfig& cfg) {
  auto out = std::make_shared<ActiveSinks>();
  for (const auto& a : cfg.appenders) {
    auto sink = build_sink(a);
    // One appender that fails to build discards the whole new set, so the set in force stays as it
    // is.
    if (!sink) return base::fail(sink.error());
    (a.kind == AppenderConfig::Kind::Console ? out->console : out->other).push_back(*sink);
  }
  return out;
}

// Applies the file's text: its configuration, or the error that keeps it out.
base::Result<LoggingConfig> apply_text(const std::string& text) {
  auto cfg = parse_logging_config(text);
  if (!cfg) return cfg;
  auto sinks = build_sinks(*cfg);
  if (!sinks) return base::fail(std::move(sinks.error()));
  // The store happens only after every appender was built, and the root level is set after it.
  state().dispatch->active.store(std::move(*sinks));
  spdlog::set_level(cfg->root_level);
  return cfg;
}

// What the file was when last looked at: a change of either makes a re-read.
struct FileStamp {
  std::string text;
  fs::file_time_type mtime;
  bool operator==(const FileStamp&) const = default;
};

// Both the modification time and the full text are taken; if either read fails the result is
// nothing, and the task tries again at its next wake-up.
std::optional<FileStamp> stamp_of(const fs::path& p) {
  std::error_code ec;
  auto mtime = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  auto text = read_text(p);
  if (!text) return std::nullopt;
  return FileStamp{std::move(*text), mtime};
}

asio::awaitable<void> reload_task(std::chrono::seconds every, std::string applied) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<FileStamp> tried;  // the last version that could not be applied
  auto& s = state();
  while (!s.stop) {
    timer.expires_after(every);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The stop flag is checked again after the wait, since it may be set while the timer runs.
    if (ec || s.stop) break;
    // The file is stamped through run_blocking, and the task waits for the result.
    auto look = base::async::run_blocking([] { return stamp_of(config_path()); });
    auto now = co_await std::move(look);
    // Skipped when the file cannot be read, when its text equals the applied text (a new mtime
    // alone does nothing), or when text and mtime both match the version that already failed; a
    // failed version saved again, even unchanged, is retried.
    if (!now || now->text == applied || now == tried) continue;
    auto cfg = apply_text(now->text);
    if (!cfg) {
      // Reported once per version of the file, not at every refresh.
      std::fprintf(stderr, "logging configuration %s: %s\n", config_path().c_str(),
                   cfg.error().full().c_str());
      tried = std::move(now);
      continue;
    }
    applied = std::move(now->text);
    tried.reset();
    // A new refresh rate takes effect from the next wait; a file that drops refresh_rate keeps the
    // old interval, and the task keeps running.
    if (cfg->refresh_rate) every = *cfg->refresh_rate;
  }
}

}  // namespace

void setup_logging(const asio::any_io_executor& ex) {
  std::error_code ec;
  // Errors are ignored here; a missing directory shows up later as a file that cannot be read.
  if (!fs::exists(kLogDir, ec)) fs::create_directory(kLogDir, ec);
  auto path = config_path();
  // The template is written only when no file exists, never over an existing one.
  if (!fs::exists(path, ec)) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << logging_template();
  }
  auto& s = state();
  // Loggers get the dispatch sink before the file is read, so lines logged before a usable
  // configuration reach no appender.
  base::log::set_sinks({s.dispatch});
  auto text = read_text(path);
  // An unreadable file leaves the level as it is and starts no re-read task.
  if (!text) return;
  auto cfg = apply_text(*text);
  if (!cfg) {
    // A broken file at start turns logging off, and no re-read task starts, so a corrected file is
    // read only at the next start.
    spdlog::set_level(spdlog::level::off);
    return;
  }
  // spdlog flushes every registered logger once a second from its own thread.
  spdlog::flush_every(std::chrono::seconds(1));
  if (cfg->refresh_rate) {
    // The task starts with the applied text, so an unchanged file is not applied again at its
    // first wake-up.
    base::async::spawn_logged(ex, reload_task(*cfg->refresh_rate, std::move(*text)),
                              base::log::get("qel2_web"), "logging configuration re-reading");
  }
}

void shutdown_logging() {
  // The flag only ends the re-read task at its next wake-up; the appenders stay in place, and the
  // flush writes out what they buffer.
  state().stop = true;
  state().dispatch->flush();
}

void log_console_secret(const std::string& target, spdlog::source_loc loc, std::string_view text,
                        std::string_view redacted) {
  auto s = state().dispatch->active.load();
  // The global level gates the line as it would any info line, and each appender's own level is
  // checked below as well.
  if (!spdlog::should_log(spdlog::level::info)) return;
  // Console appenders get the full text and the others the redacted text, both as info lines under
  // the given logger name.
  spdlog::details::log_msg full(loc, target, spdlog::level::info, text);
  for (const auto& k : s->console)
    if (k->should_log(spdlog::level::info)) k->log(full);
  spdlog::details::log_msg hidden(loc, target, spdlog::level::info, redacted);
  for (const auto& k : s->other)
    if (k->should_log(spdlog::level::info)) k->log(hidden);
}

}  // namespace qel2
