// The three certificate modes, through real TLS handshakes on loopback.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qel-core/tunnel_core/server/transport_test_util.h"
#include "qel_core/tls/client_config.h"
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
  test_support::ScopedEnv file("SSL_CERT_FILE", ca_file.path().c_str());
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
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
            "no root trust anchors were provided: no certificate in "
            "SSL_CERT_FILE=/nonexistent/ca.pem (when set, SSL_CERT_FILE and SSL_CERT_DIR replace "
            "the system trust store)");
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
// names, is named in the error, with the package that fills the system's.
TEST_F(StandardMode, AnEmptyTrustStoreIsNamedInTheError) {
  support::TempDir tmp("qel-roots");
  const auto at = [&](const char* name) { return (tmp.path() / name).string(); };
  std::filesystem::create_directory(at("empty"));
  std::filesystem::create_directory(at("junk"));
  std::ofstream(at("junk/readme.txt")) << "not a certificate\n";
  std::ofstream(at("ca.pem")) << pki.ca.cert_pem;
  // Debian's OpenSSL paths are links into /etc/ssl/certs.
  std::filesystem::create_symlink(at("gone/ca-certificates.crt"), at("cert.pem"));
  std::filesystem::create_directory_symlink(at("empty"), at("certs"));
  const std::string env_note =
      " (when set, SSL_CERT_FILE and SSL_CERT_DIR replace the system trust store)";
  const std::string package_note = "; the Debian package ca-certificates provides it";
  struct Case {
    const char* name;
    RootSources sources;
    std::string expect;  // "ok" or the whole error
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
       "no root trust anchors were provided: no certificate in SSL_CERT_FILE=" + at("missing.pem") +
           env_note},
      {"SSL_CERT_DIR names empty directories",
       {std::nullopt, at("empty") + ":" + at("junk"), at("ca.pem"), at("empty")},
       "no root trust anchors were provided: no certificate in SSL_CERT_DIR=" + at("empty") + ":" +
           at("junk") + env_note},
      {"both variables, neither with a certificate",
       {at("junk/readme.txt"), at("empty"), at("ca.pem"), at("empty")},
       "no root trust anchors were provided: no certificate in SSL_CERT_FILE=" +
           at("junk/readme.txt") + " or SSL_CERT_DIR=" + at("empty") + env_note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = standard_client_config(c.sources);
    EXPECT_EQ(config ? std::string("ok") : config.error().full(), c.expect);
  }
}

}  // namespace
}  // namespace qel_core::tls
