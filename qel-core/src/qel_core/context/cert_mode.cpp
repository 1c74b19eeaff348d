/*
 * Parses and prints the certificate validation mode: "skip", "standard", or "finger:" followed by
 * 64 hex digits. Parsing trims and lowercases the text first, so case and surrounding spaces do
 * not matter. Errors carry InvalidInput with a readable message. A bad hex digit is quoted through
 * quote_char.
 */
#include "qel_core/context/cert_mode.h"

#include <vector>

#include <fmt/format.h>

#include "base/hex.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

namespace {

// A character the way an error message quotes it: in single quotes, with
// quotes, backslashes and control characters escaped.
std::string quote_char(std::string_view text, size_t pos) {
  char32_t c;
  size_t n = utf8_char_at(text, pos, c);
  std::string out = "'";
  switch (c) {
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (c < 0x20 || c == 0x7F || (n == 1 && c >= 0x80)) {
        out += fmt::format("\\u{{{:x}}}", uint32_t(c));
      } else {
        out += text.substr(pos, n);
      }
  }
  out += "'";
  return out;
}

// Hex decoding with the decoder's own error texts.
base::Result<std::vector<uint8_t>> decode_hex(std::string_view hex) {
  // Parity is checked before any character, so "abc" reports the odd count even though every digit
  // is valid.
  if (hex.size() % 2 != 0) return base::fail(base::ErrorKind::InvalidInput, "Odd number of digits");
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); ++i) {
    int v = base::hex_digit_value(hex[i]);
    if (v < 0) {
      return base::failf(base::ErrorKind::InvalidInput, "Invalid character {} at position {}",
                         quote_char(hex, i), i);
    }
    // Digits go in high nibble first: "a5" leaves 0x0a after the first digit and 0xa5 after the
    // second.
    out[i / 2] = uint8_t(out[i / 2] << 4 | v);
  }
  return out;
}

}  // namespace

base::Result<CertMode> CertMode::from_str(std::string_view text) {
  // Lowercasing before decoding means uppercase hex is accepted.
  auto lower = to_lower(trim(text));
  if (lower == "skip") return CertMode::skip();
  if (lower == "standard") return CertMode::standard();
  constexpr std::string_view kFinger = "finger:";
  if (lower.starts_with(kFinger)) {
    // Positions in a decode error count from the first character after "finger:".
    auto bytes = decode_hex(std::string_view(lower).substr(kFinger.size()));
    if (!bytes) {
      return base::failf(base::ErrorKind::InvalidInput, "Invalid hex in fingerprint: {}",
                         bytes.error().text());
    }
    if (bytes->size() != 32) {
      return base::failf(base::ErrorKind::InvalidInput,
                         "Fingerprint must be 32 bytes (64 hex chars), got {} bytes",
                         bytes->size());
    }
    std::array<uint8_t, 32> fp{};
    std::copy(bytes->begin(), bytes->end(), fp.begin());
    return CertMode::finger(fp);
  }
  // The message quotes the caller's text as given, not the trimmed and lowercased form.
  return base::failf(base::ErrorKind::InvalidInput, "Unknown certificate validation mode: {}",
                     text);
}

std::string CertMode::to_string() const {
  switch (kind) {
    case Kind::InsecureSkipVerification:
      return "skip";
    case Kind::Standard:
      return "standard";
    case Kind::VerifyFingerprint:
      return "finger:" + base::to_hex(fingerprint);
  }
  // Reached only for a kind value outside the three named cases.
  return "skip";
}

}  // namespace qel_core::context
