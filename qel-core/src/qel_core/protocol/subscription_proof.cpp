/*
 * Computes the SHA-256 proofs exchanged in the subscription handshake, the random nonces they
 * bind, and the digest of an envelope's content. Each proof hashes the key, a one-byte tag that
 * separates client proofs from server proofs, and the nonces in a fixed order. Both sides must
 * therefore feed the same parts in the same order. A failure of the crypto library or of the
 * random source aborts the process instead of producing a predictable value.
 */
#include "qel_core/protocol/subscription_proof.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include <openssl/evp.h>
#include <sys/random.h>

#include "qel_core/protocol/constants.h"

namespace qel_core::protocol {

namespace {

// Hashes the parts as one concatenated stream. ok short-circuits, so no further call runs after a
// failure, and the context is freed on every path.
Digest32 sha256_of(std::initializer_list<std::span<const uint8_t>> parts) {
  Digest32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  // SHA-256 fails only when the crypto library cannot allocate; a proof made
  // of zeros must never be sent in that case.
  if (!ok) std::abort();
  return out;
}

// Compares without stopping early: acc collects every differing bit and starts from the length
// difference, so unequal lengths fail. The time depends on the longer length, not on where the
// first difference lies.
bool equal_constant_time(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::max(a.size(), b.size());
  uint32_t acc = uint32_t(a.size() ^ b.size());
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = i < a.size() ? a[i] : 0;
    uint8_t y = i < b.size() ? b[i] : 0;
    acc |= uint32_t(x ^ y);
  }
  return acc == 0;
}

}  // namespace

Nonce32 random_nonce32() {
  Nonce32 out{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop keeps
  // filling until out is full and retries on EINTR.
  while (got < out.size()) {
    ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += size_t(n);
    } else if (n < 0 && errno != EINTR) {
      // No secure random source: a predictable nonce would void the proofs.
      std::abort();
    }
  }
  return out;
}

Digest32 client_proof(std::span<const uint8_t> key, std::span<const uint8_t> client_nonce) {
  // The tag keeps a client proof distinct from a server proof over the same key and client nonce.
  const uint8_t tag = kSubscriptionClientProofTag;
  return sha256_of({key, {&tag, 1}, client_nonce});
}

Digest32 server_proof(std::span<const uint8_t> key, std::span<const uint8_t> client_nonce,
                      std::span<const uint8_t> server_nonce) {
  const uint8_t tag = kSubscriptionServerProofTag;
  return sha256_of({key, {&tag, 1}, client_nonce, server_nonce});
}

bool verify_server_proof(std::span<const uint8_t> key, std::span<const uint8_t> client_nonce,
                         std::span<const uint8_t> server_nonce, std::span<const uint8_t> received) {
  return equal_constant_time(server_proof(key, client_nonce, server_nonce), received);
}

Digest32 envelope_content_digest(std::string_view toml, uint32_t managed_ip,
                                 uint8_t managed_prefix_len, std::string_view device_name) {
  const std::array<uint8_t, 5> middle = {uint8_t(managed_ip >> 24), uint8_t(managed_ip >> 16),
                                         uint8_t(managed_ip >> 8), uint8_t(managed_ip),
                                         managed_prefix_len};
  auto bytes = [](std::string_view t) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  };
  return sha256_of({bytes(toml), middle, bytes(device_name)});
}

bool content_digest_matches(std::span<const uint8_t> received, std::string_view toml,
                            uint32_t managed_ip, uint8_t managed_prefix_len,
                            std::string_view device_name) {
  const auto digest = envelope_content_digest(toml, managed_ip, managed_prefix_len, device_name);
  // A received value of the wrong length never matches.
  return received.size() == digest.size() &&
         std::equal(digest.begin(), digest.end(), received.begin());
}

}  // namespace qel_core::protocol
