/*
 * Decides whether a presented server chain is accepted under a client configuration when OpenSSL
 * runs no handshake of its own. check_server_chain rejects an empty chain, then checks only the
 * first certificate's fingerprint when a verifier is pinned, and accepts anything when the
 * configuration does not check names. Otherwise validate_chain parses the DER certificates and
 * verifies them against the configuration context's certificate store, for the TLS server purpose
 * and the given host name or IP address.
 */
#include "qel_core/tls/certificate_check.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "qel_core/tls/tls_stream.h"

namespace qel_core::tls {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Returns null on bad DER; only the local pointer is advanced.
X509Ptr parse(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

base::Result<void> validate_chain(X509_STORE* store, std::span<const std::vector<uint8_t>> chain,
                                  const TlsServerName& name) {
  // Only the end-entity certificate must parse; callers guarantee the chain is not empty.
  auto leaf = parse(chain[0]);
  if (!leaf)
    return base::fail(base::ErrorKind::InvalidData, "invalid peer certificate: bad encoding");
  // `rest` owns the intermediates while the stack only borrows them, and freeing the stack leaves
  // them alone, so `rest` must outlive the context. An intermediate that fails to parse is simply
  // left out of the candidates.
  std::vector<X509Ptr> rest;
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) {
    if (auto c = parse(chain[i])) {
      sk_X509_push(untrusted, c.get());
      rest.push_back(std::move(c));
    }
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  base::Result<void> out;
  // The store holds the trust anchors; the untrusted stack only supplies candidates for building
  // the path.
  if (X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted) != 1) {
    out = base::fail(base::ErrorKind::Other, "certificate check could not start");
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // A DNS name is matched as a host; any other kind is parsed as an IP address, and text that
    // does not parse fails here, before verification.
    const bool named = name.kind == TlsServerName::Kind::Dns
                           ? X509_VERIFY_PARAM_set1_host(param, name.text.c_str(), 0) == 1
                           : X509_VERIFY_PARAM_set1_ip_asc(param, name.text.c_str()) == 1;
    if (!named) {
      out = base::fail(base::ErrorKind::InvalidInput, "Invalid server name for TLS");
    } else if (X509_verify_cert(ctx) != 1) {
      out = base::failf(base::ErrorKind::InvalidData, "certificate verify failed: {}",
                        X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    }
  }
  // Cleanup runs on every path; clearing the queue keeps verification errors from reaching later
  // OpenSSL callers.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  return out;
}

}  // namespace

base::Result<void> check_server_chain(const TlsClientConfig& config,
                                      std::span<const std::vector<uint8_t>> chain,
                                      const TlsServerName& name) {
  auto& impl = config.impl();
  if (chain.empty()) return base::fail(base::ErrorKind::InvalidData, "no certificate presented");
  // A pinned verifier ignores the intermediates and the name.
  if (impl.verifier) {
    if (!impl.verifier->verify_end_entity(chain[0])) {
      return base::fail(base::ErrorKind::InvalidData,
                        "invalid peer certificate: certificate fingerprint mismatch");
    }
    return {};
  }
  if (!config.checks_server_name()) return {};  // the insecure mode
  // This is the store that the configuration's SSL context holds, so the check uses the same
  // anchors as the TLS-over-TCP handshake.
  X509_STORE* store = SSL_CTX_get_cert_store(impl.ctx.native_handle());
  return validate_chain(store, chain, name);
}

}  // namespace qel_core::tls
