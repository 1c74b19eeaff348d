#pragma once
// Certificates made with OpenSSL at run time: self-signed server
// certificates, a test CA with a leaf it signed, and their SHA-256 DER
// fingerprints. Nothing is read from or written to the system's trust store.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
  std::vector<uint8_t> der;
  std::array<uint8_t, 32> fingerprint{};  // SHA-256 of `der`
};

struct CertOptions {
  std::string common_name = "qel test server";
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1", "::1"};
  // Validity relative to now.
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{86400};
};

// An EC P-256 certificate signed by its own key.
TestCert make_self_signed(const CertOptions& options = {});

// A CA certificate and a server certificate it signed.
struct TestPki {
  TestCert ca;
  TestCert leaf;
};
TestPki make_test_pki(const CertOptions& leaf_options = {});

// A file that lives as long as the object (removed in the destructor).
class TempFile {
 public:
  explicit TempFile(const std::string& contents);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the object's life and restores the old
// value (or its absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // null value: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

}  // namespace test_support
