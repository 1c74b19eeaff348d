// The answer envelope, the file-name rule, and the small text helpers of the
// request log.

#include <gtest/gtest.h>

#include <type_traits>

#include "qel_web/api_response.h"
#include "qel_web/http/extract.h"
#include "qel_web/http/message.h"
#include "qel_web/service_http.h"

namespace {

using namespace std::chrono_literals;

// Keys always appear as code, msg, data. success without data writes data as null. error uses code
// -1.
TEST(ApiResponse, WireFormKeepsTheThreeKeysInOrder) {
  EXPECT_EQ(qel_web::ApiResponse::success("2.0.11").to_json(),
            R"({"code":0,"msg":"success","data":"2.0.11"})");
  EXPECT_EQ(qel_web::ApiResponse::success().to_json(), R"({"code":0,"msg":"success","data":null})");
  EXPECT_EQ(qel_web::ApiResponse::error("Invalid file name").to_json(),
            R"({"code":-1,"msg":"Invalid file name","data":null})");
  // Non-ASCII text is written as it is, not escaped.
  EXPECT_EQ(qel_web::ApiResponse::error("配置 a 已在运行").to_json(),
            R"({"code":-1,"msg":"配置 a 已在运行","data":null})");
  // ordered_json keeps insertion order, z before a, and the embedded quote is escaped inside data.
  nlohmann::ordered_json rec;
  rec["z"] = 1;
  rec["a"] = "q\"";
  EXPECT_EQ(qel_web::ApiResponse::success(rec).to_json(),
            R"({"code":0,"msg":"success","data":{"z":1,"a":"q\""}})");
  // An error envelope still goes out with HTTP status 200 and a JSON content type; the failure is
  // carried only in code.
  auto r = qel_web::ApiResponse::error("x").into_response();
  EXPECT_EQ(r.status, 200);
  ASSERT_NE(r.header("Content-Type"), nullptr);
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
}

TEST(FileName, Rule) {
  // Rejected: empty names, "..", any "..", slashes, backslashes, a leading dot, NUL bytes,
  // newlines, and names over 255 bytes. Accepted: 255 bytes, inner dots, spaces, no extension, a
  // colon, and non-ASCII text.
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
  // ".json" is appended to the whole file name under qel_config/.managed, so a ".toml" suffix is
  // kept.
  EXPECT_EQ(qel_web::subscription_state_path("office.toml").string(),
            "qel_config/.managed/office.toml.json");
  EXPECT_EQ(qel_web::subscription_state_path("office").string(), "qel_config/.managed/office.json");
}

TEST(RequestLog, ElapsedTimeFormat) {
  // The unit is the largest of s, ms, µs, ns that the value reaches, with trailing fraction zeros
  // dropped. For example, 12,345ns becomes 12.345µs and 1,000,001ns becomes 1.000001ms.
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
  // Only a key that percent-decodes to exactly "token" has its value replaced by ***; the key
  // keeps its written form. "mytoken", a key without "=", a leading "+" (a space) and the
  // double-encoded "%2574" are left as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/version", "/api/version"},
      {"/?token=abc", "/?token=***"},
      {"/?a=1&token=abc&b=2", "/?a=1&token=***&b=2"},
      {"/?mytoken=abc", "/?mytoken=abc"},
      {"/?token", "/?token"},
      {"/?", "/?"},
      {"/?token=a&token=b", "/?token=***&token=***"},
      // The key as the query decoder reads it.
      {"/?%74oken=abc&x=1", "/?%74oken=***&x=1"},
      {"/?%74%6F%6b%65%6e=abc", "/?%74%6F%6b%65%6e=***"},
      {"/?to%6ben=abc", "/?to%6ben=***"},
      {"/?+token=abc", "/?+token=abc"},
      {"/?%2574oken=abc", "/?%2574oken=abc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qel_web::redact_target(in), out) << in;
}

TEST(RequestLog, LongTextIsCutWithAMarker) {
  // With a limit of 8 bytes, text up to 8 bytes stays whole. Longer text keeps its first 8 bytes
  // plus a marker giving the full length, here 100 bytes.
  EXPECT_EQ(qel_web::cut_for_log("/short", 8), "/short");
  EXPECT_EQ(qel_web::cut_for_log("/exactly", 8), "/exactly");
  EXPECT_EQ(qel_web::cut_for_log("/x" + std::string(98, 'a'), 8), "/xaaaaaa...[cut, 100 bytes]");
  // Never inside a UTF-8 sequence ("\xc3\xa9" is one character).
  EXPECT_EQ(qel_web::cut_for_log("/abcdef\xc3\xa9zz", 8), "/abcdef...[cut, 11 bytes]");
}

TEST(RequestLog, ReasonPhrases) {
  EXPECT_EQ(qel_web::http::reason_phrase(200), "OK");
  EXPECT_EQ(qel_web::http::reason_phrase(401), "Unauthorized");
  EXPECT_EQ(qel_web::http::reason_phrase(404), "Not Found");
  // A code with no known phrase gets the placeholder text.
  EXPECT_EQ(qel_web::http::reason_phrase(599), "<unknown status code>");
}

TEST(QueryDecoding, FormRules) {
  // "+" and "%20" become spaces, the empty pair between && is skipped, and a key without "=" gets
  // an empty value. The bad escape %zz stays literal and %41 decodes to A. decode_query fails when
  // decoded bytes are invalid UTF-8, as %c3 followed by %28 is.
  auto p = qel_web::http::decode_query("a=1&b=x+y%20z&&c&d=%zz&e=%41");
  ASSERT_TRUE(p);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y z"}, {"c", ""}, {"d", "%zz"}, {"e", "A"}};
  EXPECT_EQ(*p, want);
  EXPECT_FALSE(qel_web::http::decode_query("a=%c3%28"));
}

// Extractor faults are the one error type of the program, and their text
// reaches the rejection unchanged.
TEST(Extractors, FaultsAreBaseErrors) {
  using qel_web::FileReq;
  using qel_web::SaveConfigReq;
  namespace http = qel_web::http;
  // Each extractor is pinned at compile time to return base::Result, so its errors are base
  // errors.
  static_assert(std::is_same_v<decltype(http::decode_query("")), base::Result<http::QueryPairs>>);
  static_assert(
      std::is_same_v<decltype(http::single_field({}, "")), base::Result<const std::string*>>);
  static_assert(std::is_same_v<decltype(FileReq::from_query({})), base::Result<FileReq>>);
  static_assert(std::is_same_v<decltype(FileReq::from_json({})), base::Result<FileReq>>);
  static_assert(
      std::is_same_v<decltype(SaveConfigReq::from_json({})), base::Result<SaveConfigReq>>);
  static_assert(
      std::is_same_v<decltype(http::json_string_field({}, "")), base::Result<std::string>>);
  static_assert(std::is_same_v<decltype(http::expect_object({}, "")), base::Result<void>>);

  auto missing = FileReq::from_query({{"x", "1"}});
  ASSERT_FALSE(missing);
  // query_rejection gives status 400, prefixing the extractor's text; json_shape_rejection below
  // gives 422 with its own prefix.
  auto r = http::query_rejection(missing.error());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `file_name`");
  auto shape = FileReq::from_json(nlohmann::json::array());
  ASSERT_FALSE(shape);
  auto j = http::json_shape_rejection(shape.error());
  EXPECT_EQ(j.status, 422);
  EXPECT_EQ(j.body,
            "Failed to deserialize the JSON body into the target type: invalid type: sequence, "
            "expected struct FileReq");
}

}  // namespace
