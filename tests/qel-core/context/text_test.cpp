/*
 * Checks the shared text helpers. Trimming strips only Unicode white space and never eats broken
 * UTF-8. Lower-casing applies full Unicode mappings and passes bad bytes through unchanged.
 * Unsigned parsing returns errors whose fixed messages other parsers embed in their own.
 */
#include "qel_core/context/text.h"

#include <gtest/gtest.h>

#include "qel_core/context/cert_mode.h"

namespace qel_core::context {
namespace {

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\r\n\v\f x y \u3000\u00a0\u2028"), "x y");
  EXPECT_EQ(trim("\u0085\u1680\u2000\u200a\u202f\u205fz\u2029"), "z");
  EXPECT_EQ(trim("\u200b z"), "\u200b z");  // zero-width space is not white space
  EXPECT_EQ(trim("  "), "");
  EXPECT_EQ(trim(""), "");
  // Broken UTF-8 is never taken for white space, at either end.
  EXPECT_EQ(trim(" \xff a \x80"), "\xff a \x80");
  // A multi-byte sequence cut short at the end is kept whole rather than trimmed.
  EXPECT_EQ(trim("a \xe3\x80"), "a \xe3\x80");
}

TEST(ToLower, UnicodeMapping) {
  EXPECT_EQ(to_lower("TCP://Host"), "tcp://host");
  EXPECT_EQ(to_lower("ÄÖÜ ΣΑ"), "äöü σα");
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");
  EXPECT_EQ(to_lower("\u212a"), "k");  // Kelvin sign lower-cases to ASCII
  // The literal is split so the hex escape does not absorb the following B as another hex digit.
  EXPECT_EQ(to_lower("A\xff"
                     "B"),
            "a\xff"
            "b");
  // Keywords therefore match through such characters too.
  EXPECT_EQ(*CertMode::from_str("S\u212aIP"), CertMode::skip());
}

TEST(ParseUnsigned, RefusalsInReadingOrder) {
  EXPECT_EQ(parse_unsigned_as<uint8_t>("255"), 255);
  EXPECT_EQ(parse_unsigned_as<uint8_t>("+024"), 24);
  EXPECT_EQ(parse_unsigned_as<uint8_t>("256").error(), IntError::TooLarge);
  EXPECT_EQ(parse_unsigned_as<uint8_t>("").error(), IntError::Empty);
  // Trailing white space counts as an invalid digit, so callers must trim before parsing.
  EXPECT_EQ(parse_unsigned_as<uint8_t>("2 ").error(), IntError::InvalidDigit);
  EXPECT_EQ(parse_unsigned_as<uint64_t>("18446744073709551615"), UINT64_MAX);
  // One past the type's maximum is refused as too large rather than wrapped to zero.
  EXPECT_EQ(parse_unsigned_as<uint64_t>("18446744073709551616").error(), IntError::TooLarge);
  EXPECT_EQ(to_string(IntError::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(to_string(IntError::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(to_string(IntError::TooLarge), "number too large to fit in target type");
}

}  // namespace
}  // namespace qel_core::context
