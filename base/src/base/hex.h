#pragma once
// Lower-case hex text of bytes and back.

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
// Accepts upper and lower case; fails on odd length or a non-hex character.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace base
