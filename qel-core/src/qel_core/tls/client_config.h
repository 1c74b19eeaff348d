#pragma once
// The TLS client configuration of one connect attempt: TLS 1.3 and 1.2, no
// client certificate, no ALPN, and one of three server-certificate checks.
// The OpenSSL context stays inside; transports reach it through
// tls/tls_stream.h.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/stop.h"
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

// Where the standard check takes its trust anchors from.
struct RootSources {
  // SSL_CERT_FILE and SSL_CERT_DIR (directories separated by ':' or ';'):
  // when either is set, they alone are read.
  std::optional<std::string> env_file;
  std::optional<std::string> env_dirs;
  // The system trust store: OpenSSL's default bundle, and its default
  // directory when the bundle holds none.
  std::string system_file;
  std::string system_dir;
};

// The most a file of roots may hold: 16 MiB. The system bundle is about
// 220 KB (144 roots, 1.5 KB of PEM each); 16 MiB holds some 10,000
// certificates, more than the public Web PKI's roots and intermediates
// together. A larger file is refused unread, and no more room than this is
// ever allocated for one.
inline constexpr std::size_t kMaxTrustFileBytes = 16 * 1024 * 1024;

// The sources of this process: its environment and OpenSSL's defaults
// (/usr/lib/ssl/cert.pem and /usr/lib/ssl/certs on Debian).
RootSources platform_root_sources();

// Chain validation with name matching against the PEM certificates of
// `sources` (CERTIFICATE and TRUSTED CERTIFICATE blocks, as OpenSSL reads
// them), read again at every call. Fails with "Failed to add native cert to
// store" over the cause when a certificate is refused, and, when nothing was
// found, with "no root trust anchors were provided" followed by where it
// looked: a file or directory of SSL_CERT_FILE / SSL_CERT_DIR that cannot be
// read is named with the system's reason, and so is an entry of such a
// directory that is no regular file, is over kMaxTrustFileBytes or cannot be
// opened ("Permission denied"), and for the system store the package that
// fills it. When roots were found, such a source of the environment is
// named in a warning instead, once for as long as its reason stays the same.
// Only regular files are opened: a FIFO or a device is refused by its kind,
// never opened or waited on, and a file over kMaxTrustFileBytes is refused
// unread. Reads files: blocking. Looks at `stop` between files and between
// certificates, and fails once it is requested.
base::Result<TlsClientConfig> standard_client_config(const RootSources& sources,
                                                     const base::async::StopToken& stop = {});
// The same with platform_root_sources().
base::Result<TlsClientConfig> standard_client_config();

// The configuration a certificate mode asks for: skip → insecure, finger →
// pinned, standard → platform roots. Built afresh for every connect attempt;
// the roots are read on the blocking pool (base/async/blocking.h), never on
// the caller's thread, and their read ends early when the caller is
// cancelled or the process ends.
boost::asio::awaitable<base::Result<TlsClientConfig>> build_tls_client_config(
    context::CertMode mode);

}  // namespace qel_core::tls
