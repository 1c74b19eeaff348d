// Connect targets: their debug form, list entries and resolution.
#include "qel_core/tunnel_core/server/transport/config.h"
#include "qel_core/utils/host_lookup.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "support/io_runner.h"
#include "support/log_capture.h"

namespace qel_core::tunnel_core::server::transport {
namespace {

using context::CertMode;

TEST(ConnectConfig, DebugForm) {
  ConnectConfig c;
  c.protocol_type = context::ProtocolType::Wss;
  c.server_addr = *base::parse_socket_addr("10.0.0.1:443");
  c.server_domain = "relay.example";
  c.cert_mode = CertMode::standard();
  EXPECT_EQ(debug_string(c),
            "ConnectConfig { protocol_type: Wss, server_addr: 10.0.0.1:443, server_domain: "
            "\"relay.example\", cert_mode: Standard, default_interface: None }");
  std::array<uint8_t, 32> fp{};
  fp[0] = 1;
  fp[31] = 255;
  c.cert_mode = CertMode::finger(fp);
  c.default_interface = LocalInterface{7};
  c.server_addr = *base::parse_socket_addr("[2001:db8::1]:8443");
  c.protocol_type = context::ProtocolType::TlsTcp;
  EXPECT_EQ(fmt::format("{}", c),
            "ConnectConfig { protocol_type: TlsTcp, server_addr: [2001:db8::1]:8443, "
            "server_domain: \"relay.example\", cert_mode: VerifyFingerprint([1, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255]), "
            "default_interface: Some(LocalInterface { index: 7 }) }");
  c.cert_mode = CertMode::skip();
  EXPECT_NE(debug_string(c).find("cert_mode: InsecureSkipVerification"), std::string::npos);
}

TEST(DynamicEntries, SchemeTable) {
  const std::vector<std::string> texts = {
      "wss://A.example:443", "b.example:443",       "udp://c.example:1",
      "quic://d:2",          "Tcp://A.Example:443", "ws://e.example:80",
      "dynamic://f.example", "WSS://G:1",           "",
  };
  const std::vector<DynamicEntry> expected = {
      {context::ProtocolType::Wss, "a.example:443"},
      {context::ProtocolType::TlsTcp, "b.example:443"},
      {context::ProtocolType::Quic, "c.example:1"},
      {context::ProtocolType::Quic, "d:2"},
      {context::ProtocolType::TlsTcp, "a.example:443"},
      {context::ProtocolType::TlsTcp, "e.example:80"},
      {context::ProtocolType::TlsTcp, "dynamic://f.example"},  // not followed
      {context::ProtocolType::Wss, "g:1"},
      {context::ProtocolType::TlsTcp, ""},
  };
  EXPECT_EQ(parse_dynamic_entries(texts), expected);
}

TEST(ShuffleAddresses, PermutesAndReachesEveryOrder) {
  std::vector<std::string> empty;
  shuffle_addresses(empty);
  EXPECT_TRUE(empty.empty());
  std::vector<std::string> one = {"a"};
  shuffle_addresses(one);
  EXPECT_EQ(one, std::vector<std::string>{"a"});
  std::set<std::vector<std::string>> seen;
  for (int i = 0; i < 2000 && seen.size() < 6; ++i) {
    std::vector<std::string> v = {"a", "b", "c"};
    shuffle_addresses(v);
    auto sorted = v;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<std::string>{"a", "b", "c"}));
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 6u);
}

class Resolve : public ::testing::Test {
 protected:
  base::Result<std::vector<ConnectConfig>> resolve(context::ServerAddress server,
                                                   CertMode mode = CertMode::skip(),
                                                   std::optional<LocalInterface> iface = {}) {
    return runner.run([&]() { return resolve_server_addresses(server, mode, iface); });
  }
  test_support::IoRunner runner;
};

TEST_F(Resolve, AddressLiteralsNeedNoLookup) {
  struct Case {
    context::ServerAddress server;
    std::string addr;
    std::string domain;
  };
  const Case cases[] = {
      {{"203.0.113.7:4433", context::ProtocolType::TlsTcp}, "203.0.113.7:4433", "203.0.113.7"},
      {{"[2001:db8::1]:443", context::ProtocolType::Wss}, "[2001:db8::1]:443", "2001:db8::1"},
      {{"::ffff:192.0.2.1:80", context::ProtocolType::Quic},
       "[::ffff:192.0.2.1]:80",
       "::ffff:192.0.2.1"},
  };
  std::array<uint8_t, 32> fp{};
  fp[3] = 9;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.address);
    auto r = resolve(c.server, CertMode::finger(fp), LocalInterface{3});
    ASSERT_TRUE(r.has_value()) << r.error().full();
    ASSERT_EQ(r->size(), 1u);
    const auto& t = (*r)[0];
    EXPECT_EQ(t.protocol_type, c.server.kind);
    EXPECT_EQ(base::to_string(t.server_addr), c.addr);
    EXPECT_EQ(t.server_domain, c.domain);
    EXPECT_EQ(t.cert_mode, CertMode::finger(fp));
    EXPECT_EQ(t.default_interface, LocalInterface{3});
  }
}

TEST_F(Resolve, HostNameGivesOneTargetPerAddress) {
  // localhost comes from the hosts file: no query leaves the machine.
  auto ips = runner.run([] { return utils::resolve_host_addresses("localhost"); });
  ASSERT_TRUE(ips.has_value()) << ips.error().full();
  ASSERT_FALSE(ips->empty());
  auto r = resolve({"localhost:9443", context::ProtocolType::TlsTcp});
  ASSERT_TRUE(r.has_value()) << r.error().full();
  ASSERT_EQ(r->size(), ips->size());
  for (size_t i = 0; i < r->size(); ++i) {
    const auto& t = (*r)[i];
    EXPECT_EQ(t.server_domain, "localhost");
    EXPECT_EQ(t.server_addr.port(), 9443);
    EXPECT_EQ(t.server_addr.address(), (*ips)[i]);  // the resolver's order
  }
}

TEST_F(Resolve, EntryThatDoesNotSplitIsWarnedAndNothingResolves) {
  test_support::LogCapture logs;
  const std::string texts[] = {"a.example", "[2001:db8::1]", ":80", "a.example:65536", ""};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto r = resolve({text, context::ProtocolType::TlsTcp});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full(), "no server address resolved for " + text);
  }
  const auto warnings = logs.matching("invalid server address");
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0],
            "warning qel_core::tunnel_core::server::transport::config invalid server address "
            "\"a.example\": address has no port: a.example");
}

// Each instance has its own episodes: a second instance that fails to look
// up the same name says so too, and neither repeats itself.
TEST_F(Resolve, FailedLookupIsLoggedOncePerInstance) {
  test_support::LogCapture logs;
  // Too long a name: refused by the resolver before any query is sent.
  const context::ServerAddress server{std::string(300, 'a') + ":443",
                                      context::ProtocolType::TlsTcp};
  const auto mode = CertMode::skip();
  base::log::FailureEpisodes first, second;
  for (auto* episodes : {&first, &first, &second, &second, &first}) {
    auto r = runner.run([&]() { return resolve_server_addresses(server, mode, {}, episodes); });
    ASSERT_FALSE(r.has_value());
  }
  EXPECT_EQ(logs.matching("DNS query failed for").size(), 2u);
}

TEST(ResolveHostAddresses, LiteralsAreTheirOwnAnswer) {
  test_support::IoRunner runner;
  for (std::string host : {"198.51.100.9", "2001:db8::5", "::1"}) {
    auto r = runner.run([&] { return utils::resolve_host_addresses(host); });
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], boost::asio::ip::make_address(host));
  }
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::transport
