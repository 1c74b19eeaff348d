/*
 * Works on UTF-8 text: utf8_char_at decodes one character strictly and returns an invalid byte on
 * its own, and trim and to_lower build on it so malformed input passes through unchanged.
 * Lower-casing uses the C.UTF-8 locale for non-ASCII characters, with two mappings done by hand.
 * The rest are plain converters: a bounded decimal reader with its error texts, and two escapers,
 * one for TOML basic strings and one for quoting text in error messages.
 */
#include "qel_core/context/text.h"

#include <locale.h>
#include <wctype.h>

namespace qel_core::context {

namespace {

// The Unicode White_Space set: tab through carriage return, space, next line, no-break space, and
// the other space and separator characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Encodes one code point as 1 to 4 UTF-8 bytes; for example, U+00E9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

// The C.UTF-8 locale carries the Unicode simple case mappings; it is built
// into glibc, so it is always there.
locale_t unicode_locale() {
  // Created once, on the first call, and kept for the life of the process. If creation fails it
  // stays null, and to_lower then leaves non-ASCII letters unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

}  // namespace

// pos must be below text.size(). Invalid lead bytes, truncated sequences, bad continuation bytes,
// overlong forms, surrogates and values above U+10FFFF all give length 1. For example, C0 80
// decodes to 0, which is below 0x80, so cp is 0xC0.
size_t utf8_char_at(std::string_view text, size_t pos, char32_t& cp) {
  auto b0 = uint8_t(text[pos]);
  size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    cp = b0;
    return 1;
  }
  if (pos + len > text.size()) {
    cp = b0;
    return 1;
  }
  for (size_t i = 1; i < len; ++i) {
    auto b = uint8_t(text[pos + i]);
    if ((b & 0xC0) != 0x80) {
      cp = b0;
      return 1;
    }
    c = c << 6 | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    cp = b0;
    return 1;
  }
  cp = c;
  return len;
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    size_t n = utf8_char_at(text, begin, c);
    // Needed because an invalid byte comes back as its own value: a lone 0xA0 byte would otherwise
    // pass as no-break space.
    if (n == 1 && uint8_t(text[begin]) >= 0x80) break;  // invalid byte
    if (!is_white_space(c)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (uint8_t(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t c;
    size_t n = utf8_char_at(text, start, c);
    if (start + n != end) break;  // not one whole valid character
    if (n == 1 && uint8_t(text[start]) >= 0x80) break;
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto b = uint8_t(text[i]);
    if (b < 0x80) {
      // ASCII letters are lowered directly, without the locale.
      out.push_back(b >= 'A' && b <= 'Z' ? char(b + 32) : char(b));
      ++i;
      continue;
    }
    char32_t c;
    size_t n = utf8_char_at(text, i, c);
    if (n == 1) {  // invalid byte, kept
      out.push_back(char(b));
      ++i;
      continue;
    }
    if (c == 0x130) {  // capital I with dot above: the only two-character mapping
      out += "i\xCC\x87";
    } else {
      char32_t lower = c;
      // Without the locale, the character is kept as it is.
      if (auto loc = unicode_locale()) lower = char32_t(towlower_l(wint_t(c), loc));
      if (c == 0x212A) lower = 'k';  // Kelvin sign
      append_utf8(out, lower);
    }
    i += n;
  }
  return out;
}

std::string_view to_string(IntError e) {
  switch (e) {
    case IntError::Empty:
      return "cannot parse integer from empty string";
    case IntError::InvalidDigit:
      return "invalid digit found in string";
    case IntError::TooLarge:
      return "number too large to fit in target type";
  }
  // Reached only for a value outside the three enumerators.
  return "invalid digit found in string";
}

std::expected<uint64_t, IntError> parse_unsigned(std::string_view text, uint64_t max) {
  if (text.empty()) return std::unexpected(IntError::Empty);
  // A lone "+" is not stripped and fails as an invalid digit; "++5" fails the same way.
  if (text.size() > 1 && text[0] == '+') text.remove_prefix(1);
  uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::unexpected(IntError::InvalidDigit);
    uint64_t digit = uint64_t(ch - '0');
    // Checks before multiplying, so value never goes past max. With max 255, "255" passes because
    // 25 is not above (255-5)/10 = 25, while "256" fails because 25 > (255-6)/10 = 24.
    if (value > (max - digit) / 10) return std::unexpected(IntError::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

// Bytes at or above 0x80 are copied as they are, so UTF-8 passes through unchanged.
void append_toml_escaped(std::string& out, std::string_view text, bool keep_line_feeds,
                         bool keep_tabs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = uint8_t(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += keep_line_feeds ? "\n" : "\\n";
        break;
      case '\t':
        out += keep_tabs ? "\t" : "\\t";
        break;
      // Carriage returns stay escaped even in multi-line mode.
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out.push_back(ch);
        }
    }
  }
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          constexpr char kHex[] = "0123456789abcdef";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qel_core::context
