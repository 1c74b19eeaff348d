#pragma once
// The two certificate checks this system defines itself. Both are plain
// decisions over certificate bytes, so that any TLS library (OpenSSL for the
// server transports, GnuTLS for the enhanced tunnel's QUIC) can call them.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qel_core::tls {

using Fingerprint = std::array<uint8_t, 32>;

// SHA-256 of a certificate's DER encoding.
Fingerprint certificate_fingerprint(std::span<const uint8_t> der);

// "[3, A4, FF, ...]": upper-case hex bytes without leading zeros.
std::string format_fingerprint(std::span<const uint8_t> digest);

// Pins the server's end-entity certificate by the SHA-256 of its DER bytes.
// Intermediates, the name, the validity period and stapled answers are not
// looked at; the handshake signature is still checked by the TLS library
// against the presented certificate's key, so the server must hold it.
class FingerprintVerifier {
 public:
  static FingerprintVerifier create(const Fingerprint& expected) {
    return FingerprintVerifier(expected);
  }

  const Fingerprint& expected_fingerprint() const { return expected_; }

  // Accepts when the digest of `end_entity_der` is the expected one; on a
  // difference logs the mismatch with both digests and refuses.
  bool verify_end_entity(std::span<const uint8_t> end_entity_der) const;

  // "FingerprintVerifier { expected_fingerprint: [..], supported_algorithms: .. }"
  std::string debug() const;

 private:
  explicit FingerprintVerifier(const Fingerprint& expected) : expected_(expected) {}
  Fingerprint expected_;
};

// Accepts every certificate. The signature schemes offered with it are
// `kInsecureSignatureSchemes`.
struct InsecureVerifier {
  std::string debug() const { return "InsecureVerifier"; }
};

// The signature_algorithms a client offers when it checks nothing, in order
// (TLS code points).
inline constexpr std::array<uint16_t, 11> kInsecureSignatureSchemes = {
    0x0401, 0x0501, 0x0601, 0x0804, 0x0805, 0x0806, 0x0403, 0x0503, 0x0603, 0x0807, 0x0808};

}  // namespace qel_core::tls
