/*
 * Derives a node's Ed25519 key and self-signed certificate from a seed text alone, so equal seeds
 * give byte-identical output. key_seed hashes the labelled seed and then rehashes the digest
 * kNodeCertIterations times, watching the stop token. The final 32 bytes follow a fixed PKCS#8
 * prefix to form the private key, which load_key parses back into an OpenSSL key. make_certificate
 * then builds, signs and DER-encodes a version 3 certificate whose fields are all fixed or derived
 * from the seed. The PEM helpers wrap the stored DER with no further derivation.
 */
#include "qel_core/tls/cert.h"

#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qel_core::tls {

namespace {

// Mixed into the key derivation and the serial number; they decide the
// certificate, so they are the same on every node, in every version.
constexpr std::string_view kSeedLabel = "qel2-node-key-seed-1";
// The size checks stop the build if any of these texts changes length.
constexpr std::string_view kSerialLabel = "qel2-serial-v1";
static_assert(kSeedLabel.size() == 20 && kSerialLabel.size() == 14);
static_assert(kNodeCertDefaultSeed.size() == 8);

// A version-1 Ed25519 private key document up to its 32 key bytes.
constexpr std::array<uint8_t, 16> kPkcs8Prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                  0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// Fixed subject, issuer and alternative name: with them, the certificate bytes depend only on the
// key and the serial.
constexpr std::string_view kCommonName = "Deterministic Self-Signed Cert";
constexpr std::string_view kDnsName = "DNS:deterministic-node";
// 1970-01-01 plus 365,000 days.
constexpr const char* kNotAfter = "29690503000000Z";

using Digest = std::array<uint8_t, 32>;

// One deleter overloaded for every OpenSSL type freed here, so each Owned<T> calls the matching
// free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  // ASN1_INTEGER and ASN1_TIME are the same type underneath.
  void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Reports the oldest queued error and drops the rest, so a later caller does not see these stale
// entries.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// No separator between label and text: the digest is SHA-256 of their concatenation.
Digest sha256_of(std::string_view label, std::string_view text) {
  Digest d{};
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), label.data(), label.size());
  EVP_DigestUpdate(ctx.get(), text.data(), text.size());
  EVP_DigestFinal_ex(ctx.get(), d.data(), nullptr);
  return d;
}

// None when `stop` was requested before the last pass.
std::optional<Digest> key_seed(std::string_view seed, const base::async::StopToken& stop) {
  // The first pass starts from the labelled hash, so the 32-byte state never holds the raw seed.
  Digest d = sha256_of(kSeedLabel, seed);
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // Fetched once: a lookup per pass would cost more than the hash.
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                     &EVP_MD_free);
  // Looked at about a hundred times in the whole derivation.
  constexpr uint32_t kStopCheckMask = 8191;
  for (uint32_t i = 0; i < kNodeCertIterations; ++i) {
    // Checked when i is 0, 8192, 16384 and so on: 92 times over 750,000 passes.
    if ((i & kStopCheckMask) == 0 && stop.stop_requested()) return std::nullopt;
    EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
    // Each pass hashes the 32-byte digest and writes the result over it in place.
    EVP_DigestUpdate(ctx.get(), d.data(), d.size());
    EVP_DigestFinal_ex(ctx.get(), d.data(), nullptr);
  }
  // These 32 bytes are used as the Ed25519 private key itself.
  return d;
}

base::Result<Owned<EVP_PKEY>> load_key(std::span<const uint8_t> document) {
  const unsigned char* p = document.data();
  // The decoder advances the local copy `p`, not the span.
  Owned<EVP_PKEY> key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(document.size())));
  // Anything that parses but is not Ed25519 is refused too, and the queue is cleared so the
  // decoder's failed attempts are not reported later.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    ERR_clear_error();
    return base::fail(base::Error(base::ErrorKind::InvalidData, "unknown or invalid key format")
                          .context("Failed to load determinstic Ed25519 key"));
  }
  return key;
}

// Names the step that failed and appends the OpenSSL reason from the queue.
std::unexpected<base::Error> sign_failed(std::string_view what) {
  return base::fail(
      base::Error(base::ErrorKind::Other, fmt::format("{}: {}", what, openssl_error()))
          .context("Failed to sign certificate"));
}

base::Result<std::vector<uint8_t>> make_certificate(EVP_PKEY* key, std::string_view seed) {
  Owned<X509> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return sign_failed("version");

  // The serial uses only the first 20 digest bytes, read as an unsigned big-endian number.
  const Digest serial_digest = sha256_of(kSerialLabel, seed);
  Owned<BIGNUM> serial_bn(BN_bin2bn(serial_digest.data(), 20, nullptr));
  Owned<ASN1_INTEGER> serial(serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr);
  if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1) return sign_failed("serial");

  Owned<X509_NAME> name(X509_NAME_new());
  int ok =
      name ? X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                        reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                        static_cast<int>(kCommonName.size()), -1, 0)
           : 0;
  // The same name as subject and issuer makes the certificate self-issued.
  if (ok == 1) ok = X509_set_subject_name(cert.get(), name.get());
  if (ok == 1) ok = X509_set_issuer_name(cert.get(), name.get());
  if (ok != 1) return sign_failed("name");

  // Not-before is time 0 (1970-01-01): fixed times in place of the clock keep every node's
  // certificate identical.
  Owned<ASN1_TIME> not_before(ASN1_TIME_set(nullptr, 0));
  Owned<ASN1_TIME> not_after(ASN1_TIME_new());
  ok = not_before && not_after ? ASN1_TIME_set_string(not_after.get(), kNotAfter) : 0;
  if (ok == 1) ok = X509_set1_notBefore(cert.get(), not_before.get());
  if (ok == 1) ok = X509_set1_notAfter(cert.get(), not_after.get());
  if (ok != 1) return sign_failed("validity");

  Owned<X509_EXTENSION> san(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, kDnsName.data()));
  ok = san ? X509_add_ext(cert.get(), san.get(), -1) : 0;
  // The certificate's public key comes from the private key.
  if (ok == 1) ok = X509_set_pubkey(cert.get(), key);
  if (ok != 1) return sign_failed("extensions");

  // Ed25519 signs the message itself: no separate digest.
  if (X509_sign(cert.get(), key, nullptr) <= 0) return sign_failed("signature");

  // The first call, with no buffer, only measures; the second writes and moves `out` past the
  // bytes.
  const int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return sign_failed("encoding");
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

std::string pem(const char* label, std::span<const uint8_t> der) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // The header string is empty, so the block carries no header lines.
  PEM_write_bio(bio.get(), label, "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  // The returned pointer is into the BIO's buffer; it is copied before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

std::string NodeCertificate::certificate_pem() const { return pem("CERTIFICATE", certificate); }

std::string NodeCertificate::private_key_pem() const { return pem("PRIVATE KEY", private_key); }

base::Result<NodeCertificate> generate_node_certificate(std::string_view seed,
                                                        const base::async::StopToken& stop) {
  NodeCertificate out;
  const auto derived = key_seed(seed, stop);
  // A stop becomes a Closed error, not a partial result.
  if (!derived)
    return base::fail(base::ErrorKind::Closed, "the node certificate derivation was stopped");
  const Digest& d = *derived;
  // The 16-byte prefix plus the 32 digest bytes give the 48-byte key the header describes.
  out.private_key.assign(kPkcs8Prefix.begin(), kPkcs8Prefix.end());
  out.private_key.insert(out.private_key.end(), d.begin(), d.end());
  // Parsed back both to confirm it is an Ed25519 key and to sign with it.
  auto key = load_key(out.private_key);
  if (!key) return base::fail(std::move(key.error()));
  auto der = make_certificate(key->get(), seed);
  if (!der) return base::fail(std::move(der.error()));
  out.certificate = std::move(*der);
  // The fingerprint is computed over the DER bytes just produced.
  out.fingerprint = certificate_fingerprint(out.certificate);
  // The key decoders leave the formats they tried on the error queue.
  ERR_clear_error();
  return out;
}

// Two lower-case digits per byte, so 0x0a gives "0a" and 32 bytes give 64 characters.
std::string fingerprint_hex(const Fingerprint& fingerprint) {
  std::string out;
  out.reserve(64);
  for (uint8_t b : fingerprint) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

}  // namespace qel_core::tls
