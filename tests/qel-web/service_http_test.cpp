// The management service's HTTP front over real loopback connections: token
// check, envelope, method handling, CORS, the request log, extractor answers
// and the connection limits.

#include <chrono>
#include <string>
#include <thread>

#include "qel-web/server_fixture.h"

namespace {

using qel_web_test::kToken;
using qel_web_test::ServerFixture;
using test_http::Conn;
using test_http::raw_request;
using test_http::request;

// Expected body of every 401 in this file. The same bytes are checked whether the token is
// missing, malformed or wrong, so a client cannot tell these cases apart from the reply.
constexpr const char* kRejection = R"({"code":-1,"msg":"访问令牌无效或已过期","data":null})";

class ServiceHttp : public ServerFixture {
 protected:
  // Each test gets a fresh server from start() with default timings; port_ is the loopback port it
  // listens on.
  void SetUp() override { start(); }
};

// Without a token the reply is 401 in the JSON envelope, with no WWW-Authenticate challenge and
// still with the CORS origin header. With auth() the same route answers code 0.
TEST_F(ServiceHttp, VersionNeedsTheBearerToken) {
  auto r = request(port_, "GET", "/api/version");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, kRejection);
  EXPECT_EQ(r->header_or("content-type"), "application/json");
  EXPECT_EQ(r->header("www-authenticate"), nullptr);
  EXPECT_EQ(r->header_or("access-control-allow-origin"), "*");

  auto ok = request(port_, "GET", "/api/version", auth());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"code":0,"msg":"success","data":"2.0.11"})");
  EXPECT_EQ(ok->header_or("content-type"), "application/json");

  auto rt = request(port_, "GET", "/api/runtime", auth());
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->body, R"({"code":0,"msg":"success","data":"standalone_web"})");
}

// Each case sends exactly one variation and must get the same 401 body. The scheme is matched
// case-sensitively with one blank. The token must match whole, with no prefix, suffix or empty
// value. A token in the query string is not accepted. When two Authorization headers are sent, the
// first one decides, even if the second is correct.
TEST_F(ServiceHttp, EveryWrongPresentationOfTheTokenIsRefused) {
  const std::string t = kToken;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
  };
  const Case cases[] = {
      {"lower-case bearer", {{"Authorization", "bearer " + t}}, "/api/version"},
      {"two blanks", {{"Authorization", "Bearer  " + t}}, "/api/version"},
      {"no scheme", {{"Authorization", t}}, "/api/version"},
      {"prefix of the token",
       {{"Authorization", "Bearer " + t.substr(0, t.size() - 1)}},
       "/api/version"},
      {"token with more", {{"Authorization", "Bearer " + t + "x"}}, "/api/version"},
      {"empty token", {{"Authorization", "Bearer "}}, "/api/version"},
      {"token in the query", {}, "/api/version?token=" + t},
      {"first header wrong",
       {{"Authorization", "Bearer nope"}, {"Authorization", "Bearer " + t}},
       "/api/version"},
      {"non-ASCII byte", {{"Authorization", "Bearer " + t + "\xc3\xa9"}}, "/api/version"},
  };
  // The case label is streamed into every assertion so a failing row names itself.
  for (const auto& c : cases) {
    auto r = request(port_, "GET", c.target, c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 401) << c.what;
    EXPECT_EQ(r->body, kRejection) << c.what;
  }
}

TEST_F(ServiceHttp, MethodsAndHead) {
  // The token check comes before the method check.
  auto noauth = request(port_, "PUT", "/api/version");
  ASSERT_TRUE(noauth);
  EXPECT_EQ(noauth->status, 401);

  // Any method other than GET or HEAD, including an unknown verb, gets 405 once the token passes.
  for (const char* m : {"PUT", "POST", "DELETE", "FROBNICATE"}) {
    auto r = request(port_, m, "/api/version", auth());
    ASSERT_TRUE(r) << m;
    EXPECT_EQ(r->status, 405) << m;
  }

  // HEAD is tested on a raw connection because the reply must carry a length but no body. That can
  // only be seen by reusing the socket.
  Conn c(port_);
  ASSERT_TRUE(c.send(raw_request("HEAD", "/api/version", auth())));
  auto head = c.read_reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header_or("content-length"), "42");
  // No body followed: the same connection answers the next request at once.
  ASSERT_TRUE(c.send(raw_request("GET", "/api/version", auth())));
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, R"({"code":0,"msg":"success","data":"2.0.11"})");
}

// Preflight is answered for known routes, unknown paths and the root alike, with status 200, an
// empty body and wildcard allow headers. No Authorization header is sent.
TEST_F(ServiceHttp, OptionsIsAnsweredByTheCorsLayerWithoutToken) {
  for (const char* target : {"/api/version", "/api/start", "/anything/else", "/"}) {
    auto r =
        request(port_, "OPTIONS", target,
                {{"Origin", "http://example.test"}, {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->body, "") << target;
    EXPECT_EQ(r->header_or("access-control-allow-origin"), "*");
    EXPECT_EQ(r->header_or("access-control-allow-methods"), "*");
    EXPECT_EQ(r->header_or("access-control-allow-headers"), "*");
    // Vary lists the three request headers a preflight answer can depend on, so caches do not
    // reuse one preflight reply for another.
    EXPECT_EQ(r->header_or("vary"),
              "origin, access-control-request-method, access-control-request-headers");
  }
}

// Paths that are not exact API routes get a plain-text 404, not 401. A trailing slash does not
// match /api/version, so the token check applies only to the routes themselves.
TEST_F(ServiceHttp, UnknownPathsReachTheFilesWithoutToken) {
  for (const char* target : {"/api/nope", "/api/version/", "/api/instances/", "/instances"}) {
    auto r = request(port_, "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->body, "404 Not Found") << target;
    EXPECT_EQ(r->header_or("content-type"), "text/plain; charset=utf-8");
  }
}

// Four requests cover these cases: authorised, unauthorised, a root request whose query carries a
// token, and an OPTIONS with an ordinary query. The log must record each one while never
// containing the token or the query value.
TEST_F(ServiceHttp, RequestLogLinesHideTheToken) {
  ASSERT_TRUE(request(port_, "GET", "/api/version", auth()));
  ASSERT_TRUE(request(port_, "GET", "/api/version"));
  ASSERT_TRUE(request(port_, "GET", "/?token=secret-value&x=1"));
  ASSERT_TRUE(request(port_, "OPTIONS", "/api/start/status?file_name=a.toml"));
  auto log = log_text();
  // The first match also pins the source tag that prefixes each request line; the log is streamed
  // on failure to show what was written.
  EXPECT_NE(log.find("qel_web::service_http|Request: GET /api/version | Status: 200 OK | Took: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Request: GET /api/version | Status: 401 Unauthorized | Took: "),
            std::string::npos);
  // Only the token value is masked: the key stays and later parameters such as x=1 are kept as
  // sent.
  EXPECT_NE(log.find("Request: GET /?token=***&x=1 | Status: 200 OK | Took: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("Request: OPTIONS /api/start/status?file_name=a.toml | Status: 200 OK"),
            std::string::npos);
  // Checked over the whole log text, not one line, so a copy of the secret anywhere else would
  // also fail.
  EXPECT_EQ(log.find("secret-value"), std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos);
}

// Percent-escaped spellings of the key must still be recognised as the token key. They are logged
// with their escapes as written, with the value masked.
TEST_F(ServiceHttp, RequestLogHidesEncodedTokenKeysAndCutsLongTargets) {
  ASSERT_TRUE(request(port_, "GET", "/?%74oken=secret-one&x=1"));
  ASSERT_TRUE(request(port_, "GET", "/?to%6Ben=secret-two"));
  // The target is 1 + 15000 + 19 = 15020 bytes. After masking, ?token=*** is 10 bytes, so the
  // reported length is 15001 + 10 = 15011.
  const std::string long_target = "/" + std::string(15000, 'a') + "?token=secret-three";
  ASSERT_TRUE(request(port_, "GET", long_target));
  auto log = log_text();
  for (const char* secret : {"secret-one", "secret-two", "secret-three"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_NE(log.find("Request: GET /?%74oken=***&x=1 | Status: 200 OK"), std::string::npos) << log;
  EXPECT_NE(log.find("Request: GET /?to%6Ben=***"), std::string::npos) << log;
  // The long one: its first bytes and how long it was once redacted.
  auto at = log.find("Request: GET /aaaa");
  ASSERT_NE(at, std::string::npos);
  auto line = log.substr(at, log.find('\n', at) - at);
  // The cut keeps each log line to at most 1200 bytes, whatever the target length. The path itself
  // does not exist, hence the 404 in the expected tail.
  EXPECT_LE(line.size(), 1200u) << line.size();
  EXPECT_NE(line.find("...[cut, 15011 bytes] | Status: 404 Not Found"), std::string::npos)
      << line.substr(line.size() - 80);
}

// Only the start of each body is compared, so error texts can carry detail after the fixed prefix.
TEST_F(ServiceHttp, QueryExtraction) {
  struct Case {
    std::string target;
    int status;
    std::string body_start;
  };
  // '+' decodes to a blank and %2E to a dot. Other parameters are ignored. An empty value is a
  // valid name. A missing or repeated file_name, or an escape that does not decode to valid text,
  // is a 400.
  const Case cases[] = {
      {"/api/echo_query?file_name=a.toml", 200, R"({"code":0,"msg":"success","data":"a.toml"})"},
      {"/api/echo_query?file_name=my+config%2Etoml&other=1", 200,
       R"({"code":0,"msg":"success","data":"my config.toml"})"},
      {"/api/echo_query?file_name=", 200, R"({"code":0,"msg":"success","data":""})"},
      {"/api/echo_query", 400, "Failed to deserialize query string: missing field `file_name`"},
      {"/api/echo_query?x=1", 400, "Failed to deserialize query string: missing field `file_name`"},
      {"/api/echo_query?file_name=a&file_name=b", 400,
       "Failed to deserialize query string: duplicate field `file_name`"},
      {"/api/echo_query?file_name=%ff", 400, "Failed to deserialize query string: "},
  };
  for (const auto& c : cases) {
    auto r = request(port_, "GET", c.target, auth());
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body.substr(0, c.body_start.size()), c.body_start)
        << c.target << " -> " << r->body;
    // Extractor rejections are plain text rather than the JSON envelope.
    if (c.status != 200) {
      EXPECT_EQ(r->header_or("content-type"), "text/plain; charset=utf-8");
    }
  }
}

// The status classes are 415 for a content type other than application/json or a +json type, 400
// for text that is not one JSON value, and 422 for JSON of the wrong shape.
TEST_F(ServiceHttp, JsonExtraction) {
  struct Case {
    std::string what;
    std::string content_type;
    std::string body;
    int status;
    std::string body_start;
  };
  const std::string json = "application/json";
  // Padding of kInlineJsonBytes pushes the large cases past the inline size, so they take the
  // other read path yet must give identical statuses.
  const std::string pad(qel_web::http::kInlineJsonBytes, 'p');
  // Duplicates are rejected only among top-level members, even after a nested object that holds
  // the same name. A parse error still wins over an earlier duplicate, giving 400, not 422.
  const Case cases[] = {
      {"plain", json, R"({"file_name":"a.toml"})", 200,
       R"({"code":0,"msg":"success","data":"a.toml"})"},
      {"extra member", json, R"({"file_name":"a.toml","x":[1,{"y":2}]})", 200, R"({"code":0)"},
      {"charset parameter", "application/json; charset=utf-8", R"({"file_name":"a"})", 200,
       R"({"code":0)"},
      {"json suffix", "application/problem+json", R"({"file_name":"a"})", 200, R"({"code":0)"},
      {"no content type", "", R"({"file_name":"a"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", "text/plain", R"({"file_name":"a"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", json, "{file_name:", 400, "Failed to parse the request body as JSON: "},
      {"trailing characters", json, R"({"file_name":"a"} x)", 400,
       "Failed to parse the request body as JSON: "},
      {"empty body", json, "", 400, "Failed to parse the request body as JSON: "},
      {"null name", json, R"({"file_name":null})", 422,
       "Failed to deserialize the JSON body into the target type: file_name"},
      {"number name", json, R"({"file_name":5})", 422,
       "Failed to deserialize the JSON body into the target type: file_name"},
      {"missing name", json, R"({"name":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `file_name`"},
      {"repeated member", json, R"({"file_name":"a","file_name":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `file_name`"},
      {"repeated member of a member", json, R"({"file_name":"a","x":{"y":1,"y":2}})", 200,
       R"({"code":0)"},
      {"repeated member after a member object", json,
       R"({"x":{"file_name":"b"},"file_name":"a","file_name":"c"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `file_name`"},
      {"repeated member, then not JSON", json, R"({"file_name":"a","file_name":"b",)", 400,
       "Failed to parse the request body as JSON: "},
      // Read on the blocking pool, to the same answers.
      {"large", json, R"({"file_name":"a","pad":")" + pad + R"("})", 200, R"({"code":0)"},
      {"large, repeated member", json,
       R"({"file_name":"a","pad":")" + pad + R"(","file_name":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `file_name`"},
      {"large, not JSON", json, R"({"file_name":"a","pad":")" + pad, 400,
       "Failed to parse the request body as JSON: "},
      {"array", json, R"(["a"])", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h = auth();
    // An empty content_type means the header is left out entirely, which is the 415 "no content
    // type" row.
    if (!c.content_type.empty()) h.emplace_back("Content-Type", c.content_type);
    auto r = request(port_, "POST", "/api/echo_json", h, c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << " -> " << r->body;
    EXPECT_EQ(r->body.substr(0, c.body_start.size()), c.body_start) << c.what << " -> " << r->body;
  }

  auto h = auth();
  h.emplace_back("Content-Type", json);
  // echo_save echoes a body whose file_name may be absent, giving null, while config is required:
  // leaving it out is a 422.
  auto save = request(port_, "POST", "/api/echo_save", h, R"({"config":"x = 1"})");
  ASSERT_TRUE(save);
  EXPECT_EQ(save->body, R"({"code":0,"msg":"success","data":{"file_name":null,"config":"x = 1"}})");
  auto nocfg = request(port_, "POST", "/api/echo_save", h, R"({"file_name":"a"})");
  ASSERT_TRUE(nocfg);
  EXPECT_EQ(nocfg->status, 422);
}

// The body limit is 2 MiB (2,097,152 bytes) per the comment before the third block. The first two
// blocks exceed it in two ways, and the last request proves the server still serves afterwards.
TEST_F(ServiceHttp, OversizedBodiesGet413AndTheServerGoesOn) {
  auto h = auth();
  h.emplace_back("Content-Type", "application/json");
  // Announced too long: answered without reading the body.
  {
    Conn c(port_);
    std::string head = "POST /api/echo_json HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                       std::string(kToken) +
                       "\r\nContent-Type: application/json\r\nContent-Length: 3000000\r\n\r\n";
    ASSERT_TRUE(c.send(head));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body.rfind("Failed to buffer the request body", 0), 0u) << r->body;
  }
  // Chunked, growing past the limit while being read.
  {
    Conn c(port_);
    std::string head = "POST /api/echo_json HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                       std::string(kToken) +
                       "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(c.send(head));
    std::string chunk(64 * 1024, 'a');
    char size[32];
    // The chunk-size line is the length in hex followed by CRLF, as chunked framing requires.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    bool sent = true;
    // 40 chunks of 64 KiB make 2,621,440 bytes. The 33rd chunk crosses the limit, and sending
    // stops early if the server closes the socket.
    for (int i = 0; i < 40 && sent; ++i) sent = c.send(std::string(size) + chunk + "\r\n");
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  // Exactly at the limit is fine (it fails as JSON, not as size).
  {
    // A body of exactly 2 MiB of blanks is within the limit. Blanks alone are not JSON, so 400
    // shows that the size check passed.
    std::string body(2 * 1024 * 1024, ' ');
    auto r = request(port_, "POST", "/api/echo_json", h, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  auto ok = request(port_, "GET", "/api/version", auth());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServiceHttp, MalformedRequestsAreRefusedAndOthersServed) {
  // Each entry breaks a different rule: a bad request line, an unknown HTTP version, a header
  // without a colon, and a non-numeric length.
  const char* bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /api/version HTTP/9.9\r\n\r\n",
      "GET /api/version HTTP/1.1\r\nNo colon here\r\n\r\n",
      "POST /api/echo_json HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
  };
  for (const char* raw : bad) {
    Conn c(port_);
    ASSERT_TRUE(c.send(raw));
    auto r = c.read_reply();
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->status, 400) << raw;
    // After a framing error the server must close the connection rather than try to read a next
    // request.
    EXPECT_TRUE(c.closed_by_peer()) << raw;
  }
  {
    Conn c(port_);
    ASSERT_TRUE(
        c.send("GET /api/version HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.closed_by_peer());
  }
  auto ok = request(port_, "GET", "/api/version", auth());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServiceHttp, AFailingHandlerGets500AndTheServerGoesOn) {
  // The /api/throws route fails inside its handler; the test expects 500 and then a normal answer
  // on a new connection.
  auto r = request(port_, "GET", "/api/throws", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  auto ok = request(port_, "GET", "/api/version", auth());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServiceHttp, KeepAliveServesManyRequestsOnOneConnection) {
  Conn c(port_);
  // Twenty sequential requests on one socket; any reply that closed the connection would make a
  // later send or read fail.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.send(raw_request("GET", "/api/version", auth())));
    auto r = c.read_reply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
}

// Short timings for this fixture: 300 ms to read a request and 100 ms of linger, so slow-client
// cases finish quickly.
class SlowClients : public ServerFixture {
 protected:
  void SetUp() override {
    qel_web::http::ServerTimings t;
    t.request_read = std::chrono::milliseconds(300);
    t.linger = std::chrono::milliseconds(100);
    start(t);
  }
};

// Three connections stall at different stages: no bytes sent, headers not finished, and a body of
// 1 of 100 announced bytes. A normal request made meanwhile must still get 200.
TEST_F(SlowClients, IdleAndTricklingConnectionsAreClosedWhileOthersAreServed) {
  Conn idle(port_);
  Conn half(port_);
  ASSERT_TRUE(half.send("GET /api/version HTTP/1.1\r\nHost: x\r\n"));  // never finished
  Conn body(port_);
  ASSERT_TRUE(body.send("POST /api/echo_json HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"));

  auto ok = request(port_, "GET", "/api/version", auth());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(half.closed_by_peer());
  EXPECT_TRUE(body.closed_by_peer());

  // A kept-alive connection that goes quiet is closed too.
  Conn quiet(port_);
  ASSERT_TRUE(quiet.send(raw_request("GET", "/api/version", auth())));
  ASSERT_TRUE(quiet.read_reply());
  EXPECT_TRUE(quiet.closed_by_peer());
}

// Opens one connection that never sends and one that has been served, then stops the server. Both
// must be closed.
TEST_F(ServiceHttp, StopClosesIdleConnectionsAndEnds) {
  Conn idle(port_);
  Conn used(port_);
  ASSERT_TRUE(used.send(raw_request("GET", "/api/version", auth())));
  ASSERT_TRUE(used.read_reply());
  auto r = stop_and_wait();
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(used.closed_by_peer());
  Conn late(port_);
  // After stop, any of these failures passes: connecting, sending, or getting a reply.
  EXPECT_FALSE(late.connected() && late.send(raw_request("GET", "/api/version")) &&
               late.read_reply().has_value());
}

}  // namespace
