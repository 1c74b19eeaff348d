// Dynamic server addresses: a list fetched over HTTP or from DNS TXT records
// (a list server and a DNS responder on loopback) becomes connect targets.
#include <algorithm>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "qel_core/tunnel_core/server/transport/config.h"
#include "qel_core/utils/dns_query.h"
#include "qel_core/utils/http_get.h"
#include "support/dns_responder.h"
#include "support/io_runner.h"
#include "support/list_server.h"
#include "support/log_capture.h"
#include "support/test_certs.h"

namespace qel_core::tunnel_core::server::transport {
namespace {

using context::CertMode;
using context::ProtocolType;
using test_support::http_reply;
using test_support::HttpRequestHead;
using test_support::ListServer;

class ResolveDynamic : public ::testing::Test {
 protected:
  // Clears every proxy variable for the fixture's lifetime, so HTTP fetches go straight to the
  // loopback list server. The `ScopedEnv` objects restore the values when the fixture is
  // destroyed.
  ResolveDynamic() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.push_back(std::make_unique<test_support::ScopedEnv>(name, nullptr));
  }
  // Resets the built-in DNS resolvers, so a test that pointed them at its local responder does not
  // affect the next test.
  ~ResolveDynamic() override { utils::set_builtin_dns_resolvers({}); }
  // Resolves a `Dynamic` address under standard mode on the runner. The returned targets inherit
  // that mode.
  base::Result<std::vector<ConnectConfig>> resolve(const std::string& address) {
    const context::ServerAddress server{address, ProtocolType::Dynamic};
    const CertMode mode = CertMode::standard();  // outlives the call
    return runner.run([&] { return resolve_server_addresses(server, mode, LocalInterface{0}); });
  }
  // Renders each target as protocol, address and domain, so a whole list compares in one
  // expectation.
  static std::vector<std::string> shown(const std::vector<ConnectConfig>& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets)
      out.push_back(std::string(variant_name(t.protocol_type)) + " " +
                    base::to_string(t.server_addr) + " " + t.server_domain);
    return out;
  }

  std::vector<std::unique_ptr<test_support::ScopedEnv>> env_;
  test_support::IoRunner runner;
};

TEST_F(ResolveDynamic, HttpListKeepsItsOrderAndKinds) {
  // The body mixes CRLF endings, padding and a blank line. Entries without a scheme become
  // `TlsTcp`, "udp" becomes `Quic`, and the mixed-case "Ws" entry also resolves to `TlsTcp`. Each
  // domain is the host text.
  ListServer server(ListServer::Mode::Http, [](const HttpRequestHead&) {
    return http_reply(200,
                      "wss://127.0.0.1:1\r\n  127.0.0.2:2 \n\nudp://[::1]:3\nWs://127.0.0.3:4\n");
  });
  // The scheme in capitals is still a URL, fetched as written.
  auto r = resolve("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/Servers");
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(shown(*r),
            (std::vector<std::string>{"Wss 127.0.0.1:1 127.0.0.1", "TlsTcp 127.0.0.2:2 127.0.0.2",
                                      "Quic [::1]:3 ::1", "TlsTcp 127.0.0.3:4 127.0.0.3"}));
  // One request is made, and the path keeps its capitals.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/Servers");
  EXPECT_EQ((*r)[0].cert_mode, CertMode::standard());
}

TEST_F(ResolveDynamic, EmptyBadAndFailingLists) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // "{url}": the list URL without credentials
    size_t warnings;
  } cases[] = {
      {"blank lines", "\n \t\n\r\n", 200, "no server address resolved for {url}", 0},
      {"204", "", 204, "no server address resolved for {url}", 0},
      // None of these reaches a name lookup (which could leave the machine).
      {"every entry bad", "a.example\n#x\nb.example:99999\n[::1\n", 200,
       "no server address resolved for {url}", 4},
      {"not found", "", 404, "request {url} failed: HTTP status client error (404 Test)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    ListServer server(ListServer::Mode::Http,
                      [&](const HttpRequestHead&) { return http_reply(c.status, c.body); });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/s";
    auto r = resolve("http://user:secret@" + url.substr(7));
    ASSERT_FALSE(r.has_value());
    std::string expected = c.error;
    // "{url}" is 5 characters long; it is replaced by the credential-free URL.
    expected.replace(expected.find("{url}"), 5, url);
    EXPECT_EQ(r.error().full(), expected);
    // Warnings are counted as lines from the config module. The all-bad case gives one per entry:
    // 4.
    const auto warned = logs.matching("qel_core::tunnel_core::server::transport::config");
    EXPECT_EQ(warned.size(), c.warnings);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("secret"), std::string::npos);
  }
}

TEST_F(ResolveDynamic, TxtListIsShuffledAndCapped) {
  std::vector<std::string> entries;
  for (int i = 1; i <= 3; ++i)
    entries.push_back("tcp://127.0.0." + std::to_string(i) + ":44" + std::to_string(i));
  test_support::DnsResponder dns(test_support::txt_answerer({entries}));
  utils::set_builtin_dns_resolvers({dns.address()});
  std::set<std::vector<std::string>> orders;
  // Resolves up to 200 times until two different orders appear. Each result, once sorted, must
  // still be the same three targets.
  for (int i = 0; i < 200 && orders.size() < 2; ++i) {
    auto r = resolve("servers.example");
    ASSERT_TRUE(r.has_value()) << r.error().full();
    auto s = shown(*r);
    orders.insert(s);
    std::sort(s.begin(), s.end());
    EXPECT_EQ(s, (std::vector<std::string>{"TlsTcp 127.0.0.1:441 127.0.0.1",
                                           "TlsTcp 127.0.0.2:442 127.0.0.2",
                                           "TlsTcp 127.0.0.3:443 127.0.0.3"}));
  }
  EXPECT_EQ(orders.size(), 2u);  // more than one order shows up

  std::vector<std::string> many;
  // 100 entries go over the cap. Only `kMaxListEntries` targets come back, and one log line
  // reports the trimming.
  for (int i = 0; i < 100; ++i) many.push_back("127.0.1." + std::to_string(i) + ":1");
  dns.set_answerer(test_support::txt_answerer({many}));
  test_support::LogCapture logs;
  auto r = resolve("servers.example");
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->size(), utils::kMaxListEntries);
  EXPECT_EQ(logs.matching("holds 100 entries; the first 64 are used").size(), 1u);
}

TEST_F(ResolveDynamic, TxtFailureIsTheQueryError) {
  // The responder answers every query with these flags and no records. Both configured resolvers
  // are that one responder, so the error names its address and the queried domain.
  test_support::DnsResponder dns([](std::span<const uint8_t> q) {
    return std::vector<test_support::DnsBytes>{test_support::dns_reply(q, 0x8183, {})};
  });
  utils::set_builtin_dns_resolvers({dns.address(), dns.address()});
  auto r = resolve("servers.example");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "response_code NameError DNS " + base::to_string(dns.address()) +
                                  " domain \"servers.example\"");
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::transport
