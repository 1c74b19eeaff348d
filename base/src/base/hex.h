#pragma once
// Lower-case hex text of bytes, and the value of one hex digit.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The value of one hex digit (either case); -1 for any other character.
int hex_digit_value(char c);

std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace base
