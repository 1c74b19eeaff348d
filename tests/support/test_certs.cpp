/*
 * Creates P-256 keys and certificates with OpenSSL and exports each as PEM, DER and a SHA-256
 * fingerprint of the DER. `make_test_pki` builds a self-signed CA, then a leaf signed by the CA's
 * key. Every checked OpenSSL failure throws `std::runtime_error` through `check`. `TempFile` and
 * `ScopedEnv` undo their changes in their destructors.
 */
#include "support/test_certs.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace test_support {

namespace {

// One functor type with three overloads serves all three `unique_ptr` aliases.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using Bio = std::unique_ptr<BIO, Deleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context carries issuer and subject so that "hash" and "keyid:always" can derive key
// identifiers. `X509_add_ext` copies the extension, so the local one is freed.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// The pointer is into memory the BIO owns, so it is copied before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// Builds and signs a certificate for `key`; `issuer` null means self-signed.
Cert build(const CertOptions& o, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // X.509 versions are zero-based: 2 means v3, which extensions require.
  X509_set_version(cert.get(), 2);
  uint8_t serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER INTEGER serial positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(o.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(o.not_after.count()));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(o.common_name.c_str()), -1, -1,
                             0);
  // When self-signed, the certificate is its own signer for the issuer name and key identifiers.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The public key must be set before the subject key identifier "hash" is computed from it.
  X509_set_pubkey(cert.get(), key);
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& d : o.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : o.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Signed with the issuer's key, or with the certificate's own key when self-signed.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

TestCert export_cert(X509* cert, EVP_PKEY* key) {
  TestCert out;
  Bio cb(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(cb.get(), cert) == 1, "PEM cert");
  out.cert_pem = bio_text(cb.get());
  Bio kb(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(kb.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM key");
  out.key_pem = bio_text(kb.get());
  // With a null output pointer, `i2d_X509` allocates the DER, which is freed after copying.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  check(len > 0, "DER");
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  SHA256(out.der.data(), out.der.size(), out.fingerprint.data());
  return out;
}

}  // namespace

TestCert make_self_signed(const CertOptions& options) {
  Key key = new_key();
  Cert cert = build(options, key.get(), nullptr, nullptr, false);
  return export_cert(cert.get(), key.get());
}

// Only the CA's common name is set; its other options keep their defaults.
TestPki make_test_pki(const CertOptions& leaf_options) {
  CertOptions ca_options;
  ca_options.common_name = "qel test CA";
  Key ca_key = new_key();
  Cert ca = build(ca_options, ca_key.get(), nullptr, nullptr, true);
  Key leaf_key = new_key();
  Cert leaf = build(leaf_options, leaf_key.get(), ca.get(), ca_key.get(), false);
  return TestPki{export_cert(ca.get(), ca_key.get()), export_cert(leaf.get(), leaf_key.get())};
}

// `mkstemp` rewrites the X's in `name`. Writing loops over partial writes, and the path is stored
// only after everything is written.
TempFile::TempFile(const std::string& contents) {
  char name[] = "/tmp/qel-test-XXXXXX";
  const int fd = mkstemp(name);
  check(fd >= 0, "mkstemp");
  size_t off = 0;
  while (off < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    check(n > 0, "write");
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  path_ = name;
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

// Remembers any earlier value, then sets `value`, or unsets the variable when it is null.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_old_ = true;
    old_ = old;
  }
  if (value) {
    setenv(name_.c_str(), value, 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// Restores the earlier value, or unsets the variable if there was none before.
ScopedEnv::~ScopedEnv() {
  if (had_old_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace test_support
