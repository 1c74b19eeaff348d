/*
 * Tests certificate pinning by fingerprint. The fingerprint is a SHA-256 digest of the DER bytes.
 * Its log form is a bracketed list of upper-case hex bytes. `FingerprintVerifier` accepts only an
 * end-entity certificate whose digest equals the pinned one, and logs one error line for a
 * mismatch. The debug texts of both verifiers are also checked.
 */
#include "qel_core/tls/verifier.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "support/log_capture.h"

namespace qel_core::tls {
namespace {

TEST(Fingerprint, IsSha256OfTheDerBytes) {
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  // The expected value is the standard SHA-256 digest of "abc"; `base::to_hex` prints it in lower
  // case.
  EXPECT_EQ(base::to_hex(certificate_fingerprint(abc)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Fingerprint, LogFormIsUpperHexWithoutLeadingZeros) {
  const std::vector<uint8_t> bytes = {0x03, 0xA4, 0xFF, 0x00, 0x10};
  // Each byte is printed on its own, without padding: 0x03 becomes "3" and 0x00 becomes "0", so
  // the widths vary.
  EXPECT_EQ(format_fingerprint(bytes), "[3, A4, FF, 0, 10]");
}

TEST(FingerprintVerifier, AcceptsThePinnedCertificateAndLogsAMismatch) {
  const std::vector<uint8_t> good = {1, 2, 3};
  std::vector<uint8_t> bad = good;
  // Flips the lowest bit of the last byte (3 becomes 2): the smallest change, which must still
  // give another digest.
  bad[2] ^= 1;
  const auto verifier = FingerprintVerifier::create(certificate_fingerprint(good));
  test_support::LogCapture logs;
  EXPECT_TRUE(verifier.verify_end_entity(good));
  // An accepted certificate must log nothing that mentions a mismatch.
  EXPECT_TRUE(logs.matching("mismatch").empty());
  EXPECT_FALSE(verifier.verify_end_entity(bad));
  const auto lines = logs.matching("Certificate fingerprint mismatch");
  // One rejected certificate gives exactly one line, not one per check.
  ASSERT_EQ(lines.size(), 1u);
  // The line carries level, logger name and both fingerprints in log form, expected first.
  EXPECT_EQ(lines[0], "error qel_core::tls::verifier Certificate fingerprint mismatch. Expected: " +
                          format_fingerprint(certificate_fingerprint(good)) +
                          ", Got: " + format_fingerprint(certificate_fingerprint(bad)));
}

TEST(FingerprintVerifier, DebugFormNamesBothFields) {
  Fingerprint fp{};
  fp[0] = 7;
  const auto text = FingerprintVerifier::create(fp).debug();
  // The list starts with the pinned digest's bytes in the same log form, so the 7 set in the first
  // byte comes first.
  EXPECT_TRUE(text.starts_with("FingerprintVerifier { expected_fingerprint: [7, 0, 0,")) << text;
  EXPECT_NE(text.find("supported_algorithms: "), std::string::npos);
  EXPECT_EQ(InsecureVerifier{}.debug(), "InsecureVerifier");
}

}  // namespace
}  // namespace qel_core::tls
