// The dynamic peer source: peer lists over HTTP and DNS TXT from a list
// server and a DNS responder on loopback.
#include "qel_core/tunnel_core/p2p/transport/dynamic_source.h"

#include <memory>

#include <gtest/gtest.h>

#include "qel_core/context/server_address.h"
#include "support/dns_responder.h"
#include "support/io_runner.h"
#include "support/list_server.h"
#include "support/log_capture.h"
#include "support/test_certs.h"

namespace qel_core::tunnel_core::p2p::transport {
namespace {

using context::PeerAddress;
using test_support::http_reply;
using test_support::HttpRequestHead;
using test_support::ListServer;

class DynamicPeerSource : public ::testing::Test {
 protected:
  DynamicPeerSource() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.push_back(std::make_unique<test_support::ScopedEnv>(name, nullptr));
  }
  base::Result<std::vector<PeerAddress>> resolve(const std::string& source,
                                                 ListSourceOptions options = {}) {
    ListPeerSource list(std::move(options));
    const PeerAddress dynamic = PeerAddress::dynamic(source);  // outlives the call
    return runner.run([&] { return list.resolve(dynamic); });
  }
  static std::vector<std::string> texts(const std::vector<PeerAddress>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.to_string());
    return out;
  }

  std::vector<std::unique_ptr<test_support::ScopedEnv>> env_;
  test_support::IoRunner runner;
};

TEST_F(DynamicPeerSource, HttpListEntries) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> entries;  // empty: fails
    size_t warnings;
  } cases[] = {
      {"trimmed lines",
       "\n  tcp://10.0.0.2:900 \r\n\nudp://10.0.0.3:900",
       {"tcp://10.0.0.2:900", "udp://10.0.0.3:900"},
       0},
      {"nested and invalid skipped",
       "dynamic://other.example\n10.0.0.4:1\nnot an address\n",
       {"10.0.0.4:1"},
       2},
      {"only unusable", "dynamic://other.example\nnope\n", {}, 2},
      {"empty", "", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture logs;
    ListServer server(ListServer::Mode::Http,
                      [&](const HttpRequestHead&) { return http_reply(200, c.body); });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/peers";
    auto r = resolve("HTTP://u:secret@" + url.substr(7));
    EXPECT_EQ(logs.matching("qel_core::context::config").size(), c.warnings);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("secret"), std::string::npos);
    if (c.entries.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().full(),
                "no valid peer addresses resolved for dynamic://HTTP://127.0.0.1:" +
                    std::to_string(server.port()) + "/peers");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(texts(*r), c.entries);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), "Basic dTpzZWNyZXQ=");
  }
}

TEST_F(DynamicPeerSource, FetchErrorsShowNoCredentials) {
  ListServer server(ListServer::Mode::Http,
                    [](const HttpRequestHead&) { return http_reply(403, ""); });
  const std::string url = "https://u:secret@127.0.0.1:" + std::to_string(server.port()) + "/p";
  auto r = resolve(url);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full().find("secret"), std::string::npos) << r.error().full();
  EXPECT_EQ(context::server_display(PeerAddress::dynamic(url).to_string()),
            "dynamic://https://127.0.0.1:" + std::to_string(server.port()) + "/p");
}

TEST_F(DynamicPeerSource, TxtRecordsAndTheCap) {
  test_support::DnsResponder dns(
      test_support::txt_answerer({{"tcp://10.0.0.2:900\nudp://10.0.0.3:900"}, {"10.0.0.5:7"}}));
  ListSourceOptions options;
  options.dns.resolvers = {dns.address()};
  auto r = resolve("peers.example", options);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(texts(*r),
            (std::vector<std::string>{"tcp://10.0.0.2:900", "udp://10.0.0.3:900", "10.0.0.5:7"}));

  std::string many;
  for (int i = 0; i < 100; ++i) many += "10.0.1." + std::to_string(i) + ":1\n";
  ListServer server(ListServer::Mode::Http,
                    [&](const HttpRequestHead&) { return http_reply(200, many); });
  test_support::LogCapture logs;
  auto capped = resolve("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(capped.has_value()) << capped.error().full();
  EXPECT_EQ(capped->size(), utils::kMaxListEntries);
  EXPECT_EQ(capped->back().to_string(), "10.0.1.63:1");
  EXPECT_EQ(logs.matching("lists 100 entries; the first 64 are used").size(), 1u);
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p::transport
