/*
 * Checks CertMode::from_str and to_string. skip and standard are accepted in any case, with
 * surrounding whitespace trimmed, U+3000 included. finger: followed by 64 hex digits gives a
 * 32-byte fingerprint. to_string writes the lowercase form, which parses back to the same mode,
 * and the full text of each refusal is compared exactly.
 */
#include "qel_core/context/cert_mode.h"

#include <gtest/gtest.h>

namespace qel_core::context {
namespace {

// 64 hex digits, which make 32 bytes; byte 10 is aa.
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

TEST(CertMode, Accepted) {
  EXPECT_EQ(*CertMode::from_str("skip"), CertMode::skip());
  EXPECT_EQ(*CertMode::from_str(" Standard "), CertMode::standard());
  EXPECT_EQ(*CertMode::from_str("\u3000SKIP\t"), CertMode::skip());
  // Both the prefix and the digits are accepted in upper case.
  auto f = CertMode::from_str("FINGER:" + upper(kHex));
  ASSERT_TRUE(f) << f.error().full();
  EXPECT_EQ(f->kind, CertMode::Kind::VerifyFingerprint);
  EXPECT_EQ(f->fingerprint[0], 0x00);
  EXPECT_EQ(f->fingerprint[10], 0xaa);
  EXPECT_EQ(f->fingerprint[31], 0xff);
  EXPECT_EQ(f->to_string(), "finger:" + kHex);
  EXPECT_EQ(*CertMode::from_str(f->to_string()), *f);
  EXPECT_EQ(CertMode::skip().to_string(), "skip");
  EXPECT_EQ(CertMode::standard().to_string(), "standard");
}

TEST(CertMode, Errors) {
  // Length is checked before characters: the 5 characters of "00 12" give the odd-count message,
  // while the 4 of "00 1" reach the character check. An upper-case G is reported as 'g', and an
  // unknown mode is echoed untrimmed.
  const std::pair<std::string, std::string> cases[] = {
      {"finger:abc", "Invalid hex in fingerprint: Odd number of digits"},
      {"finger:" + kHex.substr(0, 62), "Fingerprint must be 32 bytes (64 hex chars), got 31 bytes"},
      {"finger:", "Fingerprint must be 32 bytes (64 hex chars), got 0 bytes"},
      {"finger:" + kHex + "00", "Fingerprint must be 32 bytes (64 hex chars), got 33 bytes"},
      {"finger:0g" + kHex.substr(2),
       "Invalid hex in fingerprint: Invalid character 'g' at position 1"},
      {"finger:0G" + kHex.substr(2),
       "Invalid hex in fingerprint: Invalid character 'g' at position 1"},
      {"finger:00 12", "Invalid hex in fingerprint: Odd number of digits"},
      {"finger:00 1", "Invalid hex in fingerprint: Invalid character ' ' at position 2"},
      {"finger:0\t12", "Invalid hex in fingerprint: Invalid character '\\t' at position 1"},
      {"", "Unknown certificate validation mode: "},
      {" sk ip ", "Unknown certificate validation mode:  sk ip "},
      {"fingerprint", "Unknown certificate validation mode: fingerprint"},
  };
  for (const auto& [input, message] : cases) {
    auto r = CertMode::from_str(input);
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_EQ(r.error().full(), message) << input;
  }
}

}  // namespace
}  // namespace qel_core::context
