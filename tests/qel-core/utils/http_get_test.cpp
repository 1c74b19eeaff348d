// Published lists over HTTP(S): the line reader, the URL, redirect and proxy
// rules, and whole fetches against a list server on loopback (plain, HTTPS
// with a test CA, and through a forward proxy).
#include "qel_core/utils/http_get.h"

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "support/io_runner.h"
#include "support/list_server.h"
#include "support/test_certs.h"

namespace qel_core::utils {
namespace {

using test_support::http_reply;
using test_support::HttpReply;
using test_support::HttpRequestHead;
using test_support::ListServer;

TEST(SplitLines, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> entries;
  } cases[] = {
      {"a:1\nb:2\n", {"a:1", "b:2"}},
      {"a:1\r\nb:2\r\n", {"a:1", "b:2"}},
      {"a:1\r\nb:2", {"a:1", "b:2"}},
      {"\n  tcp://10.0.0.2:900 \r\n\nudp://10.0.0.3:900",
       {"tcp://10.0.0.2:900", "udp://10.0.0.3:900"}},
      {" \t\n\t \r\n\n", {}},
      {"", {}},
      {"#comment:1\nx:2", {"#comment:1", "x:2"}},
      {"\xEF\xBB\xBF"
       "a:1\nb:2",
       {"\xEF\xBB\xBF"
        "a:1",
        "b:2"}},                               // a byte-order mark is kept
      {"a:1\rb:2\n", {"a:1\rb:2"}},            // a lone CR does not split
      {"\xC2\xA0x:1\xE3\x80\x80\n", {"x:1"}},  // Unicode white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(list_lines(c.text), c.entries);
  }
  EXPECT_EQ(split_lines("a\n\nb\n"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r"), (std::vector<std::string_view>{"a\r"}));
}

TEST(HttpListUrl, ParseAndRedirects) {
  auto u = parse_http_url("HTTPS://us%40r:p%3Ass@Lists.Example:8443/a/b?x=1#frag");
  ASSERT_TRUE(u.has_value()) << u.error().full();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "us@r");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "lists.example");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->target, "/a/b?x=1");
  auto v6 = parse_http_url("http://[::1]/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->authority(), "[::1]:80");
  for (std::string bad : {"ftp://a/", "a.example/list", "http://", "http://a:99999/",
                          "http://[::1/", "http://a b/", "http://a/x y"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_http_url(bad).has_value());
  }
  const auto from = *parse_http_url("http://u:p@h.example:81/dir/list?q");
  struct Case {
    std::string location;
    std::string expected;  // scheme://authority target, or "" for an error
  } cases[] = {
      {"/other", "http://h.example:81/other"},
      {"next", "http://h.example:81/dir/next"},
      {"?r", "http://h.example:81/dir/list?r"},
      {"//x.example/y", "http://x.example:80/y"},
      {"https://x.example/z", "https://x.example:443/z"},
      {"ftp://x.example/z", ""},
      {"mailto:a@b", "http://h.example:81/dir/mailto:a@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto r = resolve_redirect(from, c.location);
    if (c.expected.empty()) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->scheme + "://" + r->authority() + r->target, c.expected);
    EXPECT_FALSE(r->has_credentials);
  }
}

TEST(HttpListUrl, ProxyFromTheEnvironment) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string proxy;  // authority, "" for none, "!" for an error
  } cases[] = {
      {"http://a.example/", {}, ""},
      {"http://a.example/", {{"http_proxy", "p:3128"}}, "p:3128"},
      {"http://a.example/", {{"HTTP_PROXY", "http://P:1"}}, "p:1"},
      {"http://a.example/", {{"http_proxy", "http://l:1"}, {"HTTP_PROXY", "http://u:2"}}, "l:1"},
      {"https://a.example/", {{"http_proxy", "p:1"}}, ""},
      {"https://a.example/", {{"HTTPS_PROXY", "p:2"}}, "p:2"},
      {"https://a.example/", {{"ALL_PROXY", "p:3"}}, "p:3"},
      {"http://a.example/", {{"all_proxy", "p:3"}, {"http_proxy", "p:4"}}, "p:4"},
      {"http://a.example/", {{"http_proxy", "p:1"}, {"NO_PROXY", "a.example"}}, ""},
      {"http://b.a.example/", {{"http_proxy", "p:1"}, {"no_proxy", ".a.example"}}, ""},
      {"http://b.a.example/", {{"http_proxy", "p:1"}, {"no_proxy", "a.example"}}, ""},
      {"http://ba.example/", {{"http_proxy", "p:1"}, {"no_proxy", "a.example"}}, "p:1"},
      {"http://a.example:81/", {{"http_proxy", "p:1"}, {"no_proxy", "a.example:80"}}, "p:1"},
      {"http://a.example:80/", {{"http_proxy", "p:1"}, {"no_proxy", "x, a.example:80"}}, ""},
      {"http://127.0.0.1/", {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, ""},
      {"http://a.example/", {{"http_proxy", "socks5://p:1"}}, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EnvReader env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto r = proxy_for(*parse_http_url(c.url), env);
    if (c.proxy == "!") {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(*r ? (*r)->authority() : "", c.proxy);
  }
}

// Every proxy variable cleared for the test, so the machine's own settings
// never take part.
class HttpList : public ::testing::Test {
 protected:
  HttpList() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.push_back(std::make_unique<test_support::ScopedEnv>(name, nullptr));
  }
  base::Result<std::string> get(const std::string& url, HttpTimings timings = {}) {
    return runner.run([&] { return http_get_server_list(url, timings); });
  }
  static std::string base_url(const ListServer& s, const std::string& scheme = "http") {
    return scheme + "://127.0.0.1:" + std::to_string(s.port());
  }

  std::vector<std::unique_ptr<test_support::ScopedEnv>> env_;
  test_support::IoRunner runner;
};

TEST_F(HttpList, BodyHeadersAndCredentials) {
  ListServer server(ListServer::Mode::Http,
                    [](const HttpRequestHead&) { return http_reply(200, "wss://a:1\nb:2\n"); });
  auto r = get("http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/servers");
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(*r, "wss://a:1\nb:2\n");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/servers");
  EXPECT_EQ(reqs[0].header("user-agent"), "qel/2.0.11");
  EXPECT_EQ(reqs[0].header("accept"), "*/*");
  EXPECT_EQ(reqs[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].header("authorization"), "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(reqs[0].raw.find("secret"), std::string::npos);
}

TEST_F(HttpList, StatusesAndBodies) {
  const std::string mib(kMaxListBody, 'x');
  struct Case {
    const char* name;
    HttpReply reply;
    std::string body;   // expected on success
    std::string error;  // expected start of the error; "{url}" is the URL without credentials
  } cases[] = {
      {"204 empty", http_reply(204, ""), "", ""},
      {"202 body", http_reply(202, "a:1"), "a:1", ""},
      {"404", http_reply(404, "no"), "",
       "request {url} failed: HTTP status client error (404 Test)"},
      {"503", http_reply(503, ""), "", "request {url} failed: HTTP status server error (503 Test)"},
      {"exactly 1 MiB", http_reply(200, mib), mib, ""},
      {"1 MiB + 1 declared", http_reply(200, mib + "x"), "", "response body of {url} too large"},
      {"1 MiB + 1 chunked",
       HttpReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + mib +
                 "\r\n1\r\nx\r\n0\r\n\r\n"},
       "", "response body of {url} too large"},
      {"1 MiB + 1 until close", HttpReply{"HTTP/1.1 200 OK\r\n\r\n" + mib + "x"}, "",
       "response body of {url} too large"},
      {"invalid utf-8", http_reply(200, "a:1\n\xff\n"), "",
       "dynamic server list is not valid utf-8"},
      {"100 KiB of headers",
       HttpReply{"HTTP/1.1 200 OK\r\nX-Big: " + std::string(100 * 1024, 'h') + "\r\n\r\n"}, "",
       "request {url} failed: "},
      {"endless chunk extension",
       HttpReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                 std::string(300 * 1024, 'e')},
       "", "read response body of {url} failed: "},
      {"body cut short", HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, "",
       "read response body of {url} failed: "},
      {"not http", HttpReply{"SSH-2.0-OpenSSH\r\n\r\n"}, "", "request {url} failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListServer server(ListServer::Mode::Http, [&](const HttpRequestHead&) { return c.reply; });
    const std::string shown = base_url(server) + "/list";
    auto r = get("http://u:secret@" + shown.substr(7));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().full();
      EXPECT_EQ(*r, c.body);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    std::string expected = c.error;
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, shown);
    EXPECT_TRUE(r.error().full().starts_with(expected)) << r.error().full();
    EXPECT_EQ(r.error().full().find("secret"), std::string::npos);
  }
}

TEST_F(HttpList, StalledBodyEndsAtTheTimeLimit) {
  ListServer server(ListServer::Mode::Http, [](const HttpRequestHead&) {
    return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true};
  });
  auto r = get(base_url(server) + "/list", HttpTimings{std::chrono::milliseconds(300)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "request " + base_url(server) + "/list failed: operation timed out");
}

TEST_F(HttpList, Redirects) {
  // The second server is another origin (another port).
  ListServer other(ListServer::Mode::Http,
                   [](const HttpRequestHead&) { return http_reply(200, "other:1"); });
  const std::string other_url = base_url(other) + "/final";
  ListServer server(ListServer::Mode::Http, [&](const HttpRequestHead& h) {
    if (h.target == "/start") return http_reply(302, "", "Location: /same\r\n");
    if (h.target == "/same") return http_reply(301, "", "Location: " + other_url + "\r\n");
    if (h.target == "/loop") return http_reply(307, "", "Location: /loop\r\n");
    if (h.target == "/ftp") return http_reply(308, "", "Location: ftp://127.0.0.1/x\r\n");
    return http_reply(404, "");
  });
  auto r = get("http://u:secret@127.0.0.1:" + std::to_string(server.port()) + "/start");
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(*r, "other:1");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/same");
  EXPECT_EQ(seen[1].header("authorization"), "Basic dTpzZWNyZXQ=");  // same origin
  auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].header("authorization"), "");  // never to another origin

  auto loop = get(base_url(server) + "/loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().full(),
            "request " + base_url(server) + "/loop failed: too many redirects");
  EXPECT_EQ(server.requests().size(), 2u + 11u);  // the first request and ten redirects

  auto ftp = get(base_url(server) + "/ftp");
  ASSERT_FALSE(ftp.has_value());
  EXPECT_TRUE(ftp.error().full().starts_with("request " + base_url(server) + "/ftp failed: "))
      << ftp.error().full();
}

TEST_F(HttpList, HttpsVerifiedAgainstTheRoots) {
  const auto pki = test_support::make_test_pki();
  ListServer server(
      ListServer::Mode::Https, [](const HttpRequestHead&) { return http_reply(200, "tls:1"); },
      "127.0.0.1:0", &pki.leaf);
  {
    test_support::TempFile ca(pki.ca.cert_pem);
    test_support::ScopedEnv file("SSL_CERT_FILE", ca.path().c_str());
    test_support::ScopedEnv dir("SSL_CERT_DIR", "/nonexistent");
    auto r = get(base_url(server, "https") + "/list");
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(*r, "tls:1");
    auto by_name = get("https://localhost:" + std::to_string(server.port()) + "/list");
    ASSERT_TRUE(by_name.has_value()) << by_name.error().full();
  }
  // Another CA: the certificate is refused.
  const auto other = test_support::make_test_pki();
  test_support::TempFile ca(other.ca.cert_pem);
  test_support::ScopedEnv file("SSL_CERT_FILE", ca.path().c_str());
  test_support::ScopedEnv dir("SSL_CERT_DIR", "/nonexistent");
  auto r = get(base_url(server, "https") + "/list");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().full().starts_with("request " + base_url(server, "https") +
                                           "/list failed: Failed to perform TLS handshake"))
      << r.error().full();
}

TEST_F(HttpList, ThroughAProxy) {
  const auto pki = test_support::make_test_pki();
  test_support::TempFile ca(pki.ca.cert_pem);
  test_support::ScopedEnv file("SSL_CERT_FILE", ca.path().c_str());
  test_support::ScopedEnv dir("SSL_CERT_DIR", "/nonexistent");
  ListServer plain(ListServer::Mode::Http,
                   [](const HttpRequestHead&) { return http_reply(200, "plain:1"); });
  ListServer tls(
      ListServer::Mode::Https, [](const HttpRequestHead&) { return http_reply(200, "tls:1"); },
      "127.0.0.1:0", &pki.leaf);
  ListServer proxy(ListServer::Mode::Proxy, {});
  const std::string proxy_url = "http://pu:pp@127.0.0.1:" + std::to_string(proxy.port());
  test_support::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  test_support::ScopedEnv https_proxy("HTTPS_PROXY", proxy_url.c_str());

  auto r = get("http://u:secret@127.0.0.1:" + std::to_string(plain.port()) + "/list");
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(*r, "plain:1");
  auto s = get(base_url(tls, "https") + "/list");
  ASSERT_TRUE(s.has_value()) << s.error().full();
  EXPECT_EQ(*s, "tls:1");
  auto via = proxy.requests();
  ASSERT_EQ(via.size(), 2u);
  EXPECT_EQ(via[0].method, "GET");
  EXPECT_EQ(via[0].target, base_url(plain) + "/list");  // absolute form
  EXPECT_EQ(via[0].header("proxy-authorization"), "Basic cHU6cHA=");
  EXPECT_EQ(via[0].header("authorization"), "Basic dTpzZWNyZXQ=");
  EXPECT_EQ(via[1].method, "CONNECT");
  EXPECT_EQ(via[1].target, "127.0.0.1:" + std::to_string(tls.port()));
  EXPECT_EQ(tls.requests().size(), 1u);

  // NO_PROXY: straight to the server.
  test_support::ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
  auto direct = get(base_url(plain) + "/list");
  ASSERT_TRUE(direct.has_value()) << direct.error().full();
  EXPECT_EQ(proxy.requests().size(), 2u);
}

}  // namespace
}  // namespace qel_core::utils
