#pragma once
// The TLS client configuration of one connect attempt: TLS 1.3 and 1.2, no
// client certificate, no ALPN, and one of three server-certificate checks.
// The OpenSSL context stays inside; transports reach it through
// tls/tls_stream.h.

#include <memory>

#include "base/error.h"
#include "qel_core/context/cert_mode.h"
#include "qel_core/tls/verifier.h"

namespace qel_core::tls {

class TlsClientConfig {
 public:
  struct Impl;
  explicit TlsClientConfig(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Whether the certificate must name the server (the standard check only).
  bool checks_server_name() const;
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Accepts any certificate; offers `kInsecureSignatureSchemes`.
base::Result<TlsClientConfig> insecure_client_config();

// Accepts exactly the end-entity certificate whose SHA-256 is `expected`.
base::Result<TlsClientConfig> fingerprint_client_config(const Fingerprint& expected);

// Chain validation with name matching against the platform roots: the PEM
// certificates of SSL_CERT_FILE and of the files in the SSL_CERT_DIR
// directories when either variable is set, else OpenSSL's default bundle
// (its default directory when the bundle holds none). Fails with
// "no root trust anchors were provided" when nothing was found, and with
// "Failed to add native cert to store" over the cause when a certificate is
// refused. The roots are read again at every call.
base::Result<TlsClientConfig> standard_client_config();

// The configuration a certificate mode asks for: skip → insecure, finger →
// pinned, standard → platform roots. Built afresh for every connect attempt.
base::Result<TlsClientConfig> build_tls_client_config(const context::CertMode& mode);

}  // namespace qel_core::tls
