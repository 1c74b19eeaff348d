#pragma once
// UTF-8 validity: what configuration files, protocol strings, host names and
// HTTP inputs must be before they are taken as text.

#include <string_view>

namespace base {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view s);

}  // namespace base
