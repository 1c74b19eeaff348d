/*
 * Seals and opens overlay packets in place with ChaCha20-Poly1305, and tags FEC packets with a
 * truncated HMAC-SHA256. The algorithms are fetched once per process. Each thread owns one encrypt
 * context, one decrypt context and one MAC context, and each keeps the last key loaded, so a
 * packet of the same cipher only re-sets the nonce or restarts the MAC. Every PacketCipher carries
 * a process-wide key id that the contexts compare to decide whether to reload, plus a separate FEC
 * key derived from its seal key.
 */
#include "qel_core/crypto/packet_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "qel_core/protocol/constants.h"

namespace qel_core::crypto {

using protocol::kHeaderLen;
using protocol::NetPacket;

namespace {

const EVP_CIPHER* aead() {
  // Fetched once. A null result leaves every CipherCtx unready, so start returns null and sealing
  // and opening fail.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

EVP_MAC* hmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// One cipher context per thread and direction, set up once. The key schedule
// stays loaded until a packet of another cipher (another instance in the same
// process) comes along; a packet of the cipher loaded last only sets its
// nonce, which also restarts the Poly1305 state. Safe because a context never
// leaves its thread.
class CipherCtx {
 public:
  explicit CipherCtx(bool encrypt) : encrypt_(encrypt), ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ != nullptr && aead() != nullptr) {
      ready_ = encrypt ? EVP_EncryptInit_ex2(ctx_, aead(), nullptr, nullptr, nullptr) == 1
                       : EVP_DecryptInit_ex2(ctx_, aead(), nullptr, nullptr, nullptr) == 1;
    }
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;

  // The context set up for one packet of the cipher whose key is `key` and
  // `key_id`, or null.
  EVP_CIPHER_CTX* start(const Key& key, uint64_t key_id, const Nonce& nonce) {
    if (!ready_) return nullptr;
    // A null key makes OpenSSL keep the schedule already in the context, so when this key id is
    // the one loaded only the nonce is set.
    const uint8_t* k = key_id == loaded_ ? nullptr : key.data();
    const int ok = encrypt_ ? EVP_EncryptInit_ex2(ctx_, nullptr, k, nonce.data(), nullptr)
                            : EVP_DecryptInit_ex2(ctx_, nullptr, k, nonce.data(), nullptr);
    if (ok != 1) {
      // After a failed init the loaded schedule is unknown, so the next packet reloads its key.
      loaded_ = 0;
      return nullptr;
    }
    loaded_ = key_id;
    return ctx_;
  }

 private:
  bool encrypt_;
  EVP_CIPHER_CTX* ctx_;
  bool ready_ = false;
  uint64_t loaded_ = 0;  // key id of the schedule in `ctx_`; 0: none
};

// Ids of cipher keys, unique for the life of the process (a destroyed
// cipher's id is never reused, so a context never mistakes a new key for the
// one it holds).
uint64_t next_key_id() {
  static std::atomic<uint64_t> last{0};
  // Ids start at 1, which keeps 0 free as the "nothing loaded" value of CipherCtx.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

CipherCtx& encrypt_ctx() {
  thread_local CipherCtx ctx(true);
  return ctx;
}
CipherCtx& decrypt_ctx() {
  thread_local CipherCtx ctx(false);
  return ctx;
}

// One HMAC-SHA256 context per thread; re-keyed only when a different key is
// used (several instances in one process), else re-initialised from the key
// it already holds.
class MacCtx {
 public:
  MacCtx() : ctx_(hmac() ? EVP_MAC_CTX_new(hmac()) : nullptr) {}
  ~MacCtx() {
    EVP_MAC_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }
  MacCtx(const MacCtx&) = delete;
  MacCtx& operator=(const MacCtx&) = delete;

  EVP_MAC_CTX* start(const Key& key) {
    if (ctx_ == nullptr) return nullptr;
    int ok;
    // Compared in constant time. On a match the MAC is restarted with the key it already holds,
    // passing no key and no parameters.
    if (keyed_ && CRYPTO_memcmp(key.data(), key_.data(), key.size()) == 0) {
      ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr);
    } else {
      char digest[] = "SHA256";
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_end()};
      ok = EVP_MAC_init(ctx_, key.data(), key.size(), params);
      // A failed init clears keyed_, so the next call keys the context again.
      keyed_ = ok == 1;
      key_ = key;
    }
    return ok == 1 ? ctx_ : nullptr;
  }

 private:
  EVP_MAC_CTX* ctx_;
  Key key_{};
  bool keyed_ = false;
};

MacCtx& mac_ctx() {
  thread_local MacCtx ctx;
  return ctx;
}

Nonce nonce_of(const uint8_t* h) {
  Nonce n;
  std::memcpy(n.data(), h + 4, 4);       // sequence
  std::memcpy(n.data() + 4, h + 12, 4);  // destination
  std::memcpy(n.data() + 8, h + 8, 4);   // source
  return n;
}

std::array<uint8_t, 3> aad_of(const uint8_t* h) { return {h[0], h[2], h[3]}; }

std::unexpected<base::Error> encrypt_failed() {
  return base::fail(base::ErrorKind::Other, "encrypt failed");
}
std::unexpected<base::Error> decrypt_failed() {
  return base::fail(base::ErrorKind::Other, "decrypt failed");
}

}  // namespace

PacketCipher PacketCipher::from_password(std::string_view password) {
  Key key{};
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), key.data(), &len, EVP_sha256(), nullptr);
  PacketCipher cipher(key, SequenceCounter::random());
  // The cipher holds its own copy of the key, so the local one is wiped.
  OPENSSL_cleanse(key.data(), key.size());
  return cipher;
}

PacketCipher::PacketCipher(const Key& key, std::shared_ptr<SequenceCounter> counter)
    : key_(key), fec_key_{}, key_id_(next_key_id()), counter_(std::move(counter)) {
  size_t len = 0;
  // The FEC key is HMAC-SHA256, keyed with the seal key, over kFecKeyLabel, so FEC tags never use
  // the seal key itself.
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_.data(), key_.size(),
            reinterpret_cast<const unsigned char*>(protocol::kFecKeyLabel.data()),
            protocol::kFecKeyLabel.size(), fec_key_.data(), fec_key_.size(), &len);
}

PacketCipher::~PacketCipher() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(fec_key_.data(), fec_key_.size());
}

base::Result<Nonce> PacketCipher::nonce(std::span<const uint8_t> packet) {
  if (packet.size() < kHeaderLen)
    return base::fail(base::ErrorKind::InvalidInput, "buffer too small");
  return nonce_of(packet.data());
}

base::Result<void> PacketCipher::encrypt(SequenceCounter& counter, const PacketCipher* cipher,
                                         NetPacket& packet) {
  // Without a cipher the packet only gets a stamp from `counter`; its payload is left readable and
  // no cipher counter is touched.
  if (cipher == nullptr) {
    packet.set_sequence(counter.next_stamp());
    return {};
  }
  const size_t payload_len = packet.len() - kHeaderLen;
  // OpenSSL takes lengths as int, so larger payloads are refused.
  if (payload_len > size_t(INT_MAX)) return encrypt_failed();
  // next_seal fails once the counter has used all its values, so a nonce is never repeated under
  // one key.
  auto seq = cipher->counter().next_seal();
  if (!seq) return base::fail(std::move(seq.error()).context("encrypt failed"));

  // payload_len was taken before this, so it counts only the plaintext; the tag is written into
  // the room right after it.
  packet.buffer().reserve_tail(kTagLen);
  packet.set_sequence(*seq);
  uint8_t* h = packet.data_mut().data();
  const Nonce n = nonce_of(h);
  const auto aad = aad_of(h);
  uint8_t* body = h + kHeaderLen;

  EVP_CIPHER_CTX* ctx = encrypt_ctx().start(cipher->key_, cipher->key_id_, n);
  int out = 0;
  int fin = 0;
  // The first update has a null output and feeds the associated data. The payload is then
  // encrypted in place, Final emits no bytes for this stream cipher, and the tag is copied after
  // the ciphertext.
  if (ctx == nullptr || EVP_EncryptUpdate(ctx, nullptr, &out, aad.data(), int(aad.size())) != 1 ||
      (payload_len > 0 && EVP_EncryptUpdate(ctx, body, &out, body, int(payload_len)) != 1) ||
      EVP_EncryptFinal_ex(ctx, body + out, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagLen), body + payload_len) != 1) {
    return encrypt_failed();
  }
  return {};
}

base::Result<void> PacketCipher::decrypt(const PacketCipher* cipher, NetPacket& packet) {
  if (cipher == nullptr) return {};
  const size_t payload_len = packet.len() - kHeaderLen;
  // A payload shorter than the tag cannot be a sealed packet. For example, a 96-byte packet has
  // payload 80 and text_len 64, with the tag at payload offset 64.
  if (payload_len < kTagLen || payload_len > size_t(INT_MAX)) return decrypt_failed();
  const size_t text_len = payload_len - kTagLen;
  uint8_t* h = packet.data_mut().data();
  const Nonce n = nonce_of(h);
  const auto aad = aad_of(h);
  uint8_t* body = h + kHeaderLen;

  EVP_CIPHER_CTX* ctx = decrypt_ctx().start(cipher->key_, cipher->key_id_, n);
  int out = 0;
  int fin = 0;
  if (ctx == nullptr || EVP_DecryptUpdate(ctx, nullptr, &out, aad.data(), int(aad.size())) != 1 ||
      (text_len > 0 && EVP_DecryptUpdate(ctx, body, &out, body, int(text_len)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagLen), body + text_len) != 1 ||
      EVP_DecryptFinal_ex(ctx, body + out, &fin) != 1) {
    return decrypt_failed();
  }
  // Trims the tag; in the example above the packet length becomes 16 + 64 = 80.
  if (auto r = packet.buffer().set_len(kHeaderLen + text_len); !r) return decrypt_failed();
  return {};
}

base::Result<Tag> PacketCipher::fec_tag(const Key& fec_key, std::span<const uint8_t> packet,
                                        size_t n) {
  // Written as a subtraction so that a large n cannot overflow the sum.
  if (packet.size() < kHeaderLen || packet.size() - kHeaderLen < n) {
    return base::fail(base::ErrorKind::InvalidInput, "buffer too small for FEC authentication");
  }
  const uint8_t* h = packet.data();
  // Only the high four bits of byte 1 are covered. The low four are hashed as zero, so changing
  // them does not alter the tag.
  const uint8_t initial_ttl = h[1] & 0xF0;
  EVP_MAC_CTX* ctx = mac_ctx().start(fec_key);
  std::array<uint8_t, 32> full{};
  size_t out = 0;
  if (ctx == nullptr || EVP_MAC_update(ctx, h, 1) != 1 ||
      EVP_MAC_update(ctx, &initial_ttl, 1) != 1 ||
      EVP_MAC_update(ctx, h + 2, kHeaderLen - 2) != 1 ||
      (n > 0 && EVP_MAC_update(ctx, h + kHeaderLen, n) != 1) ||
      EVP_MAC_final(ctx, full.data(), &out, full.size()) != 1 || out != full.size()) {
    return base::fail(base::ErrorKind::Other, "FEC authentication failed");
  }
  Tag tag;
  // The tag is the first 16 bytes of the 32-byte HMAC output.
  std::memcpy(tag.data(), full.data(), tag.size());
  return tag;
}

base::Result<void> PacketCipher::seal_fec(const PacketCipher* cipher, NetPacket& packet) {
  if (cipher == nullptr) return {};
  packet.buffer().reserve_tail(kTagLen);
  const size_t payload_len = packet.len() - kHeaderLen;
  if (payload_len < kTagLen) {
    return base::fail(base::ErrorKind::InvalidInput, "missing FEC authentication reserve");
  }
  // The last kTagLen payload bytes are the tag's room and are not covered. For example,
  // payload_len 116 gives covered 100, with the tag at payload offset 100.
  const size_t covered = payload_len - kTagLen;
  auto tag = fec_tag(cipher->fec_key_, packet.data(), covered);
  if (!tag) return base::fail(std::move(tag.error()));
  std::memcpy(packet.payload_mut().data() + covered, tag->data(), kTagLen);
  return {};
}

base::Result<void> PacketCipher::open_fec(const PacketCipher* cipher, NetPacket& packet) {
  if (cipher == nullptr) return {};
  const size_t payload_len = packet.len() - kHeaderLen;
  if (payload_len < kTagLen) {
    return base::fail(base::ErrorKind::InvalidData, "missing FEC authentication tag");
  }
  const size_t covered = payload_len - kTagLen;
  auto tag = fec_tag(cipher->fec_key_, packet.data(), covered);
  if (!tag) return base::fail(std::move(tag.error()));
  // Compared in constant time, so the time the check takes does not depend on how many leading
  // bytes match.
  if (CRYPTO_memcmp(tag->data(), packet.payload().data() + covered, kTagLen) != 0) {
    return base::fail(base::ErrorKind::InvalidData, "invalid FEC authentication tag");
  }
  // On success the tag is trimmed, leaving the header and the covered payload.
  if (auto r = packet.buffer().set_len(kHeaderLen + covered); !r) return base::fail(r.error());
  return {};
}

}  // namespace qel_core::crypto
