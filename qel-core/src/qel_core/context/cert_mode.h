#pragma once
// How a server certificate is checked.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qel_core::context {

struct CertMode {
  enum class Kind : uint8_t {
    InsecureSkipVerification = 0,  // "skip"
    VerifyFingerprint = 1,         // "finger:" + SHA-256 of the certificate, 64 hex digits
    Standard = 2,                  // chain verification against the platform roots
  };

  Kind kind = Kind::InsecureSkipVerification;
  std::array<uint8_t, 32> fingerprint{};  // zero unless VerifyFingerprint

  static CertMode skip() { return {}; }
  static CertMode standard() { return {Kind::Standard, {}}; }
  static CertMode finger(const std::array<uint8_t, 32>& fp) {
    return {Kind::VerifyFingerprint, fp};
  }

  // Trimmed, case-insensitive. Errors: "Invalid hex in fingerprint: {}",
  // "Fingerprint must be 32 bytes (64 hex chars), got {} bytes",
  // "Unknown certificate validation mode: {}".
  static base::Result<CertMode> from_str(std::string_view text);

  // "skip", "standard" or "finger:" and 64 lower-case hex digits.
  std::string to_string() const;

  bool operator==(const CertMode&) const = default;
};

}  // namespace qel_core::context
