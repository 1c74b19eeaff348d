/*
 * Tests render_effective_config, which writes a core configuration as TOML text under a fixed
 * header line. It also tests effective_toml_string, which picks the TOML string form used for each
 * text value. Keys come out in byte order of their names, and unset values such as an empty
 * device_name are left out. An option masks the password, and a subscription credential adds a
 * revision comment line right after the header.
 */
#include "qel_core/context/effective_config.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace qel_core::context {
namespace {

// Every rendering begins with this line, and the tests compare whole outputs, so changing it
// changes every expectation here.
constexpr const char* kHeader = "# 当前生效配置（本地配置与服务端下发合并后的结果）\n";

// Sets only the two fields that every test in this file expects to find in the output.
CoreConfig minimal() {
  CoreConfig c;
  c.network_code = "home";
  c.device_id = "dev-1";
  return c;
}

TEST(EffectiveConfig, MinimalConfigurationIsTheHeaderAndItsKeysInByteOrder) {
  auto c = minimal();
  c.device_name = "laptop";
  EXPECT_EQ(render_effective_config(c), std::string(kHeader) +
                                            "device_id = \"dev-1\"\n"
                                            "device_name = \"laptop\"\n"
                                            "network_code = \"home\"\n");
  c.device_name.clear();
  EXPECT_EQ(render_effective_config(c),
            std::string(kHeader) + "device_id = \"dev-1\"\nnetwork_code = \"home\"\n");
}

TEST(EffectiveConfig, EveryKeyWrittenInItsForm) {
  auto c = minimal();
  c.server = {{"nas:29872", context::ProtocolType::TlsTcp},
              {"1.2.3.4:29872", context::ProtocolType::Quic}};
  c.ip = VirtualIp{base::Ipv4(10, 26, 0, 5), 24};
  // TurnRule takes the turn IP first and the target second, while the written form is target, then
  // turn IP.
  c.turn = {TurnRule{base::Ipv4(10, 26, 0, 2), base::Ipv4Net(base::Ipv4(10, 0, 0, 5), 32)},
            TurnRule{base::Ipv4(10, 26, 0, 2), base::Ipv4Net(base::Ipv4(10, 0, 0, 0), 8)}};
  c.cert_mode.kind = CertMode::Kind::VerifyFingerprint;
  c.cert_mode.fingerprint.fill(0xAB);
  c.password = "secret";
  c.device_mode = DeviceMode::No;
  c.mtu = 1400;
  c.tunnel_port = 4000;
  c.tunnel_addr = {base::SocketAddr(boost::asio::ip::make_address("::1"), 4000),
                   base::SocketAddr(boost::asio::ip::make_address("10.0.0.1"), 4000)};
  c.output = {base::Ipv4Net(base::Ipv4(192, 168, 1, 0), 24)};
  c.udp_stun = {"stun.example:3478"};
  c.rtx = true;
  c.allow_ikev2 = true;
  c.no_nat = true;
  c.event_script = "/bin/true";
  // Builds 64 characters of "abab...", the lower-case hex of 32 bytes each filled with 0xAB.
  std::string fp(64, 'x');
  for (std::size_t i = 0; i < 64; i += 2) fp.replace(i, 2, "ab");
  EXPECT_EQ(render_effective_config(c),
            std::string(kHeader) + "allow_ikev2 = true\n" + "cert_mode = \"finger:" + fp + "\"\n" +
                "device_id = \"dev-1\"\n"
                "device_mode = \"no\"\n"
                "event_script = \"/bin/true\"\n"
                "ip = \"10.26.0.5/24\"\n"
                "mtu = 1400\n"
                "network_code = \"home\"\n"
                "no_nat = true\n"
                "output = [\"192.168.1.0/24\"]\n"
                "password = \"secret\"\n"
                "rtx = true\n"
                "server = [\"tcp://nas:29872\", \"quic://1.2.3.4:29872\"]\n"
                "tunnel_addr = [\"[::1]:4000\", \"10.0.0.1:4000\"]\n"
                "tunnel_port = 4000\n"
                "turn = [\"10.0.0.5,10.26.0.2\", \"10.0.0.0/8,10.26.0.2\"]\n"
                "udp_stun = [\"stun.example:3478\"]\n");
}

// With mask_password the value becomes "***". The revision 42, read from the shared atomic,
// appears as a comment line directly after the header.
TEST(EffectiveConfig, PasswordMaskedForTheApiAndRevisionInTheHeader) {
  auto c = minimal();
  c.password = "secret";
  c.subscription_auth = SubscriptionCredential{};
  c.subscription_auth->applied_revision = std::make_shared<std::atomic<uint64_t>>(42);
  EXPECT_EQ(render_effective_config(c, {.mask_password = true}),
            std::string(kHeader) +
                "# 服务端管理: 已应用 revision 42\n"
                "device_id = \"dev-1\"\n"
                "network_code = \"home\"\n"
                "password = \"***\"\n");
}

TEST(EffectiveConfig, TextFormsByContent) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain", "\"plain\""},
      {"it's", "\"it's\""},
      {"C:\\dir", "'C:\\dir'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"bell\x07", "\"bell\\u0007\""},
      {"a\x01\nb", "\"\"\"\na\\u0001\nb\"\"\""},
      {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
      {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
      {"a\\b\nc", "'''\na\\b\nc'''"},
      {"it's a\\b", "'''it's a\\b'''"},
      {"'''\\", "\"'''\\\\\""},
      {"'''\\\nx", "\"\"\"\n'''\\\\\nx\"\"\""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(effective_toml_string(in), want) << in;
}

}  // namespace
}  // namespace qel_core::context
