// The answer envelope, the file-name rule, and the small text helpers of the
// request log.

#include <gtest/gtest.h>

#include "qel_web/api_response.h"
#include "qel_web/http/extract.h"
#include "qel_web/http/message.h"
#include "qel_web/service_http.h"

namespace {

using namespace std::chrono_literals;

TEST(ApiResponse, WireFormKeepsTheThreeKeysInOrder) {
  EXPECT_EQ(qel_web::ApiResponse::success("2.0.11").to_json(),
            R"({"code":0,"msg":"success","data":"2.0.11"})");
  EXPECT_EQ(qel_web::ApiResponse::success().to_json(), R"({"code":0,"msg":"success","data":null})");
  EXPECT_EQ(qel_web::ApiResponse::error("Invalid file name").to_json(),
            R"({"code":-1,"msg":"Invalid file name","data":null})");
  // Non-ASCII text is written as it is, not escaped.
  EXPECT_EQ(qel_web::ApiResponse::error("配置 a 已在运行").to_json(),
            R"({"code":-1,"msg":"配置 a 已在运行","data":null})");
  nlohmann::ordered_json rec;
  rec["z"] = 1;
  rec["a"] = "q\"";
  EXPECT_EQ(qel_web::ApiResponse::success(rec).to_json(),
            R"({"code":0,"msg":"success","data":{"z":1,"a":"q\""}})");
  auto r = qel_web::ApiResponse::error("x").into_response();
  EXPECT_EQ(r.status, 200);
  ASSERT_NE(r.header("Content-Type"), nullptr);
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
}

TEST(FileName, Rule) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"..", false},
      {"a..b.toml", false},
      {"sub/a.toml", false},
      {"sub\\a.toml", false},
      {".", false},  // a leading dot would hide the file
      {".hidden.toml", false},
      {std::string("a\0b", 3), false},
      {"a\nb.toml", false},
      {std::string(256, 'a'), false},
      {std::string(255, 'a'), true},
      {"a.b.toml", true},
      {"my config.toml", true},
      {"config", true},
      {"c:x.toml", true},
      {"办公室.toml", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(qel_web::is_valid_file_name(name), ok) << name;
}

TEST(FileName, SubscriptionStatePath) {
  EXPECT_EQ(qel_web::subscription_state_path("office.toml").string(),
            "qel_config/.managed/office.toml.json");
  EXPECT_EQ(qel_web::subscription_state_path("office").string(), "qel_config/.managed/office.json");
}

TEST(RequestLog, ElapsedTimeFormat) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {1'500'000ns, "1.5ms"},
      {2s, "2s"},
      {12'345ns, "12.345µs"},
      {800ns, "800ns"},
      {0ns, "0ns"},
      {1'000ns, "1µs"},
      {1'000'001ns, "1.000001ms"},
      {3'000'000'010ns, "3.00000001s"},
      {999'999'999ns, "999.999999ms"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(qel_web::format_elapsed(d), text);
}

TEST(RequestLog, TokenValuesAreHidden) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/version", "/api/version"},
      {"/?token=abc", "/?token=***"},
      {"/?a=1&token=abc&b=2", "/?a=1&token=***&b=2"},
      {"/?mytoken=abc", "/?mytoken=abc"},
      {"/?token", "/?token"},
      {"/?", "/?"},
      {"/?token=a&token=b", "/?token=***&token=***"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qel_web::redact_target(in), out) << in;
}

TEST(RequestLog, ReasonPhrases) {
  EXPECT_EQ(qel_web::http::reason_phrase(200), "OK");
  EXPECT_EQ(qel_web::http::reason_phrase(401), "Unauthorized");
  EXPECT_EQ(qel_web::http::reason_phrase(404), "Not Found");
  EXPECT_EQ(qel_web::http::reason_phrase(599), "<unknown status code>");
}

TEST(QueryDecoding, FormRules) {
  auto p = qel_web::http::decode_query("a=1&b=x+y%20z&&c&d=%zz&e=%41");
  ASSERT_TRUE(p);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y z"}, {"c", ""}, {"d", "%zz"}, {"e", "A"}};
  EXPECT_EQ(*p, want);
  EXPECT_FALSE(qel_web::http::decode_query("a=%c3%28"));
}

}  // namespace
