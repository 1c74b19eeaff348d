#pragma once
// Fixed values of the protocol that every node (and the test server) must
// share: labels mixed into key derivations, markers and tags. Changing any of
// them breaks interoperability with nodes that use the old value.

#include <string_view>

namespace qel_core::protocol {

// ---- Password signature (key_sign) ----
// The signature a node sends at registration is SHA-256 over the first
// marker, the password and the second marker, cut to 16 bytes. Servers group
// nodes by it, so every node must use the same two markers.
inline constexpr std::string_view kKeySignPrefix = "qel2.sign";  // 9 bytes
inline constexpr std::string_view kKeySignSuffix = "pw.sign";    // 7 bytes
static_assert(kKeySignPrefix.size() == 9 && kKeySignSuffix.size() == 7);

// --- Packet sealing and FEC authentication ---
// Label mixed into the FEC authentication key: HMAC-SHA256(seal key, label).
// Exactly 15 ASCII bytes.
inline constexpr std::string_view kFecKeyLabel = "qel-fec-auth-v1";
static_assert(kFecKeyLabel.size() == 15);

// --- Subscription proofs -------------------------------------------------
// SHA-256(credential key | tag | nonces): the tag keeps a client's proof from
// ever being replayed as a server's proof over the same key and nonce.
inline constexpr unsigned char kSubscriptionClientProofTag = 0x43;  // 'C'
inline constexpr unsigned char kSubscriptionServerProofTag = 0x53;  // 'S'

}  // namespace qel_core::protocol
