#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/blocking.h"
#include "base/log.h"
#include "base/log_episodes.h"
#include "platform/regular_file.h"
#include "qel_core/tls/tls_stream.h"

namespace qel_core::tls {

namespace {

namespace asio = boost::asio;

std::string last_openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Result<std::shared_ptr<TlsClientConfig::Impl>> new_impl(bool checks_name) {
  auto impl = std::make_shared<TlsClientConfig::Impl>(checks_name);
  SSL_CTX* ctx = impl->ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return base::fail(base::ErrorKind::Other, last_openssl_error());
  }
  return impl;
}

// The whole-chain callback of the pinned mode: only the end-entity
// certificate's digest decides.
int verify_fingerprint(X509_STORE_CTX* store_ctx, void* arg) {
  const auto* verifier = static_cast<const FingerprintVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  unsigned char* der = nullptr;
  const int len = leaf ? i2d_X509(leaf, &der) : -1;
  bool ok = false;
  if (len > 0) {
    ok = verifier->verify_end_entity(std::span<const uint8_t>(der, static_cast<size_t>(len)));
  }
  OPENSSL_free(der);
  X509_STORE_CTX_set_error(store_ctx, ok ? X509_V_OK : X509_V_ERR_CERT_SIGNATURE_FAILURE);
  return ok ? 1 : 0;
}

// The entries of a directory of roots that were refused or could not be
// read, with the reason of each.
using RefusedEntries = std::vector<std::pair<std::string, base::Error>>;

struct RootCollector {
  X509_STORE* store = nullptr;
  base::async::StopToken stop;
  size_t added = 0;
  std::optional<base::Error> error;

  // True once the build ends: a certificate was refused, or the stop was
  // requested (looked at between files and between certificates, so a stop
  // ends even the build of a bundle of thousands within one certificate).
  bool ended() {
    if (!error && stop.stop_requested())
      error = base::Error(base::ErrorKind::Closed, "the trust store build was stopped");
    return error.has_value();
  }

  // Every certificate of a PEM file, in either form OpenSSL's own file and
  // directory lookups take: CERTIFICATE and TRUSTED CERTIFICATE (which carries
  // the trust settings OpenSSL then applies). Other blocks are skipped; a
  // block that does not parse ends the file, keeping what came before it.
  // The reason is returned when the file cannot be read, or is refused
  // unopened for its kind (a FIFO, a device) or unread for its size; it adds
  // nothing then.
  std::optional<base::Error> load_pem_file(const std::string& path) {
    if (ended()) return std::nullopt;
    // Read whole, since PEM is parsed a line at a time: from the file itself
    // that would take a system call per byte.
    auto pem = platform::read_regular_file(path, platform::Links::Follow, kMaxTrustFileBytes);
    if (!pem) return std::move(pem.error());
    static_assert(kMaxTrustFileBytes <= static_cast<size_t>(std::numeric_limits<int>::max()));
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    if (!bio) {
      error = base::Error(base::ErrorKind::Other, last_openssl_error());
      return std::nullopt;
    }
    while (!ended()) {
      X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
      if (!cert) break;
      const int ok = X509_STORE_add_cert(store, cert);
      X509_free(cert);
      if (ok != 1) {
        error = base::Error(base::ErrorKind::InvalidData, last_openssl_error())
                    .context("Failed to add native cert to store");
        break;
      }
      ++added;
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the file reads as a PEM error
    return std::nullopt;
  }

  // The files of a directory, in name order; subdirectories are passed over,
  // and so is an entry gone by the time it is read (a dangling link too).
  // Every other entry that gives no certificate for want of being read is
  // added to `refused` with its reason: one the reader refuses by its kind
  // without opening it (a FIFO, a device, a socket) or by its size, and one
  // it cannot open ("Permission denied"). The errno is returned when the
  // directory itself cannot be listed.
  std::optional<base::Error> load_dir(const std::string& dir, RefusedEntries* refused = nullptr) {
    DIR* d = opendir(dir.c_str());
    if (!d) return base::Error::last_os();
    // Each entry with the reason it cannot be looked at, if any.
    std::vector<std::pair<std::string, std::optional<base::Error>>> entries;
    while (dirent* e = readdir(d)) {
      std::string path = dir + "/" + e->d_name;
      struct stat st {};
      if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) entries.emplace_back(std::move(path), base::Error::last_os());
      } else if (!S_ISDIR(st.st_mode)) {
        entries.emplace_back(std::move(path), std::nullopt);
      }
    }
    closedir(d);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [path, unseen] : entries) {
      if (ended()) break;
      auto e = unseen ? std::move(unseen) : load_pem_file(path);
      if (e && refused && !e->is_os(ENOENT)) refused->emplace_back(path, std::move(*e));
    }
    return std::nullopt;
  }
};

// SSL_CERT_DIR lists directories separated by ':' (the OpenSSL convention
// here) or ';'.
std::vector<std::string> split_dirs(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(":;", start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A path as the reader knows it: Debian's OpenSSL paths are links into
// /etc/ssl/certs, which is what the ca-certificates package fills.
std::string shown_path(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return path;
  return fmt::format("{} → {}", path, target.string());
}

// The sources the environment names that could not be read at all, with the
// errno of each: they are named as such, not as holding no certificate.
struct UnreadableSources {
  std::optional<base::Error> file;
  std::vector<std::pair<std::string, base::Error>> dirs;
  // The refused entries of each readable directory.
  std::vector<std::pair<std::string, RefusedEntries>> entries;

  const base::Error* dir(const std::string& path) const {
    for (const auto& [d, e] : dirs) {
      if (d == path) return &e;
    }
    return nullptr;
  }
  const RefusedEntries& refused_in(const std::string& dir) const {
    static const RefusedEntries none;
    for (const auto& [d, refused] : entries) {
      if (d == dir) return refused;
    }
    return none;
  }
};

// Where the standard check found no certificate, and what fills it.
std::string no_roots_reason(const RootSources& sources, const UnreadableSources& unreadable) {
  if (sources.env_file || sources.env_dirs) {
    std::vector<std::string> parts;
    std::vector<std::string> empty;
    if (sources.env_file) {
      const std::string label = "SSL_CERT_FILE=" + *sources.env_file;
      if (unreadable.file) {
        parts.push_back(fmt::format("cannot read {}: {}", label, unreadable.file->full()));
      } else {
        empty.push_back(label);
      }
    }
    if (sources.env_dirs) {
      const std::string whole = "SSL_CERT_DIR=" + *sources.env_dirs;
      const auto dirs = split_dirs(*sources.env_dirs);
      // Each directory on its own when some of them could be read and some
      // not.
      const bool apart = !unreadable.dirs.empty() && dirs.size() > 1;
      for (const auto& dir : dirs) {
        const std::string label = apart ? "SSL_CERT_DIR entry " + dir : whole;
        if (const base::Error* e = unreadable.dir(dir)) {
          parts.push_back(fmt::format("cannot read {}: {}", label, e->full()));
          continue;
        }
        for (const auto& [path, e] : unreadable.refused_in(dir))
          parts.push_back(fmt::format("cannot read {} in {}: {}", path, label, e.full()));
        if (apart) empty.push_back(label);
      }
      if (unreadable.dirs.empty()) empty.push_back(whole);
    }
    if (!empty.empty())
      parts.push_back(fmt::format("no certificate in {}", fmt::join(empty, " or ")));
    return fmt::format(
        "{} (when set, SSL_CERT_FILE and SSL_CERT_DIR replace the system trust store)",
        fmt::join(parts, "; "));
  }
  return fmt::format(
      "the system trust store holds no certificate (looked in {} and {}); the Debian package "
      "ca-certificates provides it",
      shown_path(sources.system_file), shown_path(sources.system_dir));
}

// What makes a reason the same as before: the size of a file over the
// limit may change from one attempt to the next, it stays refused.
std::string reason_key(const base::Error& e) {
  if (platform::is_too_large(e)) return "too large";
  if (e.os_code() != 0) return fmt::format("os {}", e.os_code());
  return e.full();
}

// Sources the environment names that gave nothing, or gave less than they
// hold, while the others gave roots: the build goes on without them, so each
// is named once in the log, and again only when its reason changes or after
// it was read whole.
void warn_unused_sources(const RootSources& sources, const UnreadableSources& unreadable) {
  static const auto log = base::log::get("qel_core::tls::client_config");
  static base::log::FailureEpisodes episodes;
  const auto report = [&](const std::string& label, const std::vector<std::string>& problems,
                          const std::string& reason) {
    if (problems.empty()) {
      if (episodes.recovered(label))
        SPDLOG_LOGGER_INFO(log, "the trust anchors of {} are read again", label);
    } else if (episodes.failed(label, reason)) {
      SPDLOG_LOGGER_WARN(log, "some trust anchors were not loaded: {}", fmt::join(problems, "; "));
    }
  };
  if (sources.env_file) {
    const std::string label = "SSL_CERT_FILE=" + *sources.env_file;
    std::vector<std::string> problems;
    std::string reason;
    if (unreadable.file) {
      problems.push_back(fmt::format("cannot read {}: {}", label, unreadable.file->full()));
      reason = reason_key(*unreadable.file);
    }
    report(label, problems, reason);
  }
  if (sources.env_dirs) {
    const auto dirs = split_dirs(*sources.env_dirs);
    for (const auto& dir : dirs) {
      const std::string label =
          dirs.size() > 1 ? "SSL_CERT_DIR entry " + dir : "SSL_CERT_DIR=" + *sources.env_dirs;
      std::vector<std::string> problems;
      std::string reason;
      if (const base::Error* e = unreadable.dir(dir)) {
        problems.push_back(fmt::format("cannot read {}: {}", label, e->full()));
        reason = reason_key(*e);
      }
      for (const auto& [path, e] : unreadable.refused_in(dir)) {
        problems.push_back(fmt::format("cannot read {} in {}: {}", path, label, e.full()));
        reason += fmt::format("{}\n{}\n", path, reason_key(e));
      }
      report(label, problems, reason);
    }
  }
}

}  // namespace

bool TlsClientConfig::checks_server_name() const { return impl_->checks_name; }

base::Result<TlsClientConfig> insecure_client_config() {
  auto impl = new_impl(false);
  if (!impl) return base::fail(std::move(impl.error()));
  SSL_CTX* ctx = (*impl)->ctx.native_handle();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  static constexpr const char* kSchemes =
      "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:rsa_pss_rsae_sha256:"
      "rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ecdsa_secp256r1_sha256:"
      "ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:ed25519:ed448";
  if (SSL_CTX_set1_sigalgs_list(ctx, kSchemes) != 1) {
    return base::fail(base::ErrorKind::Other, last_openssl_error());
  }
  return TlsClientConfig(std::move(*impl));
}

base::Result<TlsClientConfig> fingerprint_client_config(const Fingerprint& expected) {
  auto impl = new_impl(false);
  if (!impl) return base::fail(std::move(impl.error()));
  (*impl)->verifier.emplace(FingerprintVerifier::create(expected));
  SSL_CTX* ctx = (*impl)->ctx.native_handle();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_fingerprint, &*(*impl)->verifier);
  return TlsClientConfig(std::move(*impl));
}

RootSources platform_root_sources() {
  RootSources sources;
  if (const char* file = std::getenv(X509_get_default_cert_file_env())) sources.env_file = file;
  if (const char* dirs = std::getenv(X509_get_default_cert_dir_env())) sources.env_dirs = dirs;
  sources.system_file = X509_get_default_cert_file();
  sources.system_dir = X509_get_default_cert_dir();
  return sources;
}

base::Result<TlsClientConfig> standard_client_config(const RootSources& sources,
                                                     const base::async::StopToken& stop) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return base::fail(base::ErrorKind::Other, last_openssl_error());
  RootCollector roots;
  roots.store = store;
  roots.stop = stop;
  const bool from_env = sources.env_file || sources.env_dirs;
  UnreadableSources unreadable;
  if (from_env) {
    if (sources.env_file) unreadable.file = roots.load_pem_file(*sources.env_file);
    if (sources.env_dirs) {
      for (const auto& dir : split_dirs(*sources.env_dirs)) {
        RefusedEntries refused;
        if (auto e = roots.load_dir(dir, &refused)) {
          unreadable.dirs.emplace_back(dir, std::move(*e));
        } else if (!refused.empty()) {
          unreadable.entries.emplace_back(dir, std::move(refused));
        }
      }
    }
  } else {
    // The system's places may be missing on a system without the package
    // that fills them; the error says which package that is.
    roots.load_pem_file(sources.system_file);
    if (roots.added == 0) roots.load_dir(sources.system_dir);
  }
  if (roots.error) {
    X509_STORE_free(store);
    return base::fail(std::move(*roots.error));
  }
  if (roots.added == 0) {
    X509_STORE_free(store);
    return base::fail(base::ErrorKind::InvalidInput,
                      fmt::format("no root trust anchors were provided: {}",
                                  no_roots_reason(sources, unreadable)));
  }
  if (from_env) warn_unused_sources(sources, unreadable);
  // Every collected certificate is a trust anchor, self-signed or not.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // The anchors vouch for TLS servers. The TLS handshake asks for that
  // purpose and trust itself; set on the store, they hold for every check
  // over it (the QUIC transport's too), so the trust settings of a TRUSTED
  // CERTIFICATE root are applied alike everywhere.
  X509_STORE_set_purpose(store, X509_PURPOSE_SSL_SERVER);
  X509_STORE_set_trust(store, X509_TRUST_SSL_SERVER);
  auto impl = new_impl(true);
  if (!impl) {
    X509_STORE_free(store);
    return base::fail(std::move(impl.error()));
  }
  SSL_CTX* ctx = (*impl)->ctx.native_handle();
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it from here
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return TlsClientConfig(std::move(*impl));
}

base::Result<TlsClientConfig> standard_client_config() {
  return standard_client_config(platform_root_sources());
}

asio::awaitable<base::Result<TlsClientConfig>> build_tls_client_config(context::CertMode mode) {
  switch (mode.kind) {
    case context::CertMode::Kind::InsecureSkipVerification:
      co_return insecure_client_config();
    case context::CertMode::Kind::VerifyFingerprint:
      co_return fingerprint_client_config(mode.fingerprint);
    case context::CertMode::Kind::Standard: {
      // The roots are files: read on the blocking pool, off the task threads.
      // The build ends early when its caller is cancelled or the process ends
      // (base/async/blocking.h): a bundle of thousands takes seconds.
      auto build = base::async::run_blocking([](const base::async::StopToken& stop) {
        auto built = standard_client_config(platform_root_sources(), stop);
        // The pool's threads outlive every instance: OpenSSL's state of this
        // thread goes now.
        OPENSSL_thread_stop();
        return built;
      });
      auto built = co_await std::move(build);
      co_return built;
    }
  }
  co_return base::fail(base::ErrorKind::InvalidInput, "unknown certificate mode");
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "unexpected end of file";
  return ec.message();
}

asio::awaitable<base::Result<std::unique_ptr<TlsConnection>>> tls_connect(
    const TlsClientConfig& config, const TlsServerName& name, TcpSocket socket) {
  auto conn = std::make_unique<TlsConnection>(config, std::move(socket));
  SSL* ssl = conn->stream.native_handle();
  bool setup_ok = true;
  if (name.kind == TlsServerName::Kind::Dns) {
    setup_ok = SSL_set_tlsext_host_name(ssl, name.text.c_str()) == 1;
    if (setup_ok && config.checks_server_name())
      setup_ok = SSL_set1_host(ssl, name.text.c_str()) == 1;
  } else if (config.checks_server_name()) {
    setup_ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.text.c_str()) == 1;
  }
  if (!setup_ok) {
    co_return base::fail(base::Error(base::ErrorKind::Other, last_openssl_error())
                             .context("Failed to perform TLS handshake"));
  }
  auto [ec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::client,
                                                    asio::as_tuple(asio::use_awaitable));
  if (ec) {
    std::string text = (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                           ? std::string("tls handshake eof")
                           : error_text(ec);
    const auto kind = ec == asio::error::operation_aborted ? base::ErrorKind::Closed
                                                           : base::ErrorKind::InvalidData;
    co_return base::fail(
        base::Error(kind, std::move(text)).context("Failed to perform TLS handshake"));
  }
  co_return std::move(conn);
}

}  // namespace qel_core::tls
