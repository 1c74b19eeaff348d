#pragma once
// The logging file: where lines go (a rolling file, a plain file, the
// console), in which form, and at which level. Read from YAML; nothing here
// touches the logging library's state.

#include <chrono>
#include <cstdint>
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

// The encoder pattern of an appender that names none.
inline constexpr std::string_view kDefaultPattern = "{d} {l} {t} - {m}{n}";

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

}  // namespace qel2
