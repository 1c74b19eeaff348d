/*
 * Reads the logging file's YAML into a LoggingConfig and produces the template written when that
 * file is missing. parse_logging_config first collects every appender under `appenders` by name,
 * checking its kind, path, roll policy and encoder pattern. It then builds the root's appender
 * list by looking those names up, so only appenders the root names reach the result. Local helpers
 * parse durations, sizes and levels, each failing with InvalidData on text it does not know.
 * yaml-cpp exceptions are caught and returned as failures.
 */
#include "logging_config.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "log_pattern.h"

namespace qel2 {
namespace {

namespace fs = std::filesystem;

// Reads a number and an optional unit word: "30 seconds" is 30, "1.5 min" is 90, and "500 ms" is
// 0.5, which is raised to 1, since fractions truncate and the result is at least one second.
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

// Units are binary multiples under both spellings: "10 mb" and "10 MiB" are both 10485760 bytes,
// and fractions truncate after multiplying, so "1.5 kb" is 1536.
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

// Matched after case folding; only the six names below are known, so "warning" or "critical" fail.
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

}  // namespace

// The archive path keeps a literal {} for the roll number, because fmt inserts an argument's text
// without expanding it again.
std::string logging_template() {
  auto file = (fs::path(kLogDir) / (std::string(kAppName) + ".log")).string();
  auto archives = (fs::path(kLogDir) / (std::string(kAppName) + ".{}.log")).string();
  // Doubled braces in the raw string print as single ones, giving patterns such as {d}; the
  // newline right after R"( is why the template begins with an empty line.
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

base::Result<LoggingConfig> parse_logging_config(std::string_view yaml) {
  auto bad = [](std::string why) {
    return base::fail(base::ErrorKind::InvalidData, std::move(why));
  };
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // An empty file loads as a null node, not a mapping, and is rejected here.
    if (!root.IsMap()) return bad("the logging file is not a mapping");
    LoggingConfig cfg;
    if (auto r = root["refresh_rate"]) {
      // as<std::string> throws on a non-scalar value; the catch at the end turns that into a
      // failure.
      auto d = parse_duration(r.as<std::string>());
      if (!d) return base::fail(d.error());
      cfg.refresh_rate = *d;
    }
    // Appenders are collected by name first, so the root list can name them in any order.
    std::map<std::string, AppenderConfig> defined;
    if (auto apps = root["appenders"]) {
      if (!apps.IsMap()) return bad("`appenders` is not a mapping");
      for (auto it = apps.begin(); it != apps.end(); ++it) {
        AppenderConfig a;
        a.name = it->first.as<std::string>();
        auto node = it->second;
        if (!node.IsMap()) return bad(fmt::format("appender `{}` is not a mapping", a.name));
        // A missing kind becomes the empty string and fails below as an unknown kind.
        auto kind = node["kind"] ? node["kind"].as<std::string>() : "";
        if (auto enc = node["encoder"]) {
          if (auto pat = enc["pattern"]) a.pattern = pat.as<std::string>();
          // Only the pattern encoder is known: naming any other kind fails, while leaving the kind
          // out is allowed.
          if (auto k = enc["kind"]; k && k.as<std::string>() != "pattern")
            return bad(
                fmt::format("appender `{}`: unknown encoder `{}`", a.name, k.as<std::string>()));
        }
        if (kind == "console") {
          a.kind = AppenderConfig::Kind::Console;
          // Any target other than "stderr", including a misspelling, writes to stdout.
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
            // as<std::string>("") falls back to the empty string for a missing node, so a missing
            // trigger kind fails here and a missing limit fails as an invalid size.
            if (!trigger || trigger["kind"].as<std::string>("") != "size")
              return bad(fmt::format("appender `{}`: the trigger must be of kind size", a.name));
            auto limit = parse_size(trigger["limit"].as<std::string>(""));
            if (!limit) return base::fail(limit.error());
            a.size_limit = *limit;
            auto roller = policy["roller"];
            // A policy with no roller counts as delete, which leaves roll_pattern empty and
            // roll_count at 0.
            auto roller_kind = roller ? roller["kind"].as<std::string>("") : "delete";
            if (roller_kind == "fixed_window") {
              a.roll_pattern = roller["pattern"].as<std::string>("");
              if (a.roll_pattern.find("{}") == std::string::npos)
                return bad(fmt::format("appender `{}`: the roller pattern lacks `{{}}`", a.name));
              // A missing base or count defaults to 0.
              a.roll_base = roller["base"].as<uint32_t>(0);
              a.roll_count = roller["count"].as<uint32_t>(0);
            } else if (roller_kind != "delete") {
              return bad(fmt::format("appender `{}`: unknown roller `{}`", a.name, roller_kind));
            }
          }
        } else {
          return bad(fmt::format("appender `{}`: unknown kind `{}`", a.name, kind));
        }
        // The pattern is translated here only to check it, with kDefaultPattern when none is
        // given; the result is dropped, and building the sink translates it again.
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
        // Names are looked up and copied in list order: an appender defined but not listed is left
        // out, and a name listed twice is copied twice.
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

}  // namespace qel2
