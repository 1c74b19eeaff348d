#pragma once
// Sealing of overlay packets: ChaCha20-Poly1305 over the payload, in place in
// the packet buffer, and the HMAC-SHA256 tag of FEC packets.
//
//   sealed packet:  header | ciphertext | 16-byte tag
//     nonce = bytes 4-7 (sequence) | 12-15 (destination) | 8-11 (source)
//     associated data = bytes 0, 2, 3 (the TTL byte stays free for relays)
//   FEC packet:     header | payload | first 16 bytes of
//     HMAC-SHA256(fec_key, byte 0 | byte 1 & 0xF0 | bytes 2-15 | payload)
//
// Every operation takes the cipher as optional (null: the network has no
// password) and then does only what is needed without one. Cipher contexts
// are kept per thread and keep their key loaded, so sealing and opening
// allocate nothing and set only the nonce per packet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "qel_core/crypto/sequence_counter.h"
#include "qel_core/protocol/net_packet.h"

namespace qel_core::crypto {

using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 12>;
using Tag = std::array<uint8_t, 16>;

inline constexpr size_t kTagLen = 16;

class PacketCipher {
 public:
  // key = SHA-256 of the password's bytes; the counter starts at random.
  static PacketCipher from_password(std::string_view password);
  PacketCipher(const Key& key, std::shared_ptr<SequenceCounter> counter);
  ~PacketCipher();
  PacketCipher(const PacketCipher&) = default;
  PacketCipher& operator=(const PacketCipher&) = default;

  const Key& key() const { return key_; }
  const Key& fec_key() const { return fec_key_; }
  SequenceCounter& counter() const { return *counter_; }
  const std::shared_ptr<SequenceCounter>& shared_counter() const { return counter_; }

  // Stamps the next sequence value. With a cipher (its own counter) also
  // seals the payload and appends the tag; without one, `counter` is used and
  // the packet stays readable.
  static base::Result<void> encrypt(SequenceCounter& counter, const PacketCipher* cipher,
                                    protocol::NetPacket& packet);
  // Opens a sealed packet in place and drops the tag; "decrypt failed" when
  // it is too short or does not verify. Without a cipher: nothing to do.
  static base::Result<void> decrypt(const PacketCipher* cipher, protocol::NetPacket& packet);
  // The nonce of raw packet bytes; "buffer too small" under 16 bytes.
  static base::Result<Nonce> nonce(std::span<const uint8_t> packet);

  // Appends the FEC tag (with a cipher; without one the packet is unchanged).
  static base::Result<void> seal_fec(const PacketCipher* cipher, protocol::NetPacket& packet);
  // Checks and removes the FEC tag (with a cipher): "missing FEC
  // authentication tag" / "invalid FEC authentication tag".
  static base::Result<void> open_fec(const PacketCipher* cipher, protocol::NetPacket& packet);
  // The FEC tag over the header and the first `n` payload bytes of `packet`.
  static base::Result<Tag> fec_tag(const Key& fec_key, std::span<const uint8_t> packet, size_t n);

 private:
  Key key_;
  Key fec_key_;
  uint64_t key_id_;  // shared by copies: they hold the same key
  std::shared_ptr<SequenceCounter> counter_;
};

}  // namespace qel_core::crypto
