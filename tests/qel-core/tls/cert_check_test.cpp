// The three certificate modes, through real TLS handshakes on loopback.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/regular_file.h"
#include "qel-core/tunnel_core/server/transport_test_util.h"
#include "qel_core/tls/certificate_check.h"
#include "qel_core/tls/client_config.h"
#include "qel_core/tls/server_name.h"
#include "qel_core/tls/verifier.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace qel_core::tls {
namespace {

using namespace tunnel_core::server::transport;
using namespace tunnel_core::server::transport::testing;
using context::ProtocolType;
using test_support::TlsTcpTestServer;
using namespace std::chrono_literals;

constexpr const char* kHandshakeFailed = "Failed to perform TLS handshake: ";

bool starts_with(const base::Result<void>& r, std::string_view prefix) {
  return !r && r.error().full().starts_with(prefix);
}

// A certificate in OpenSSL's TRUSTED CERTIFICATE form, as `openssl x509
// -trustout [-addtrust serverAuth | -addreject serverAuth]` writes it.
enum class ServerAuth { Unsaid, Trusted, Rejected };
std::string trusted_form(const std::string& cert_pem, ServerAuth server_auth) {
  BIO* in = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (server_auth == ServerAuth::Trusted) {
    X509_add1_trust_object(cert, OBJ_nid2obj(NID_server_auth));
  } else if (server_auth == ServerAuth::Rejected) {
    X509_add1_reject_object(cert, OBJ_nid2obj(NID_server_auth));
  }
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_AUX(out, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(out);
  X509_free(cert);
  return pem;
}

// The standard configuration built on a thread of its own, waited for a
// bounded time: one that waits on a FIFO fails the test instead of hanging
// it. None on expiry.
std::optional<base::Result<TlsClientConfig>> standard_config_within_bound(RootSources sources) {
  auto done = std::make_shared<std::promise<base::Result<TlsClientConfig>>>();
  auto built = done->get_future();
  std::thread([done, sources = std::move(sources)] {
    done->set_value(standard_client_config(sources));
  }).detach();
  if (built.wait_for(60s) != std::future_status::ready) return std::nullopt;
  return built.get();
}

// A file that may only be written: opening it to read is refused even to
// root, since a sysctl's permission check has no override.
constexpr const char* kWriteOnlySysctl = "/proc/sys/vm/drop_caches";

// True when `path` cannot be opened to read, for want of permission.
bool unreadable_by_anyone(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EACCES;
}

// A listening Unix socket at `path`, open for the object's life.
class UnixSocketFile {
 public:
  explicit UnixSocketFile(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~UnixSocketFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  UnixSocketFile(const UnixSocketFile&) = delete;
  UnixSocketFile& operator=(const UnixSocketFile&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(CertCheck, FingerprintAcceptsThePinnedCertificate) {
  const auto cert = test_support::make_self_signed();
  TlsTcpTestServer server(cert);
  Client client;
  EXPECT_EQ(error_of(client.connect(loopback(ProtocolType::TlsTcp, server.port(), pin(cert)))),
            "ok");
}

TEST(CertCheck, FingerprintIgnoresNameAndValidityPeriod) {
  test_support::CertOptions o;
  o.dns_names = {"elsewhere.example"};
  o.ip_addresses = {};
  o.not_before = std::chrono::seconds(-7200);
  o.not_after = std::chrono::seconds(-3600);  // expired an hour ago
  const auto cert = test_support::make_self_signed(o);
  TlsTcpTestServer server(cert);
  Client client;
  EXPECT_EQ(error_of(client.connect(loopback(ProtocolType::TlsTcp, server.port(), pin(cert)))),
            "ok");
}

TEST(CertCheck, FingerprintMismatchIsLoggedOnceAndFailsTheHandshake) {
  const auto cert = test_support::make_self_signed();
  const auto other = test_support::make_self_signed();
  TlsTcpTestServer server(cert);
  test_support::LogCapture logs;
  Client client;
  auto r = client.connect(loopback(ProtocolType::TlsTcp, server.port(), pin(other)));
  EXPECT_TRUE(starts_with(r, kHandshakeFailed)) << error_of(r);
  EXPECT_EQ(client.slot.kind(), ServerTransport::Kind::NotConnected);
  const auto lines = logs.matching("Certificate fingerprint mismatch");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "error qel_core::tls::verifier Certificate fingerprint mismatch. Expected: " +
                          format_fingerprint(other.fingerprint) +
                          ", Got: " + format_fingerprint(cert.fingerprint));
}

TEST(CertCheck, SkipAcceptsAnyCertificateAndWarnsAtEachConnect) {
  const auto cert = test_support::make_self_signed();
  TlsTcpTestServer server(cert);
  test_support::LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    Client client;
    EXPECT_EQ(error_of(client.connect(loopback(ProtocolType::TlsTcp, server.port(),
                                               context::CertMode::skip(), "any.example"))),
              "ok");
  }
  EXPECT_EQ(logs.matching("is not verified").size(), 2u);
}

class StandardMode : public ::testing::Test {
 protected:
  test_support::TestPki pki = test_support::make_test_pki();
  test_support::TempFile ca_file{pki.ca.cert_pem};
  TlsTcpTestServer server{pki.leaf};
};

TEST_F(StandardMode, TrustsTheCaNamedBySslCertFile) {
  test_support::TempFile trusted_ca_file(trusted_form(pki.ca.cert_pem, ServerAuth::Trusted));
  test_support::ScopedEnv dir("SSL_CERT_DIR", nullptr);
  struct Case {
    std::string domain;
    bool ok;
  };
  const Case cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},  // an address name matches the certificate's IP entry
      {"other.example", false},
      {"127.0.0.2", false},
  };
  for (const auto* bundle : {&ca_file, &trusted_ca_file}) {
    test_support::ScopedEnv file("SSL_CERT_FILE", bundle->path().c_str());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.domain + (bundle == &ca_file ? " (CERTIFICATE)" : " (TRUSTED CERTIFICATE)"));
      Client client;
      auto r = client.connect(
          loopback(ProtocolType::TlsTcp, server.port(), context::CertMode::standard(), c.domain));
      if (c.ok) {
        EXPECT_EQ(error_of(r), "ok");
      } else {
        EXPECT_TRUE(starts_with(r, kHandshakeFailed)) << error_of(r);
      }
    }
  }
  // A root whose trust settings refuse server authentication vouches for no
  // server.
  test_support::TempFile rejected_ca_file(trusted_form(pki.ca.cert_pem, ServerAuth::Rejected));
  test_support::ScopedEnv file("SSL_CERT_FILE", rejected_ca_file.path().c_str());
  Client client;
  auto r = client.connect(
      loopback(ProtocolType::TlsTcp, server.port(), context::CertMode::standard(), "localhost"));
  EXPECT_TRUE(starts_with(r, kHandshakeFailed)) << error_of(r);
}

TEST_F(StandardMode, TrustsTheCaInSslCertDir) {
  char dir_template[] = "/tmp/qel-certs-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string ca_path = dir + "/ca.pem";
  FILE* f = fopen(ca_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(pki.ca.cert_pem.c_str(), f);
  fclose(f);
  {
    test_support::ScopedEnv file("SSL_CERT_FILE", nullptr);
    test_support::ScopedEnv dirs("SSL_CERT_DIR", ("/nonexistent:" + dir).c_str());
    Client client;
    EXPECT_EQ(error_of(client.connect(
                  loopback(ProtocolType::TlsTcp, server.port(), context::CertMode::standard()))),
              "ok");
  }
  std::remove(ca_path.c_str());
  rmdir(dir.c_str());
}

TEST_F(StandardMode, RefusesACertificateOutsideTheRoots) {
  const auto stranger = test_support::make_self_signed();
  TlsTcpTestServer other(stranger);
  test_support::ScopedEnv file("SSL_CERT_FILE", ca_file.path().c_str());
  Client client;
  auto r =
      client.connect(loopback(ProtocolType::TlsTcp, other.port(), context::CertMode::standard()));
  EXPECT_TRUE(starts_with(r, kHandshakeFailed)) << error_of(r);
}

TEST_F(StandardMode, NoTrustAnchorsFailsBeforeAnyConnection) {
  test_support::ScopedEnv file("SSL_CERT_FILE", "/nonexistent/ca.pem");
  test_support::ScopedEnv dir("SSL_CERT_DIR", nullptr);
  test_support::RawTcpTestServer listener({}, false);
  Client client;
  EXPECT_EQ(error_of(client.connect(
                loopback(ProtocolType::TlsTcp, listener.port(), context::CertMode::standard()))),
            "no root trust anchors were provided: cannot read SSL_CERT_FILE=/nonexistent/ca.pem: "
            "No such file or directory (os error 2) (when set, SSL_CERT_FILE and SSL_CERT_DIR "
            "replace the system trust store)");
  EXPECT_EQ(listener.accepted(), 0u);
  // A file that holds no certificate counts as no anchor either.
  test_support::TempFile empty("not a certificate\n");
  test_support::ScopedEnv file2("SSL_CERT_FILE", empty.path().c_str());
  EXPECT_EQ(error_of(client.connect(
                loopback(ProtocolType::TlsTcp, listener.port(), context::CertMode::standard()))),
            "no root trust anchors were provided: no certificate in SSL_CERT_FILE=" + empty.path() +
                " (when set, SSL_CERT_FILE and SSL_CERT_DIR replace the system trust store)");
}

// A store without a certificate, the system's or the one the environment
// names, is named in the error, with the package that fills the system's; a
// file or directory the environment names that cannot be read is named with
// the system's reason, and so is an entry of such a directory that is no
// regular file or cannot be opened: none is waited on. When roots were found
// elsewhere, such a source of the environment is named in one warning
// instead (each case is built twice). Roots in either PEM form OpenSSL reads
// are taken.
TEST_F(StandardMode, AnEmptyTrustStoreIsNamedInTheError) {
  support::TempDir tmp("qel-roots");
  const auto at = [&](const char* name) { return (tmp.path() / name).string(); };
  std::filesystem::create_directory(at("empty"));
  std::filesystem::create_directory(at("junk"));
  std::ofstream(at("junk/readme.txt")) << "not a certificate\n";
  std::ofstream(at("ca.pem")) << pki.ca.cert_pem;
  // The TRUSTED CERTIFICATE forms apart, out of the directory the system
  // directory case reads.
  std::filesystem::create_directory(at("aux"));
  std::ofstream(at("aux/trusted.pem")) << trusted_form(pki.ca.cert_pem, ServerAuth::Unsaid);
  std::ofstream(at("aux/trusted-server-auth.pem"))
      << trusted_form(pki.ca.cert_pem, ServerAuth::Trusted);
  std::ofstream(at("aux/rejected-server-auth.pem"))
      << trusted_form(pki.ca.cert_pem, ServerAuth::Rejected);
  std::filesystem::create_directory(at("trusted-dir"));
  std::ofstream(at("trusted-dir/ca.pem")) << trusted_form(pki.ca.cert_pem, ServerAuth::Unsaid);
  // Debian's OpenSSL paths are links into /etc/ssl/certs.
  std::filesystem::create_symlink(at("gone/ca-certificates.crt"), at("cert.pem"));
  std::filesystem::create_directory_symlink(at("empty"), at("certs"));
  // What no reader may wait on: FIFOs without a writer, beside a root and
  // alone, and a socket; a link to a FIFO is followed to it.
  std::filesystem::create_directory(at("fifo-dir"));
  ASSERT_EQ(mkfifo(at("fifo-dir/fifo.pem").c_str(), 0600), 0);
  std::filesystem::create_directory(at("fifo-beside-ca"));
  ASSERT_EQ(mkfifo(at("fifo-beside-ca/a.pem").c_str(), 0600), 0);
  std::ofstream(at("fifo-beside-ca/b.pem")) << pki.ca.cert_pem;
  std::filesystem::create_symlink(at("fifo-dir/fifo.pem"), at("fifo-link.pem"));
  UnixSocketFile socket_file(at("socket"));
  ASSERT_TRUE(socket_file.bound());
  // What cannot be opened, for root too: a sysctl that may only be written
  // (its permission check knows no override), linked as a trust file.
  ASSERT_TRUE(unreadable_by_anyone(kWriteOnlySysctl));
  std::filesystem::create_symlink(kWriteOnlySysctl, at("denied.pem"));
  std::filesystem::create_directory(at("denied-dir"));
  std::filesystem::create_symlink(kWriteOnlySysctl, at("denied-dir/roots.pem"));
  std::filesystem::create_directory(at("denied-beside-ca"));
  std::filesystem::create_symlink(kWriteOnlySysctl, at("denied-beside-ca/a.pem"));
  std::ofstream(at("denied-beside-ca/b.pem")) << pki.ca.cert_pem;
  std::filesystem::create_directory(at("ca-dir"));
  std::ofstream(at("ca-dir/ca.pem")) << pki.ca.cert_pem;
  std::ofstream(at("huge.pem")).close();
  std::filesystem::resize_file(at("huge.pem"), uint64_t(1) << 34);
  const std::string env_note =
      " (when set, SSL_CERT_FILE and SSL_CERT_DIR replace the system trust store)";
  const std::string package_note = "; the Debian package ca-certificates provides it";
  const std::string missing = ": No such file or directory (os error 2)";
  const std::string is_dir = ": Is a directory (os error 21)";
  const std::string not_dir = ": Not a directory (os error 20)";
  const std::string a_fifo = ": a FIFO, not a regular file";
  const std::string denied = ": Permission denied (os error 13)";
  const std::string not_loaded = "some trust anchors were not loaded: ";
  struct Case {
    const char* name;
    RootSources sources;
    // "ok": the configuration was built and the leaf the test CA signed
    // passes its check; otherwise the whole error.
    std::string expect;
    // The warning logged once for the two builds; none when empty.
    std::string warning = {};
  };
  const Case cases[] = {
      {"no system bundle, an empty directory",
       {std::nullopt, std::nullopt, at("missing.pem"), at("empty")},
       "no root trust anchors were provided: the system trust store holds no certificate "
       "(looked in " +
           at("missing.pem") + " and " + at("empty") + ")" + package_note},
      {"links to a missing bundle and an empty directory",
       {std::nullopt, std::nullopt, at("cert.pem"), at("certs")},
       "no root trust anchors were provided: the system trust store holds no certificate "
       "(looked in " +
           at("cert.pem") + " → " + at("gone/ca-certificates.crt") + " and " + at("certs") + " → " +
           at("empty") + ")" + package_note},
      {"files without a certificate",
       {std::nullopt, std::nullopt, at("junk/readme.txt"), at("junk")},
       "no root trust anchors were provided: the system trust store holds no certificate "
       "(looked in " +
           at("junk/readme.txt") + " and " + at("junk") + ")" + package_note},
      {"the system bundle", {std::nullopt, std::nullopt, at("ca.pem"), at("empty")}, "ok"},
      {"the system directory",
       {std::nullopt, std::nullopt, at("missing.pem"), tmp.path().string()},
       "ok"},
      {"SSL_CERT_FILE names a missing file, the system store is full",
       {at("missing.pem"), std::nullopt, at("ca.pem"), at("empty")},
       "no root trust anchors were provided: cannot read SSL_CERT_FILE=" + at("missing.pem") +
           missing + env_note},
      // Unreadable for root too: a directory, and a path through a file.
      {"SSL_CERT_FILE names a directory",
       {at("empty"), std::nullopt, at("ca.pem"), at("empty")},
       "no root trust anchors were provided: cannot read SSL_CERT_FILE=" + at("empty") + is_dir +
           env_note},
      {"SSL_CERT_FILE runs through a file",
       {at("ca.pem/roots.pem"), std::nullopt, at("ca.pem"), at("empty")},
       "no root trust anchors were provided: cannot read SSL_CERT_FILE=" + at("ca.pem/roots.pem") +
           not_dir + env_note},
      {"SSL_CERT_FILE names a FIFO without a writer",
       {at("fifo-dir/fifo.pem"), std::nullopt, at("ca.pem"), at("empty")},
       "no root trust anchors were provided: cannot read SSL_CERT_FILE=" + at("fifo-dir/fifo.pem") +
           a_fifo + env_note},
      {"SSL_CERT_FILE links to a FIFO",
       {at("fifo-link.pem"), std::nullopt, at("ca.pem"), at("empty")},
       "no root trust anchors were provided: cannot read SSL_CERT_FILE=" + at("fifo-link.pem") +
           a_fifo + env_note},
      {"SSL_CERT_FILE names a character device",
       {"/dev/null", std::nullopt, at("ca.pem"), at("empty")},
       "no root trust anchors were provided: cannot read SSL_CERT_FILE=/dev/null: a character "
       "device, not a regular file" +
           env_note},
      {"SSL_CERT_FILE names a socket",
       {at("socket"), std::nullopt, at("ca.pem"), at("empty")},
       "no root trust anchors were provided: cannot read SSL_CERT_FILE=" + at("socket") +
           ": a socket, not a regular file" + env_note},
      {"SSL_CERT_DIR holds a FIFO alone",
       {std::nullopt, at("fifo-dir"), at("ca.pem"), at("empty")},
       "no root trust anchors were provided: cannot read " + at("fifo-dir/fifo.pem") +
           " in SSL_CERT_DIR=" + at("fifo-dir") + a_fifo +
           "; no certificate in SSL_CERT_DIR=" + at("fifo-dir") + env_note},
      {"SSL_CERT_DIR lists a missing directory and one with a FIFO alone",
       {std::nullopt, at("missing") + ":" + at("fifo-dir"), at("ca.pem"), at("empty")},
       "no root trust anchors were provided: cannot read SSL_CERT_DIR entry " + at("missing") +
           missing + "; cannot read " + at("fifo-dir/fifo.pem") + " in SSL_CERT_DIR entry " +
           at("fifo-dir") + a_fifo + "; no certificate in SSL_CERT_DIR entry " + at("fifo-dir") +
           env_note},
      {"SSL_CERT_DIR holds a FIFO beside the CA",
       {std::nullopt, at("fifo-beside-ca"), at("missing.pem"), at("empty")},
       "ok",
       not_loaded + "cannot read " + at("fifo-beside-ca/a.pem") +
           " in SSL_CERT_DIR=" + at("fifo-beside-ca") + a_fifo},
      {"SSL_CERT_DIR holds an entry that cannot be opened, alone",
       {std::nullopt, at("denied-dir"), at("ca.pem"), at("empty")},
       "no root trust anchors were provided: cannot read " + at("denied-dir/roots.pem") +
           " in SSL_CERT_DIR=" + at("denied-dir") + denied +
           "; no certificate in SSL_CERT_DIR=" + at("denied-dir") + env_note},
      {"SSL_CERT_DIR holds an entry that cannot be opened beside the CA",
       {std::nullopt, at("denied-beside-ca"), at("missing.pem"), at("empty")},
       "ok",
       not_loaded + "cannot read " + at("denied-beside-ca/a.pem") +
           " in SSL_CERT_DIR=" + at("denied-beside-ca") + denied},
      {"SSL_CERT_FILE cannot be opened, SSL_CERT_DIR holds the CA",
       {at("denied.pem"), at("ca-dir"), at("missing.pem"), at("empty")},
       "ok",
       not_loaded + "cannot read SSL_CERT_FILE=" + at("denied.pem") + denied},
      {"SSL_CERT_FILE is over the limit, SSL_CERT_DIR holds the CA",
       {at("huge.pem"), at("ca-dir"), at("missing.pem"), at("empty")},
       "ok",
       not_loaded + "cannot read SSL_CERT_FILE=" + at("huge.pem") +
           ": larger than the limit of 16777216 bytes (17179869184 bytes)"},
      {"SSL_CERT_DIR lists a missing directory and the CA's",
       {std::nullopt, at("missing") + ":" + at("ca-dir"), at("missing.pem"), at("empty")},
       "ok",
       not_loaded + "cannot read SSL_CERT_DIR entry " + at("missing") + missing},
      {"the system bundle is a FIFO, the system directory holds the CA",
       {std::nullopt, std::nullopt, at("fifo-dir/fifo.pem"), at("fifo-beside-ca")},
       "ok"},
      {"SSL_CERT_DIR names a missing directory",
       {std::nullopt, at("missing"), at("ca.pem"), at("empty")},
       "no root trust anchors were provided: cannot read SSL_CERT_DIR=" + at("missing") + missing +
           env_note},
      {"SSL_CERT_DIR lists a file, a missing directory and an empty one",
       {std::nullopt, at("ca.pem") + ":" + at("missing") + ";" + at("empty"), at("ca.pem"),
        at("empty")},
       "no root trust anchors were provided: cannot read SSL_CERT_DIR entry " + at("ca.pem") +
           not_dir + "; cannot read SSL_CERT_DIR entry " + at("missing") + missing +
           "; no certificate in SSL_CERT_DIR entry " + at("empty") + env_note},
      {"a missing SSL_CERT_FILE and an empty SSL_CERT_DIR",
       {at("missing.pem"), at("empty"), at("ca.pem"), at("empty")},
       "no root trust anchors were provided: cannot read SSL_CERT_FILE=" + at("missing.pem") +
           missing + "; no certificate in SSL_CERT_DIR=" + at("empty") + env_note},
      {"SSL_CERT_DIR names empty directories",
       {std::nullopt, at("empty") + ":" + at("junk"), at("ca.pem"), at("empty")},
       "no root trust anchors were provided: no certificate in SSL_CERT_DIR=" + at("empty") + ":" +
           at("junk") + env_note},
      {"both variables, neither with a certificate",
       {at("junk/readme.txt"), at("empty"), at("ca.pem"), at("empty")},
       "no root trust anchors were provided: no certificate in SSL_CERT_FILE=" +
           at("junk/readme.txt") + " or SSL_CERT_DIR=" + at("empty") + env_note},
      {"SSL_CERT_FILE holds the CA as a TRUSTED CERTIFICATE",
       {at("aux/trusted.pem"), std::nullopt, at("missing.pem"), at("empty")},
       "ok"},
      {"SSL_CERT_FILE holds the CA as a TRUSTED CERTIFICATE for server authentication",
       {at("aux/trusted-server-auth.pem"), std::nullopt, at("missing.pem"), at("empty")},
       "ok"},
      {"SSL_CERT_DIR holds the CA as a TRUSTED CERTIFICATE",
       {std::nullopt, at("trusted-dir"), at("missing.pem"), at("empty")},
       "ok"},
      // Its trust settings hold, as in OpenSSL's own TLS client.
      {"SSL_CERT_FILE holds the CA as a TRUSTED CERTIFICATE refused for server authentication",
       {at("aux/rejected-server-auth.pem"), std::nullopt, at("missing.pem"), at("empty")},
       "certificate verify failed: certificate rejected"},
  };
  const auto name = tls_server_name("localhost");
  ASSERT_TRUE(name);
  const std::vector<std::vector<uint8_t>> chain{pki.leaf.der};
  test_support::LogCapture logs;
  const auto warnings = [&] { return logs.matching("warning qel_core::tls::client_config "); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = warnings().size();
    for (int round = 0; round < 2; ++round) {
      auto built = standard_config_within_bound(c.sources);
      ASSERT_TRUE(built) << "still building after a minute: something was waited on";
      auto& config = *built;
      if (!config) {
        EXPECT_EQ(config.error().full(), c.expect);
        continue;
      }
      auto checked = check_server_chain(*config, chain, *name);
      EXPECT_EQ(checked ? std::string("ok") : checked.error().full(), c.expect);
    }
    const auto after = warnings();
    if (c.warning.empty()) {
      EXPECT_EQ(after.size(), before);
    } else {
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back(), "warning qel_core::tls::client_config " + c.warning);
    }
  }
}

// A trust source the environment names that gives nothing while another
// gives the roots: connections are verified through the other, and the
// source is named in a warning once for as long as its reason stays the same
// (a file over the limit that grows stays refused for one reason); a new
// reason is named again, and so is a new episode after the file was read.
TEST_F(StandardMode, AnUnusedTrustSourceIsNamedOncePerReason) {
  ASSERT_TRUE(unreadable_by_anyone(kWriteOnlySysctl));
  support::TempDir tmp("qel-roots");
  const std::string dir = (tmp.path() / "certs").string();
  const std::string file = (tmp.path() / "roots.pem").string();
  std::filesystem::create_directory(dir);
  std::ofstream(dir + "/ca.pem") << pki.ca.cert_pem;
  test_support::ScopedEnv cert_dir("SSL_CERT_DIR", dir.c_str());
  test_support::ScopedEnv cert_file("SSL_CERT_FILE", file.c_str());
  const auto denied = [&] {
    std::filesystem::remove(file);
    std::filesystem::create_symlink(kWriteOnlySysctl, file);
  };
  const auto sized = [&](uint64_t size) {
    return [&file, size] {
      std::filesystem::remove(file);
      std::ofstream(file).close();
      std::filesystem::resize_file(file, size);
    };
  };
  const std::string label = "SSL_CERT_FILE=" + file;
  const std::string denied_line =
      "warning qel_core::tls::client_config some trust anchors were not "
      "loaded: cannot read " +
      label + ": Permission denied (os error 13)";
  struct Step {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> logged;
  };
  const Step steps[] = {
      {"cannot be opened", denied, {denied_line}},
      {"cannot be opened still", [] {}, {}},
      {"over the limit",
       sized(uint64_t(1) << 34),
       {"warning qel_core::tls::client_config some trust anchors were not loaded: cannot read " +
        label + ": larger than the limit of 16777216 bytes (17179869184 bytes)"}},
      {"grown, over the limit still", sized(uint64_t(1) << 35), {}},
      {"holds the CA",
       [&] {
         std::filesystem::remove(file);
         std::ofstream(file) << pki.ca.cert_pem;
       },
       {"info qel_core::tls::client_config the trust anchors of " + label + " are read again"}},
      {"cannot be opened again", denied, {denied_line}},
  };
  test_support::LogCapture logs;
  size_t seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.make();
    Client client;
    EXPECT_EQ(error_of(client.connect(
                  loopback(ProtocolType::TlsTcp, server.port(), context::CertMode::standard()))),
              "ok");
    const auto lines = logs.matching(" qel_core::tls::client_config ");
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()),
        step.logged);
    seen = lines.size();
  }
}

// The device number of this process's controlling terminal; 0 for none.
long controlling_terminal() {
  std::ifstream in("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the name: state, parent, group, session, terminal.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  long parent = 0, group = 0, session = 0, terminal = -1;
  fields >> state >> parent >> group >> session >> terminal;
  return terminal;
}

// From here on this process opens nothing under /dev for reading but the
// pseudo-terminals: such an open fails with EACCES instead. False where the
// kernel has no Landlock.
bool forbid_opening_devices() {
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_READ_FILE;
  const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return false;
  std::vector<std::filesystem::path> allowed{"/dev/pts"};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/", ec)) {
    if (entry.path() != "/dev") allowed.push_back(entry.path());
  }
  for (const auto& path : allowed) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
    beneath.parent_fd = fd;
    syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
    ::close(fd);
  }
  const bool restricted = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                          syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  ::close(ruleset);
  return restricted;
}

// The table of TrustFiles.RefusedByKindAndSizeUnopenedAndUnread, run in this
// process: every mismatch, one per line.
std::string trust_file_mismatches() {
  std::ostringstream out;
  // A session leader without a controlling terminal, as a service is: the
  // first terminal it opens without O_NOCTTY becomes its controlling one.
  if (::setsid() < 0 || controlling_terminal() != 0) return "no session of its own to lead\n";
  // A terminal taken would hang up when its master closes: the report says so
  // instead of the signal.
  std::signal(SIGHUP, SIG_IGN);
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
    return "no pseudo-terminal\n";
  const std::string terminal_path = ::ptsname(terminal);

  support::TempDir tmp("qel-trust-files");
  const auto pki = test_support::make_test_pki();
  constexpr size_t kLimit = kMaxTrustFileBytes;
  struct Row {
    const char* what;
    std::string name;
    // Why the file is refused; empty: read whole, and its CA trusted.
    std::string refusal;
  };
  const std::string device = "a character device, not a regular file";
  const auto over = [&](uint64_t size) {
    return fmt::format("larger than the limit of {} bytes ({} bytes)", kLimit, size);
  };
  const Row rows[] = {
      {"a link to a pseudo-terminal", "terminal", device},
      {"a link to /dev/zero", "zero", device},
      {"a sparse file of a terabyte", "terabyte", over(uint64_t(1) << 40)},
      {"a file one byte over the limit", "over", over(kLimit + 1)},
      {"a link to /proc/self/pagemap, whose size (0) says nothing", "pagemap",
       fmt::format("larger than the limit of {} bytes", kLimit)},
      {"a file of the limit, the CA at its end", "limit", ""},
  };
  // Each a file roots.pem in a directory of its own.
  const auto dir_of = [&](const Row& row) { return (tmp.path() / row.name).string(); };
  const auto file_of = [&](const Row& row) { return dir_of(row) + "/roots.pem"; };
  for (const auto& row : rows) std::filesystem::create_directory(dir_of(row));
  std::filesystem::create_symlink(terminal_path, file_of(rows[0]));
  std::filesystem::create_symlink("/dev/zero", file_of(rows[1]));
  std::ofstream(file_of(rows[2])).close();
  std::filesystem::resize_file(file_of(rows[2]), uint64_t(1) << 40);
  std::ofstream(file_of(rows[3])).close();
  std::filesystem::resize_file(file_of(rows[3]), kLimit + 1);
  std::filesystem::create_symlink("/proc/self/pagemap", file_of(rows[4]));
  {
    std::string text;
    text.reserve(kLimit);
    while (text.size() + 64 + pki.ca.cert_pem.size() <= kLimit) text += std::string(63, '#') + "\n";
    text += std::string(kLimit - text.size() - pki.ca.cert_pem.size() - 1, '#') + "\n";
    text += pki.ca.cert_pem;
    std::ofstream(file_of(rows[5]), std::ios::binary) << text;
  }

  // OpenSSL reads its own configuration before the devices are closed off.
  if (!insecure_client_config()) return "no OpenSSL\n";
  if (!forbid_opening_devices())
    std::fprintf(stderr, "no Landlock: a device opened goes unnoticed unless a terminal\n");

  const auto name = tls_server_name("localhost");
  const std::vector<std::vector<uint8_t>> chain{pki.leaf.der};
  const auto built = [&](const RootSources& sources) -> std::string {
    auto config = standard_client_config(sources);
    if (!config) return config.error().full();
    auto checked = check_server_chain(*config, chain, *name);
    return checked ? "ok" : checked.error().full();
  };
  const std::string env_note =
      " (when set, SSL_CERT_FILE and SSL_CERT_DIR replace the system trust store)";
  const auto expect = [&](const char* what, const std::string& got, const std::string& want) {
    if (got != want) out << what << ":\n  got  " << got << "\n  want " << want << "\n";
  };
  const std::string missing = (tmp.path() / "missing").string();
  for (const auto& row : rows) {
    const std::string file = file_of(row), dir = dir_of(row);
    auto read = platform::read_regular_file(file, platform::Links::Follow, kLimit);
    expect(fmt::format("{}, read", row.what).c_str(),
           read ? fmt::format("read {} bytes", read->size()) : read.error().full(),
           row.refusal.empty() ? fmt::format("read {} bytes", kLimit) : row.refusal);
    expect(fmt::format("{}, as SSL_CERT_FILE", row.what).c_str(),
           built({file, std::nullopt, missing, missing}),
           row.refusal.empty() ? "ok"
                               : "no root trust anchors were provided: cannot read SSL_CERT_FILE=" +
                                     file + ": " + row.refusal + env_note);
    expect(fmt::format("{}, in SSL_CERT_DIR", row.what).c_str(),
           built({std::nullopt, dir, missing, missing}),
           row.refusal.empty() ? "ok"
                               : "no root trust anchors were provided: cannot read " + file +
                                     " in SSL_CERT_DIR=" + dir + ": " + row.refusal +
                                     "; no certificate in SSL_CERT_DIR=" + dir + env_note);
  }
  if (const long tty = controlling_terminal(); tty != 0)
    out << "took " << terminal_path << " as its controlling terminal (device " << tty << ")\n";
  ::close(terminal);
  return out.str();
}

[[noreturn]] void exit_with_trust_file_mismatches() {
  const std::string mismatches = trust_file_mismatches();
  std::fputs(mismatches.c_str(), stderr);
  std::fflush(stderr);
  ::_exit(mismatches.empty() ? 0 : 1);
}

// What a trust file may be that is never read: a device, linked from a trust
// directory or named by SSL_CERT_FILE, is refused by its kind without being
// opened; a file over the limit, by its size or found so as it is read, is
// refused without more than the limit read; a file of the limit is read. The
// table runs in a child that leads a session of its own without a terminal,
// as a service does, and cannot open a device but a pseudo-terminal: a
// device opened shows as "Permission denied", the terminal opened as the
// child's controlling terminal.
TEST(TrustFiles, RefusedByKindAndSizeUnopenedAndUnread) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // The child starts afresh (exec), without the threads of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_trust_file_mismatches(), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace qel_core::tls
