/*
 * Tests how a parsed start configuration becomes a core configuration: the exact error for the
 * first bad entry, the normalised values, and where the device identifier comes from (machine id,
 * fallback file, or new random bytes). The ConversionTest fixture gives each test its own
 * temporary directory and host sources whose machine id always fails. Because of that, identifier
 * tests go through the fallback file unless a test replaces the source. convert wraps each snippet
 * into a complete configuration and runs into_core_config with the fixture's host sources. The
 * later tests check turn rule conflicts, the key signature digest, tunnel address rules, and the
 * per-server connect settings built from a finished core configuration.
 */
#include "qel_core/context/core_config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace qel_core::context {
namespace {

namespace fs = std::filesystem;

// A private directory for the device-id file; the machine id is never read.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name are in the directory name, so parallel runs and separate tests
    // never share a device-id file.
    dir_ = fs::temp_directory_path() /
           fmt::format("qel-core-config-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first removes anything an earlier interrupted run left behind, so a test never
    // starts with a device-id file it did not write.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The failing machine id pushes every identifier lookup onto the fallback file;
    // MachineIdWinsOverFile replaces this source to test the other branch.
    host_.device_id.machine_id = [] {
      return base::Result<std::string>(base::fail(base::ErrorKind::Other, "no machine id here"));
    };
    host_.device_id.fallback_file = dir_ / "device_id";
    // A fixed host name lets the tests see that device_name falls back to it when the
    // configuration gives none.
    host_.host_name = [] { return std::optional<std::string>("test-host"); };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Prepends network_code = "n" because a start configuration needs it; ServerSettingsTable reads
  // that "n" back. A parse failure is recorded as a test failure, and the returned error keeps the
  // caller's ASSERT from dereferencing an empty result.
  base::Result<CoreConfig> convert(const std::string& toml) {
    auto c = StartConfig::from_toml_str("network_code = \"n\"\n" + toml + "\n");
    EXPECT_TRUE(c) << c.error().full();
    if (!c) return base::fail(base::ErrorKind::Other, "unreadable test config");
    return into_core_config(std::move(*c), host_);
  }
  // Reads in binary mode so trailing spaces and line ends are compared exactly as stored.
  std::string file_content() {
    std::ifstream in(dir_ / "device_id", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Binary mode writes the bytes unchanged, including the non-UTF-8 pair one case stores.
  void write_file(const std::string& content) {
    std::ofstream(dir_ / "device_id", std::ios::binary) << content;
  }

  fs::path dir_;
  HostSources host_;
};

TEST_F(ConversionTest, ErrorsNameTheFirstBadEntry) {
  const std::pair<std::string, std::string> rows[] = {
      {"no_tun = true\nserver = [\"x://bad\"]",
       "configuration key 'no_tun' was removed; use device_mode = \"no|tun|tap\""},
      {"tunnel_addr = [\"0.0.0.0:1000\", \"[::]:1001\"]",
       "all tunnel_addr entries must use the same port"},
      {"tunnel_addr = [\"0.0.0.0:1000\", \"1.2.3.4:1000\"]",
       "tunnel_addr supports at most one address per IP family"},
      {"server = [\"ok:1\", \"udp://s:1\"]\npeer_address = [\"h\"]",
       "invalid server address 'udp://s:1': Unknown protocol in server address: udp://s:1"},
      {"peer_address = [\"h\", \"g\"]",
       "invalid peer address 'h': invalid peer address 'h': address has no port: h"},
      {"turn = [\"10.0.0.0/8\"]\npunch_model = [\"x\"]",
       "invalid turn rule '10.0.0.0/8': invalid turn rule '10.0.0.0/8', expected "
       "target_ip_or_cidr,turn_ip"},
      {"punch_model = [\"10.0.0.1,quic\"]\nport_mapping = [\"x\"]",
       "invalid punch_model rule '10.0.0.1,quic': invalid punch mode 'quic', expected one of: "
       "IPv4Tcp, IPv4Udp, IPv6Tcp, IPv6Udp"},
      {"port_mapping = [\"tcp://0.0.0.0:80\"]\ncert_mode = \"x\"",
       "invalid port_mapping 'tcp://0.0.0.0:80': missing virtual_target_ip"},
      {"cert_mode = \" nope \"",
       "invalid cert_mode ' nope ': Unknown certificate validation mode:  nope "},
      {"cert_mode = \"finger:abc\"",
       "invalid cert_mode 'finger:abc': Invalid hex in fingerprint: Odd number of digits"},
  };
  // The snippet is streamed into every failure message so a broken row can be found in the output.
  for (const auto& [toml, message] : rows) {
    auto r = convert(toml);
    ASSERT_FALSE(r) << toml;
    EXPECT_EQ(r.error().full(), message) << toml;
  }
  // A failed conversion before the identifier step writes nothing.
  EXPECT_FALSE(fs::exists(dir_ / "device_id"));
}

TEST_F(ConversionTest, Values) {
  auto r = convert(
      "server = [\"QUIC://S:1\", \"s2:2\"]\n"
      "peer_address = [\"udp://p:9\"]\n"
      "turn = [\"10.0.0.0/8,10.26.0.9\"]\n"
      "punch_model = [\"10.0.0.0/8,ipv4udp\"]\n"
      "port_mapping = [\"udp://0.0.0.0:53-10.26.0.3-dns:53\"]\n"
      "cert_mode = \"Finger:" +
      std::string(64, 'A') +
      "\"\n"
      "device_id = \"\"\n"
      "udp_stun = [\"stunhost\", \"10.0.0.1:3479\", \"::1\"]\n"
      "tcp_stun = [\"t\"]\n"
      "ip = \"10.26.0.5/16\"\n"
      "password = \"pw\"\n"
      "mtu = 1300\n"
      "config_name = \"dropped\"\n"
      "fec = true\n"
      "device_mode = \"no\"");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->server.size(), 2u);
  EXPECT_EQ(r->server[0].kind, context::ProtocolType::Quic);
  EXPECT_EQ(r->server[0].address, "S:1");
  EXPECT_EQ(r->server[1].kind, context::ProtocolType::TlsTcp);
  EXPECT_EQ(r->peer_address[0].protocol, PeerProtocol::Udp);
  EXPECT_EQ(r->turn[0].to_string(), "10.0.0.0/8,10.26.0.9");
  EXPECT_EQ(r->punch_model[0].to_string(), "10.0.0.0/8,IPv4Udp");
  EXPECT_EQ(r->port_mapping[0].protocol, 17);
  EXPECT_EQ(r->cert_mode.kind, CertMode::Kind::VerifyFingerprint);
  EXPECT_TRUE(r->cert_mode_configured);
  EXPECT_EQ(r->device_id, "");  // present and empty stays empty
  // An explicit device_id, even an empty one, skips the identifier lookup, so no fallback file is
  // created.
  EXPECT_FALSE(fs::exists(dir_ / "device_id"));
  EXPECT_EQ(r->device_name, "test-host");
  // STUN entries without a port get 3478 appended. The bare "::1" is kept exactly as written.
  EXPECT_EQ(r->udp_stun, (std::vector<std::string>{"stunhost:3478", "10.0.0.1:3479", "::1"}));
  EXPECT_EQ(r->tcp_stun, (std::vector<std::string>{"t:3478"}));
  EXPECT_EQ(r->ip->to_string(), "10.26.0.5/16");
  EXPECT_EQ(r->mtu, 1300);
  EXPECT_TRUE(r->fec);
  EXPECT_EQ(r->device_mode, DeviceMode::No);
  // No subscription credential was configured, so this stays empty.
  EXPECT_FALSE(r->subscription_auth);
}

// An absent cert_mode defaults to skip and compares equal to an explicit "skip"; only
// cert_mode_configured tells the two apart.
TEST_F(ConversionTest, AbsentCertModeSkipsAndIsRecorded) {
  auto r = convert("device_id = \"d\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cert_mode, CertMode::skip());
  EXPECT_FALSE(r->cert_mode_configured);
  auto explicit_skip = convert("device_id = \"d\"\ncert_mode = \"skip\"");
  EXPECT_TRUE(explicit_skip->cert_mode_configured);
}

// With no host name the default device_name is empty. An explicit device_name is kept verbatim,
// surrounding spaces included.
TEST_F(ConversionTest, HostNameMissingGivesEmptyName) {
  host_.host_name = [] { return std::optional<std::string>(); };
  auto r = convert("device_id = \"d\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device_name, "");
  auto named = convert("device_id = \"d\"\ndevice_name = \" x \"");
  EXPECT_EQ(named->device_name, " x ");
}

// With no device_id key and a failing machine id, the first conversion creates a version-4 UUID
// and stores it in the fallback file. The regex pins the "4" version digit and the 8/9/a/b variant
// digit. The second conversion reads the stored value back instead of generating a new one.
TEST_F(ConversionTest, DeviceIdFileCreatedOnceThenReused) {
  auto first = convert("");
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_TRUE(std::regex_match(
      first->device_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first->device_id;
  EXPECT_EQ(file_content(), first->device_id);  // 36 characters, no line end
  auto second = convert("");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->device_id, first->device_id);
}

// In order: a file with surrounding whitespace is used trimmed and left as is. An empty file, a
// whitespace-only file, and a file of invalid bytes each lead to a new 36-character identifier.
// blank differing from fresh shows a new one is generated each time rather than reused.
TEST_F(ConversionTest, DeviceIdFileContent) {
  write_file("  abc \n");
  EXPECT_EQ(convert("")->device_id, "abc");
  EXPECT_EQ(file_content(), "  abc \n");  // a usable file is left alone

  write_file("");
  auto fresh = convert("")->device_id;
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(file_content(), fresh);

  write_file(" \n\t ");
  auto blank = convert("")->device_id;
  EXPECT_EQ(blank.size(), 36u);
  EXPECT_NE(blank, fresh);

  write_file("\xff\xfe");
  EXPECT_EQ(convert("")->device_id.size(), 36u);
}

// A successful machine id is used trimmed of its whitespace, and the fallback file is never
// created.
TEST_F(ConversionTest, MachineIdWinsOverFile) {
  host_.device_id.machine_id = [] { return base::Result<std::string>(" 0123abcd \n"); };
  EXPECT_EQ(convert("")->device_id, "0123abcd");
  EXPECT_FALSE(fs::exists(dir_ / "device_id"));
}

// The fallback file points into a directory that does not exist, so the write fails with ENOENT.
// The conversion prefixes the message with "failed to get device_id: ", while get_device_id on its
// own returns the bare message.
TEST_F(ConversionTest, UnwritableDeviceIdFile) {
  host_.device_id.fallback_file = dir_ / "missing-dir" / "device_id";
  auto r = convert("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "failed to get device_id: Failed to write device_id file: No such file or directory "
            "(os error 2)");
  // The system's reason is kept as the error's code, not only in its text.
  auto direct = get_device_id(host_.device_id);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().is_os(ENOENT)) << direct.error().debug();
  EXPECT_EQ(direct.error().full(),
            "Failed to write device_id file: No such file or directory (os error 2)");
}

// The identifier's bytes come from the generator, else from the random
// device; with neither there is no identifier and no file.
TEST_F(ConversionTest, DeviceIdNeedsRandomBytes) {
  // The generator reports failure, so the bytes must come from the device file instead.
  auto failing = [](std::span<uint8_t>) { return false; };
  const auto empty_device = dir_ / "empty-device";
  // Creating and flushing an empty file gives a device that exists but yields no bytes.
  std::ofstream(empty_device).flush();
  struct Case {
    std::function<bool(std::span<uint8_t>)> generator;
    fs::path device;
    const char* expected;  // the identifier, "uuid" for any valid one, else the error
  };
  // The all-0xff and all-zero generators show the version and variant bits being forced over the
  // random bytes: 0xff gives "4fff" and "bfff", 0 gives "4000" and "8000". A failing or null
  // generator with /dev/urandom falls back to the device. A failing generator with an absent or
  // empty device gives the error, with the device path appended.
  const Case cases[] = {
      {[](std::span<uint8_t> out) {
         std::fill(out.begin(), out.end(), uint8_t(0xff));
         return true;
       },
       dir_ / "absent", "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {[](std::span<uint8_t> out) {
         std::fill(out.begin(), out.end(), uint8_t(0));
         return true;
       },
       dir_ / "absent", "00000000-0000-4000-8000-000000000000"},
      {failing, "/dev/urandom", "uuid"},
      {nullptr, "/dev/urandom", "uuid"},
      {failing, dir_ / "absent", "no random bytes for a device id from "},
      {failing, empty_device, "no random bytes for a device id from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.string() + " " + c.expected);
    // Removing the file before each case makes every case generate an identifier instead of
    // reading the one the previous case stored.
    fs::remove(dir_ / "device_id");
    host_.device_id.random = RandomSource{c.generator, c.device};
    auto r = convert("");
    const std::string expected = c.expected;
    if (expected == "uuid") {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_TRUE(std::regex_match(
          r->device_id,
          std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
          << r->device_id;
      EXPECT_EQ(file_content(), r->device_id);
    } else if (expected.starts_with("no random")) {
      ASSERT_FALSE(r);
      // The expected text is the wrapper prefix, the table's message, and then the device path
      // that failed.
      EXPECT_EQ(r.error().full(), "failed to get device_id: " + expected + c.device.string());
      EXPECT_FALSE(fs::exists(dir_ / "device_id"));
    } else {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(r->device_id, expected);
      EXPECT_EQ(file_content(), expected);
    }
  }
}

TEST(TurnRuleConflicts, Table) {
  auto rules = [](std::initializer_list<const char*> texts) {
    std::vector<TurnRule> out;
    // The parse result is dereferenced unchecked, so every text passed here must be a valid rule.
    for (auto t : texts) out.push_back(*TurnRule::from_str(t));
    return out;
  };
  EXPECT_EQ(check_turn_rule_conflicts(rules({"10.0.0.0/8,10.26.0.2", "10.0.0.0/8,10.26.0.3"}))
                .error()
                .full(),
            "conflicting turn rules for 10.0.0.0/8: 10.26.0.2 and 10.26.0.3");
  EXPECT_TRUE(check_turn_rule_conflicts(rules({"10.0.0.0/8,10.26.0.2", "10.0.0.0/8,10.26.0.2"})));
  EXPECT_TRUE(check_turn_rule_conflicts(rules({"10.0.0.1/8,10.26.0.2", "10.0.0.0/8,10.26.0.3"})));
  EXPECT_EQ(check_turn_rule_conflicts(rules({"1.0.0.0/8,10.26.0.1", "2.0.0.0/8,10.26.0.2",
                                             "2.0.0.0/8,10.26.0.3", "1.0.0.0/8,10.26.0.4"}))
                .error()
                .full(),
            "conflicting turn rules for 1.0.0.0/8: 10.26.0.1 and 10.26.0.4");
}

// The signature is the first 16 bytes of SHA-256("qel2.sign" + password +
// "pw.sign") in lower-case hex. The expected values were computed outside
// this code base with
//   python3 -c "import hashlib; print(hashlib.sha256(b'qel2.sign' + P +
//   b'pw.sign').hexdigest()[:32])"
// for P = b'', b'secret' and '密码 with space'.encode().
TEST(KeySign, MatchesAnIndependentDigest) {
  // A default config has no password, and key_sign then returns nothing. Once a password is set,
  // even an empty one, a signature is produced, as the first case shows.
  CoreConfig c;
  EXPECT_FALSE(c.key_sign());
  const std::pair<const char*, const char*> cases[] = {
      {"", "b772d911b79a52375cf466fbbd3674c0"},
      {"secret", "4615c009992747ca0eb3d936e09f3d6c"},
      {"密码 with space", "86da4bce25b74278fd8a53ab57933ea5"},
  };
  // The same config is reused, and each assignment replaces the password, so the cases cannot
  // affect each other.
  for (const auto& [password, expected] : cases) {
    SCOPED_TRACE(password);
    c.password = password;
    EXPECT_EQ(c.key_sign(), expected);
  }
}

// The rules are checked case by case: differing ports, two addresses of one family, then
// tunnel_addr alongside tunnel_port. Clearing tunnel_addr passes even though tunnel_port is still
// 5.
TEST(CoreValidateTunnelAddr, Rules) {
  CoreConfig c;
  c.tunnel_addr = {*base::parse_socket_addr("0.0.0.0:1000"), *base::parse_socket_addr("[::]:1001")};
  EXPECT_EQ(c.validate_tunnel_addr().error().full(),
            "all tunnel_addr entries must use the same port");
  c.tunnel_addr = {*base::parse_socket_addr("0.0.0.0:1000"),
                   *base::parse_socket_addr("1.2.3.4:1000")};
  EXPECT_EQ(c.validate_tunnel_addr().error().full(),
            "tunnel_addr supports at most one address per IP family");
  c.tunnel_addr = {*base::parse_socket_addr("0.0.0.0:1000")};
  c.tunnel_port = 5;
  EXPECT_EQ(c.validate_tunnel_addr().error().full(),
            "tunnel_addr and tunnel_port cannot be configured together");
  c.tunnel_addr.clear();
  EXPECT_TRUE(c.validate_tunnel_addr());
}

TEST_F(ConversionTest, ServerSettingsTable) {
  auto with_ip = convert(
      "server = [\"a:1\", \"wss://b:2\"]\nip = \"10.26.0.2\"\npassword = \"p\"\ndevice_id = "
      "\"dev\"\n"
      "allow_ikev2 = true\ncert_mode = \"standard\"");
  ASSERT_TRUE(with_ip);
  auto s = build_connect_config(*with_ip, 1, 7);
  EXPECT_EQ(s.server.to_string(), "wss://b:2");
  EXPECT_EQ(s.network_code, "n");
  EXPECT_EQ(s.device_id, "dev");
  EXPECT_EQ(s.key_sign, with_ip->key_sign());
  EXPECT_TRUE(s.key_sign);
  EXPECT_EQ(s.default_interface, 7u);
  EXPECT_FALSE(s.no_virtual_ip);
  EXPECT_TRUE(s.allow_ikev2);
  EXPECT_FALSE(s.allow_wireguard);
  EXPECT_EQ(s.cert_mode, CertMode::standard());
  EXPECT_TRUE(s.cert_mode_configured);

  // Without ip and password, every server index gives no_virtual_ip, no key signature, and the
  // default skip mode marked as not configured.
  auto no_ip = convert("server = [\"a:1\", \"b:2\"]\ndevice_id = \"dev\"");
  ASSERT_TRUE(no_ip);
  for (size_t i = 0; i < 2; ++i) {
    auto t = build_connect_config(*no_ip, i, std::nullopt);
    EXPECT_TRUE(t.no_virtual_ip);
    EXPECT_FALSE(t.key_sign);
    EXPECT_FALSE(t.cert_mode_configured);
    EXPECT_EQ(t.cert_mode, CertMode::skip());
  }
}

// applied_revision is a shared pointer to an atomic, so a store through the original credential
// after the settings were built is seen through the settings' copy.
TEST(ServerSettings, SubscriptionRevisionIsShared) {
  CoreConfig c;
  c.server.push_back(*context::parse_server_address("s:1"));
  SubscriptionCredential cred;
  cred.applied_revision = std::make_shared<std::atomic<uint64_t>>(3);
  c.subscription_auth = cred;
  auto s = build_connect_config(c, 0, std::nullopt);
  cred.applied_revision->store(9);
  EXPECT_EQ(s.subscription_auth->applied_revision->load(), 9u);
}

}  // namespace
}  // namespace qel_core::context
