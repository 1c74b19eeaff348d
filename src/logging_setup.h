#pragma once
// Logging of the process: a YAML file in "logs" says where lines go (a
// rolling file, the console) and at which level; it is written from a
// built-in template when missing and re-read every refresh interval while the
// program runs. Every module logger (base::log) follows it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

#include "base/error.h"

namespace qel2 {

inline constexpr std::string_view kLogDir = "logs";
inline constexpr std::string_view kLogConfigName = "logging.yaml";
inline constexpr std::string_view kAppName = "qel2-web";

// One appender of the logging file.
struct AppenderConfig {
  enum class Kind { Console, File, RollingFile };
  std::string name;
  Kind kind = Kind::Console;
  bool to_stderr = false;    // console: target stderr instead of stdout
  std::string path;          // file, rolling_file
  bool append = true;        // file, rolling_file
  std::string pattern;       // encoder pattern in the file's own syntax
  uint64_t size_limit = 0;   // rolling_file: bytes before roll-over
  std::string roll_pattern;  // rolling_file: archive path, "{}" is the number
  uint32_t roll_base = 0;
  uint32_t roll_count = 0;  // 0: the file is deleted instead of archived
};

struct LoggingConfig {
  std::optional<std::chrono::seconds> refresh_rate;
  spdlog::level::level_enum root_level = spdlog::level::info;
  std::vector<AppenderConfig> appenders;  // those the root level writes to, in order
};

// The template written when the file is missing (it starts with an empty line).
std::string logging_template();

// Reads the logging file's YAML text.
base::Result<LoggingConfig> parse_logging_config(std::string_view yaml);

// Translates an encoder pattern ("{d} [{f}:{L}] {h({l})} {M}:{m}{n}") into the
// formatter pattern of the logging library; its line end is part of it.
base::Result<std::string> translate_pattern(std::string_view pattern);

// Start-up logging set-up: creates "logs" and the logging file when missing,
// then applies the file and starts re-reading it. Every failure is silent;
// without a usable file nothing is logged at all.
void setup_logging();

// Stops the re-reading and flushes every appender.
void shutdown_logging();

// Writes one info line under `target` to the console appenders as `text`
// and to every other appender as `redacted`, for lines that carry a secret
// only the person at the console may see.
void log_console_secret(const std::string& target, spdlog::source_loc loc, std::string_view text,
                        std::string_view redacted);

}  // namespace qel2
