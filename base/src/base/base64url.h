#pragma once
// Base64URL text (the URL-safe alphabet) without '=' padding, read back
// into bytes (join links carry their key in it).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Strict: only A-Z, a-z, 0-9, '-' and '_'; no padding; a length that leaves
// one character over (4n+1) and unused low bits that are not zero fail.
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text);

}  // namespace base
