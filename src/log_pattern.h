#pragma once
// The line pattern of an appender: the logging file's encoder syntax
// ("{d} [{f}:{L}] {h({l})} {M}:{m}{n}") compiled to a formatter of the
// logging library.

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

#include "base/error.h"

namespace qel2 {

// Translates an encoder pattern into the formatter pattern of the logging
// library; its line end is part of it.
base::Result<std::string> translate_pattern(std::string_view pattern);

// A formatter for a translated pattern (level names in capitals, local time).
std::unique_ptr<spdlog::formatter> make_formatter(const std::string& translated);

}  // namespace qel2
