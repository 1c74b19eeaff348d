#pragma once
// Proofs that both ends of a subscription hold the same credential key,
// without sending it: the node proves itself with a fresh nonce, the server
// answers with a proof over that nonce and one of its own.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qel_core::protocol {

using Digest32 = std::array<uint8_t, 32>;
using Nonce32 = std::array<uint8_t, 32>;

// 32 bytes from the system's secure random source.
Nonce32 random_nonce32();

// SHA-256(key | client tag | client_nonce).
Digest32 client_proof(std::span<const uint8_t> key, std::span<const uint8_t> client_nonce);

// SHA-256(key | server tag | client_nonce | server_nonce): what a server sends
// back (used by the server side and by tests).
Digest32 server_proof(std::span<const uint8_t> key, std::span<const uint8_t> client_nonce,
                      std::span<const uint8_t> server_nonce);

// Whether `received` is the server proof for these nonces. Constant time over
// the longer length; a proof of another length never verifies.
bool verify_server_proof(std::span<const uint8_t> key, std::span<const uint8_t> client_nonce,
                         std::span<const uint8_t> server_nonce, std::span<const uint8_t> received);

// The digest a managed configuration carries over its content: SHA-256 of
// the TOML text, the four octets of the managed IP in address order, the
// prefix length as one byte and the device name. The revision is not in it.
Digest32 envelope_content_digest(std::string_view toml, uint32_t managed_ip,
                                 uint8_t managed_prefix_len, std::string_view device_name);

// Whether `received` is that digest (any length other than 32 never is).
bool content_digest_matches(std::span<const uint8_t> received, std::string_view toml,
                            uint32_t managed_ip, uint8_t managed_prefix_len,
                            std::string_view device_name);

}  // namespace qel_core::protocol
