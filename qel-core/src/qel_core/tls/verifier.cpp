/*
 * Hashes DER certificate bytes with SHA-256 and compares the digest with the pinned one. The same
 * digest is rendered in hex for the mismatch log.
 */
#include "qel_core/tls/verifier.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "base/log.h"

namespace qel_core::tls {

namespace {
const base::log::Logger& log() {
  static const auto l = base::log::get("qel_core::tls::verifier");
  return l;
}
}  // namespace

Fingerprint certificate_fingerprint(std::span<const uint8_t> der) {
  Fingerprint out{};
  SHA256(der.data(), der.size(), out.data());
  return out;
}

std::string format_fingerprint(std::span<const uint8_t> digest) {
  std::string out = "[";
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ", ";
    // "{:X}" does not zero-pad, so byte 0x03 prints as "3" and 0xA4 as "A4".
    out += fmt::format("{:X}", digest[i]);
  }
  out += "]";
  return out;
}

// std::array equality compares all 32 bytes, one by one.
bool FingerprintVerifier::verify_end_entity(std::span<const uint8_t> end_entity_der) const {
  const Fingerprint got = certificate_fingerprint(end_entity_der);
  if (got == expected_) return true;
  SPDLOG_LOGGER_ERROR(log(), "Certificate fingerprint mismatch. Expected: {}, Got: {}",
                      format_fingerprint(expected_), format_fingerprint(got));
  return false;
}

// Unlike format_fingerprint, this writes each byte in decimal (0xA4 → "164").
std::string FingerprintVerifier::debug() const {
  std::string bytes = "[";
  for (size_t i = 0; i < expected_.size(); ++i) {
    if (i) bytes += ", ";
    bytes += std::to_string(expected_[i]);
  }
  bytes += "]";
  return fmt::format(
      "FingerprintVerifier {{ expected_fingerprint: {}, supported_algorithms: "
      "\"OpenSSL default provider\" }}",
      bytes);
}

}  // namespace qel_core::tls
