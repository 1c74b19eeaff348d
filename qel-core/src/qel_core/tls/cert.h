#pragma once
// The node certificate of the enhanced tunnel: every node of a network
// derives the same Ed25519 key and the same self-signed certificate from the
// network's password, without any exchange. Holding the password is the
// proof of membership: a node with another password derives another
// certificate, whose fingerprint no other node accepts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/stop.h"
#include "base/error.h"
#include "qel_core/tls/verifier.h"

namespace qel_core::tls {

// The seed text of a network without a password.
inline constexpr std::string_view kNodeCertDefaultSeed = "qelnodes";

// SHA-256 passes over the key seed: about 0.1 s of one core, so that every
// password guess tested against a certificate or a logged fingerprint pays
// that much. Every instance start pays it once.
inline constexpr uint32_t kNodeCertIterations = 750'000;

struct NodeCertificate {
  std::vector<uint8_t> certificate;  // DER
  std::vector<uint8_t> private_key;  // PKCS#8, 48 bytes
  Fingerprint fingerprint{};         // SHA-256 of the DER

  // PEM forms, as the QUIC engine takes an identity.
  std::string certificate_pem() const;
  std::string private_key_pem() const;
};

// Pure: the same seed gives byte-identical results on every node. Fails at
// once when `stop` is requested during the derivation.
base::Result<NodeCertificate> generate_node_certificate(std::string_view seed,
                                                        const base::async::StopToken& stop = {});

// The 32 bytes as 64 lower-case hexadecimal digits.
std::string fingerprint_hex(const Fingerprint& fingerprint);

}  // namespace qel_core::tls
