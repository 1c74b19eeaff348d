#include "logging_setup.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "base/log.h"

namespace qel2 {
namespace {

namespace fs = std::filesystem;

// Level names as the log lines show them.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARN",
                                                 "ERROR", "ERROR", "OFF"};
    auto n = names[static_cast<int>(msg.level)];
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& spd_pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>(spd_pattern,
                                                       spdlog::pattern_time_type::local, "");
  f->add_flag<UpperLevelFlag>('*');
  f->set_pattern(spd_pattern);
  return f;
}

// A file that rolls over by size into a fixed window of numbered archives:
// the file becomes archive `base`, older archives move up one number, and the
// one beyond base+count-1 is dropped.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RollingFileSink(std::string path, bool append, uint64_t limit, std::string pattern, uint32_t base,
                  uint32_t count)
      : path_(std::move(path)),
        limit_(limit),
        pattern_(std::move(pattern)),
        base_(base),
        count_(count) {
    file_.open(path_, !append);
    size_ = file_.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (limit_ > 0 && size_ > 0 && size_ + buf.size() > limit_) roll();
    file_.write(buf);
    // Warnings and errors reach the disk at once; the rest within a second
    // (see setup_logging), which keeps a write call off every request.
    if (msg.level >= spdlog::level::warn) file_.flush();
    size_ += buf.size();
  }
  void flush_() override { file_.flush(); }

 private:
  std::string archive(uint32_t n) const {
    std::string out = pattern_;
    auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, std::to_string(n));
    return out;
  }

  void roll() {
    file_.close();
    std::error_code ec;
    if (count_ == 0) {
      fs::remove(path_, ec);
    } else {
      fs::remove(archive(base_ + count_ - 1), ec);
      for (uint32_t i = base_ + count_ - 1; i > base_; --i) {
        if (fs::exists(archive(i - 1), ec)) fs::rename(archive(i - 1), archive(i), ec);
      }
      auto first = fs::path(archive(base_));
      if (first.has_parent_path()) fs::create_directories(first.parent_path(), ec);
      fs::rename(path_, first, ec);
    }
    file_.open(path_, true);
    size_ = 0;
  }

  spdlog::details::file_helper file_;
  std::string path_;
  uint64_t limit_;
  std::string pattern_;
  uint32_t base_;
  uint32_t count_;
  uint64_t size_ = 0;
};

// The appenders of the applied configuration, swapped whole on a re-read.
struct ActiveSinks {
  std::vector<spdlog::sink_ptr> console;
  std::vector<spdlog::sink_ptr> other;
};

// The one sink every logger holds: it hands each line to the appenders of
// the configuration in force, so a re-read never touches the loggers.
class DispatchSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    auto s = active.load();
    if (!s) return;
    for (const auto& k : s->console)
      if (k->should_log(msg.level)) k->log(msg);
    for (const auto& k : s->other)
      if (k->should_log(msg.level)) k->log(msg);
  }
  void flush() override {
    auto s = active.load();
    if (!s) return;
    for (const auto& k : s->console) k->flush();
    for (const auto& k : s->other) k->flush();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::atomic<std::shared_ptr<const ActiveSinks>> active;
};

struct Runtime {
  std::shared_ptr<DispatchSink> dispatch = std::make_shared<DispatchSink>();
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::thread reloader;
  std::string applied_text;
};

Runtime& runtime() {
  static Runtime r;
  return r;
}

fs::path config_path() { return fs::path(kLogDir) / kLogConfigName; }

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

base::Result<std::chrono::seconds> parse_duration(std::string text) {
  std::istringstream in(text);
  double value = 0;
  std::string unit;
  if (!(in >> value) || value < 0)
    return base::failf(base::ErrorKind::InvalidData, "invalid duration `{}`", text);
  in >> unit;
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double secs;
  if (unit.empty() || unit == "s" || unit == "sec" || unit == "secs" || unit == "second" ||
      unit == "seconds")
    secs = value;
  else if (unit == "ms" || unit == "millisecond" || unit == "milliseconds")
    secs = value / 1000;
  else if (unit == "m" || unit == "min" || unit == "mins" || unit == "minute" || unit == "minutes")
    secs = value * 60;
  else if (unit == "h" || unit == "hour" || unit == "hours")
    secs = value * 3600;
  else
    return base::failf(base::ErrorKind::InvalidData, "invalid duration `{}`", text);
  return std::chrono::seconds(std::max<int64_t>(1, static_cast<int64_t>(secs)));
}

base::Result<uint64_t> parse_size(std::string text) {
  std::istringstream in(text);
  double value = 0;
  std::string unit;
  if (!(in >> value) || value < 0)
    return base::failf(base::ErrorKind::InvalidData, "invalid size `{}`", text);
  in >> unit;
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double mult;
  if (unit.empty() || unit == "b")
    mult = 1;
  else if (unit == "kb" || unit == "kib")
    mult = 1024.0;
  else if (unit == "mb" || unit == "mib")
    mult = 1024.0 * 1024;
  else if (unit == "gb" || unit == "gib")
    mult = 1024.0 * 1024 * 1024;
  else if (unit == "tb" || unit == "tib")
    mult = 1024.0 * 1024 * 1024 * 1024;
  else
    return base::failf(base::ErrorKind::InvalidData, "invalid size `{}`", text);
  return static_cast<uint64_t>(value * mult);
}

base::Result<spdlog::level::level_enum> parse_level(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "off") return spdlog::level::off;
  if (text == "error") return spdlog::level::err;
  if (text == "warn") return spdlog::level::warn;
  if (text == "info") return spdlog::level::info;
  if (text == "debug") return spdlog::level::debug;
  if (text == "trace") return spdlog::level::trace;
  return base::failf(base::ErrorKind::InvalidData, "invalid level `{}`", text);
}

constexpr std::string_view kDefaultPattern = "{d} {l} {t} - {m}{n}";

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
    if (!sink) return base::fail(sink.error());
    (a.kind == AppenderConfig::Kind::Console ? out->console : out->other).push_back(*sink);
  }
  return out;
}

// Applies the file's text; false when it cannot be used. At start-up a bad
// file is dropped without a word; a bad edit while running is reported on
// standard error and the settings in force stay.
bool apply_text(const std::string& text, bool report) {
  auto cfg = parse_logging_config(text);
  auto sinks = cfg ? build_sinks(*cfg) : base::fail(cfg.error());
  if (!sinks) {
    if (report)
      std::fprintf(stderr, "logging configuration %s: %s\n", config_path().c_str(),
                   sinks.error().full().c_str());
    return false;
  }
  auto& r = runtime();
  r.dispatch->active.store(*sinks);
  spdlog::set_level(cfg->root_level);
  r.applied_text = text;
  return true;
}

void reload_loop(std::chrono::seconds every) {
  auto& r = runtime();
  std::unique_lock lock(r.mutex);
  while (!r.stop) {
    if (r.cv.wait_for(lock, every, [&] { return r.stop; })) break;
    auto text = read_text(config_path());
    if (text && *text != r.applied_text) {
      apply_text(*text, true);
      if (auto cfg = parse_logging_config(*text); cfg && cfg->refresh_rate)
        every = *cfg->refresh_rate;
    }
  }
}

}  // namespace

std::string logging_template() {
  auto file = (fs::path(kLogDir) / (std::string(kAppName) + ".log")).string();
  auto archives = (fs::path(kLogDir) / (std::string(kAppName) + ".{}.log")).string();
  return fmt::format(R"(
refresh_rate: 30 seconds
appenders:
  rolling_file:
    kind: rolling_file
    path: {}
    append: true
    encoder:
      pattern: "{{d}} [{{f}}:{{L}}] {{h({{l}})}} {{M}}:{{m}}{{n}}"
    policy:
      kind: compound
      trigger:
        kind: size
        limit: 10 mb
      roller:
        kind: fixed_window
        pattern: {}
        base: 1
        count: 5
  console:
    kind: console
    encoder:
      pattern: "{{d}} {{h({{l}})}} {{m}}{{n}}"
root:
  level: info
  appenders:
    - rolling_file
    - console
)",
                     file, archives);
}

base::Result<std::string> translate_pattern(std::string_view p) {
  std::string out;
  std::vector<bool> open_highlight;  // per open group: is it {h(..)}
  std::size_t i = 0;
  auto fail = [&](std::string why) {
    return base::failf(base::ErrorKind::InvalidData, "pattern `{}`: {}", p, why);
  };
  while (i < p.size()) {
    char c = p[i];
    if (c == '{' && i + 1 < p.size() && p[i + 1] == '{') {
      out += '{';
      i += 2;
    } else if (c == '}' && i + 1 < p.size() && p[i + 1] == '}') {
      out += '}';
      i += 2;
    } else if (c == ')' && !open_highlight.empty()) {
      // end of a group argument; its closing "}" follows
      if (i + 1 >= p.size() || p[i + 1] != '}') return fail("unclosed group");
      if (open_highlight.back()) out += "%$";
      open_highlight.pop_back();
      i += 2;
    } else if (c == '{') {
      auto j = i + 1;
      while (j < p.size() && (std::isalpha(static_cast<unsigned char>(p[j])) || p[j] == '_')) ++j;
      std::string name(p.substr(i + 1, j - i - 1));
      std::string arg;
      bool group = false;
      if (j < p.size() && p[j] == '(') {
        if (name == "h" || name == "highlight") {
          group = true;
          ++j;
        } else {
          // a plain argument, e.g. {d(%Y-%m-%d)}; further "(..)" arguments are ignored
          int depth = 0;
          auto k = j;
          for (; k < p.size(); ++k) {
            if (p[k] == '(') ++depth;
            if (p[k] == ')' && --depth == 0) break;
          }
          if (k >= p.size()) return fail("unclosed argument");
          arg = std::string(p.substr(j + 1, k - j - 1));
          j = k + 1;
          while (j < p.size() && p[j] == '(') {
            auto e = p.find(')', j);
            if (e == std::string_view::npos) return fail("unclosed argument");
            j = e + 1;
          }
        }
      }
      if (group) {
        out += "%^";
        open_highlight.push_back(true);
        i = j;
        continue;
      }
      // an optional format specifier after ":" is accepted and not applied
      if (j < p.size() && p[j] == ':') {
        auto e = p.find('}', j);
        if (e == std::string_view::npos) return fail("unclosed field");
        j = e;
      }
      if (j >= p.size() || p[j] != '}') return fail("unclosed field");
      if (name == "d" || name == "date") {
        if (arg.empty()) {
          out += "%Y-%m-%dT%H:%M:%S.%F%z";
        } else {
          std::string f;
          for (std::size_t k = 0; k < arg.size(); ++k) {
            auto rest = std::string_view(arg).substr(k);
            if (rest.starts_with("%.3f"))
              f += ".%e", k += 3;
            else if (rest.starts_with("%.6f"))
              f += ".%f", k += 3;
            else if (rest.starts_with("%.9f") || rest.starts_with("%.f"))
              f += ".%F", k += rest[2] == 'f' ? 2 : 3;
            else if (rest.starts_with("%:z"))
              f += "%z", k += 2;
            else
              f += arg[k];
          }
          out += f;
        }
      } else if (name == "f" || name == "file") {
        out += "%s";
      } else if (name == "L" || name == "line") {
        out += "%#";
      } else if (name == "l" || name == "level") {
        out += "%*";
      } else if (name == "M" || name == "module" || name == "t" || name == "target") {
        out += "%n";
      } else if (name == "m" || name == "message") {
        out += "%v";
      } else if (name == "n") {
        out += "\n";
      } else if (name == "T" || name == "thread" || name == "I" || name == "thread_id") {
        out += "%t";
      } else if (name == "P" || name == "pid") {
        out += "%P";
      } else if (name == "X" || name == "mdc") {
        // no diagnostic context here
      } else {
        return fail(fmt::format("unknown field `{}`", name));
      }
      i = j + 1;
    } else if (c == '%') {
      out += "%%";
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  if (!open_highlight.empty()) return fail("unclosed group");
  return out;
}

base::Result<LoggingConfig> parse_logging_config(std::string_view yaml) {
  auto bad = [](std::string why) {
    return base::fail(base::ErrorKind::InvalidData, std::move(why));
  };
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    if (!root.IsMap()) return bad("the logging file is not a mapping");
    LoggingConfig cfg;
    if (auto r = root["refresh_rate"]) {
      auto d = parse_duration(r.as<std::string>());
      if (!d) return base::fail(d.error());
      cfg.refresh_rate = *d;
    }
    std::map<std::string, AppenderConfig> defined;
    if (auto apps = root["appenders"]) {
      if (!apps.IsMap()) return bad("`appenders` is not a mapping");
      for (auto it = apps.begin(); it != apps.end(); ++it) {
        AppenderConfig a;
        a.name = it->first.as<std::string>();
        auto node = it->second;
        if (!node.IsMap()) return bad(fmt::format("appender `{}` is not a mapping", a.name));
        auto kind = node["kind"] ? node["kind"].as<std::string>() : "";
        if (auto enc = node["encoder"]) {
          if (auto pat = enc["pattern"]) a.pattern = pat.as<std::string>();
          if (auto k = enc["kind"]; k && k.as<std::string>() != "pattern")
            return bad(
                fmt::format("appender `{}`: unknown encoder `{}`", a.name, k.as<std::string>()));
        }
        if (kind == "console") {
          a.kind = AppenderConfig::Kind::Console;
          if (auto t = node["target"]) a.to_stderr = t.as<std::string>() == "stderr";
        } else if (kind == "file" || kind == "rolling_file") {
          a.kind = kind == "file" ? AppenderConfig::Kind::File : AppenderConfig::Kind::RollingFile;
          if (!node["path"]) return bad(fmt::format("appender `{}`: missing `path`", a.name));
          a.path = node["path"].as<std::string>();
          if (auto ap = node["append"]) a.append = ap.as<bool>();
          if (a.kind == AppenderConfig::Kind::RollingFile) {
            auto policy = node["policy"];
            if (!policy) return bad(fmt::format("appender `{}`: missing `policy`", a.name));
            auto trigger = policy["trigger"];
            if (!trigger || trigger["kind"].as<std::string>("") != "size")
              return bad(fmt::format("appender `{}`: the trigger must be of kind size", a.name));
            auto limit = parse_size(trigger["limit"].as<std::string>(""));
            if (!limit) return base::fail(limit.error());
            a.size_limit = *limit;
            auto roller = policy["roller"];
            auto roller_kind = roller ? roller["kind"].as<std::string>("") : "delete";
            if (roller_kind == "fixed_window") {
              a.roll_pattern = roller["pattern"].as<std::string>("");
              if (a.roll_pattern.find("{}") == std::string::npos)
                return bad(fmt::format("appender `{}`: the roller pattern lacks `{{}}`", a.name));
              a.roll_base = roller["base"].as<uint32_t>(0);
              a.roll_count = roller["count"].as<uint32_t>(0);
            } else if (roller_kind != "delete") {
              return bad(fmt::format("appender `{}`: unknown roller `{}`", a.name, roller_kind));
            }
          }
        } else {
          return bad(fmt::format("appender `{}`: unknown kind `{}`", a.name, kind));
        }
        if (auto pat = translate_pattern(a.pattern.empty() ? kDefaultPattern : a.pattern); !pat)
          return base::fail(pat.error());
        defined.emplace(a.name, std::move(a));
      }
    }
    if (auto r = root["root"]) {
      if (auto level = r["level"]) {
        auto l = parse_level(level.as<std::string>());
        if (!l) return base::fail(l.error());
        cfg.root_level = *l;
      }
      if (auto list = r["appenders"]) {
        for (const auto& n : list) {
          auto name = n.as<std::string>();
          auto it = defined.find(name);
          if (it == defined.end()) return bad(fmt::format("unknown appender `{}`", name));
          cfg.appenders.push_back(it->second);
        }
      }
    }
    return cfg;
  } catch (const YAML::Exception& e) {
    return bad(e.what());
  }
}

void setup_logging() {
  std::error_code ec;
  if (!fs::exists(kLogDir, ec)) fs::create_directory(kLogDir, ec);
  auto path = config_path();
  if (!fs::exists(path, ec)) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << logging_template();
  }
  auto& r = runtime();
  // Until a usable file has been read nothing is written anywhere.
  r.dispatch->active.store(std::make_shared<const ActiveSinks>());
  base::log::set_sinks({r.dispatch});
  auto text = read_text(path);
  if (!text) return;
  if (!apply_text(*text, false)) {
    spdlog::set_level(spdlog::level::off);
    return;
  }
  spdlog::flush_every(std::chrono::seconds(1));
  auto cfg = parse_logging_config(*text);
  if (cfg && cfg->refresh_rate) {
    auto every = *cfg->refresh_rate;
    r.reloader = std::thread([every] { reload_loop(every); });
  }
}

void shutdown_logging() {
  auto& r = runtime();
  {
    std::lock_guard lock(r.mutex);
    r.stop = true;
  }
  r.cv.notify_all();
  if (r.reloader.joinable()) r.reloader.join();
  r.dispatch->flush();
}

void log_console_secret(const std::string& target, spdlog::source_loc loc, std::string_view text,
                        std::string_view redacted) {
  auto s = runtime().dispatch->active.load();
  if (!s || !spdlog::should_log(spdlog::level::info)) return;
  spdlog::details::log_msg full(loc, target, spdlog::level::info, text);
  for (const auto& k : s->console)
    if (k->should_log(spdlog::level::info)) k->log(full);
  spdlog::details::log_msg hidden(loc, target, spdlog::level::info, redacted);
  for (const auto& k : s->other)
    if (k->should_log(spdlog::level::info)) k->log(hidden);
}

}  // namespace qel2
