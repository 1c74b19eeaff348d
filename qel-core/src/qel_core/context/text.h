#pragma once
// Text helpers shared by the configuration parsers: Unicode-aware trimming and
// lower-casing of UTF-8 text, and the decimal integer reader whose refusals
// appear verbatim in configuration error messages.

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace qel_core::context {

// Removes leading and trailing Unicode White_Space. Bytes that are not valid
// UTF-8 are kept as they are (they are never white space).
std::string_view trim(std::string_view text);

// Unicode lower-case mapping of the whole text. Invalid UTF-8 bytes are kept.
std::string to_lower(std::string_view text);

// Decodes the UTF-8 character at `pos`; returns its length in bytes (1 for an
// invalid byte, whose value is then returned as the code point).
size_t utf8_char_at(std::string_view text, size_t pos, char32_t& cp);

// Why a decimal number was refused.
enum class IntError { Empty, InvalidDigit, TooLarge };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view to_string(IntError e);

// Unsigned decimal: an optional single leading '+', then at least one ASCII
// digit, nothing else; leading zeros allowed. Read left to right, so the first
// of "invalid digit" and "too large" that occurs is the one reported.
std::expected<uint64_t, IntError> parse_unsigned(std::string_view text, uint64_t max);

// Appends `text` as the inside of a TOML basic string: quotes, backslashes
// and control characters escaped (\uXXXX where TOML has no short form).
// `keep_line_feeds` leaves line feeds as they are (multi-line strings),
// `keep_tabs` leaves tabs.
void append_toml_escaped(std::string& out, std::string_view text, bool keep_line_feeds,
                         bool keep_tabs);

// The text in double quotes, with a backslash before quotes and backslashes
// and escapes for control characters ("\n", "\u{1b}"): how error messages
// show names and addresses.
std::string quoted(std::string_view text);

template <class T>
std::expected<T, IntError> parse_unsigned_as(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<T>::max());
  if (!v) return std::unexpected(v.error());
  return T(*v);
}

}  // namespace qel_core::context
