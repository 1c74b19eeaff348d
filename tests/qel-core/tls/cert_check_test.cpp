// The three certificate modes, through real TLS handshakes on loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qel-core/tunnel_core/server/transport_test_util.h"
#include "qel_core/tls/verifier.h"
#include "support/log_capture.h"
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
            "no root trust anchors were provided");
  EXPECT_EQ(listener.accepted(), 0u);
  // A file that holds no certificate counts as no anchor either.
  test_support::TempFile empty("not a certificate\n");
  test_support::ScopedEnv file2("SSL_CERT_FILE", empty.path().c_str());
  EXPECT_EQ(error_of(client.connect(
                loopback(ProtocolType::TlsTcp, listener.port(), context::CertMode::standard()))),
            "no root trust anchors were provided");
}

}  // namespace
}  // namespace qel_core::tls
