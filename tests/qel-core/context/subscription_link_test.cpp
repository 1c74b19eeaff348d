// Join links: the checks in their order, with the edge cases of each.
#include <gtest/gtest.h>

#include "base/base64url.h"
#include "qel_core/context/subscription_link.h"
#include "support/bytes.h"

namespace qel_core::context {
namespace {

// Wraps the test encoder, which writes base64url without padding, as Base64Url below checks.
std::string b64(std::string_view text) {
  return test_support::base64url_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Gives n bytes of 0x07 encoded. The default of 32 is the only length the rows expect to be
// accepted.
std::string key_text(size_t n = 32) { return b64(std::string(n, '\x07')); }

// v is inserted raw, so rows can pass a number, a negative or a quoted string. The other four go
// inside quotes without escaping.
std::string payload(std::string_view v, std::string_view server, std::string_view cert,
                    std::string_view join, std::string_view key) {
  return fmt::format(
      R"({{"v":{},"server":"{}","cert_mode":"{}","join_id":"{}","credential_key":"{}"}})", v,
      server, cert, join, key);
}

std::string link(std::string_view json) { return std::string(kJoinLinkPrefix) + b64(json); }

// kGood is a payload that every check accepts, and the other rows change one member of it.
const std::string kGood = payload("2", "tcp://127.0.0.1:443", "standard", "join-1", key_text());

TEST(SubscriptionLink, ParsesTheFiveMembers) {
  // Leading spaces and a trailing newline around the link are accepted, and the key decodes to 32
  // bytes of 7.
  auto r = parse_subscription_link("  " + link(kGood) + "\n");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->server, "tcp://127.0.0.1:443");
  EXPECT_EQ(r->cert_mode, "standard");
  EXPECT_EQ(r->join_id, "join-1");
  std::array<uint8_t, 32> key;
  key.fill(7);
  EXPECT_EQ(r->credential_key, key);
  // Two parses differ only in the instance id.
  auto again = parse_subscription_link(link(kGood));
  ASSERT_TRUE(again);
  // Each parse draws a new instance_id. Once it is copied across, the two results must compare
  // equal in every other member.
  EXPECT_NE(again->instance_id, r->instance_id);
  again->instance_id = r->instance_id;
  EXPECT_EQ(*again, *r);
}

TEST(SubscriptionLink, Table) {
  const std::string k = key_text();
  // The join ID limit sits at 64 characters: join64 passes and one more 'j' fails. chinese is 22
  // copies of a three-byte UTF-8 character, 66 bytes in all.
  const std::string join64(64, 'j');
  std::string chinese;
  for (int i = 0; i < 22; ++i) chinese += "中";
  struct Row {
    std::string text;
    std::string expect;  // error text (full form starts with it), or "ok"
  };
  const std::vector<Row> rows = {
      {link(kGood).replace(0, 4, "QEL2"), "不是受支持的 QEL2 订阅链接"},
      {"qel2://join/1/" + b64(kGood), "不是受支持的 QEL2 订阅链接"},
      {link(kGood) + "=", "订阅链接 Base64URL 载荷无效"},
      {std::string(kJoinLinkPrefix) + "e30=", "订阅链接 Base64URL 载荷无效"},
      {std::string(kJoinLinkPrefix) + "a+b/", "订阅链接 Base64URL 载荷无效"},
      {link("not json"), "订阅链接 JSON 载荷无效"},
      {link(kGood + " x"), "订阅链接 JSON 载荷无效"},
      {link(R"({"v":2,"server":"s","cert_mode":"standard","join_id":"j"})"),
       "订阅链接 JSON 载荷无效"},
      {link(
           R"({"v":2,"v":2,"server":"s","cert_mode":"standard","join_id":"j","credential_key":"k"})"),
       "订阅链接 JSON 载荷无效"},
      {link(payload("256", "s", "standard", "j", k)), "订阅链接 JSON 载荷无效"},
      {link(payload("-1", "s", "standard", "j", k)), "订阅链接 JSON 载荷无效"},
      {link(payload("\"2\"", "s", "standard", "j", k)), "订阅链接 JSON 载荷无效"},
      {link(payload("1", "", "skip", "j", k)), "不支持的订阅链接版本 1"},
      {link(payload("2", "", "standard", "j", k)), "订阅链接未包含服务端地址"},
      {link(payload("2", "s", " SKIP ", "j", k)), "订阅链接接入禁止跳过服务端证书校验"},
      {link(payload("2", "s", "", "j", k)), "Unknown certificate validation mode: "},
      {link(payload("2", "s", "standard", "j", key_text(31))), "订阅链接凭据长度无效"},
      {link(payload("2", "s", "standard", "j", k + "=")), "订阅链接凭据无效"},
      {link(payload("2", "s", "standard", "", k)), "订阅链接接入 ID 无效"},
      {link(payload("2", "s", "standard", join64, k)), "ok"},
      {link(payload("2", "s", "standard", join64 + "j", k)), "订阅链接接入 ID 无效"},
      {link(payload("2", "s", "standard", chinese, k)), "订阅链接接入 ID 无效"},
      {link(payload("2", "dynamic://txt:x", "standard", "j", k)), "订阅链接不支持 dynamic:// 地址"},
      {link(payload("2", "ftp://h:1", "standard", "j", k)),
       "Unknown protocol in server address: ftp://h:1"},
      {link(payload("2", "nas:29872", "standard", "j", k)), "ok"},
      // The array form, and unknown members beside the five.
      {link(fmt::format(R"([2,"wss://h:1","standard","j","{}"])", k)), "ok"},
      {link(fmt::format(R"([2,"wss://h:1","standard","j"])")), "订阅链接 JSON 载荷无效"},
      {link(fmt::format(
           R"({{"x":[1],"v":2,"server":"s","cert_mode":"standard","join_id":"j","credential_key":"{}"}})",
           k)),
       "ok"},
  };
  for (const auto& row : rows) {
    auto r = parse_subscription_link(row.text);
    if (row.expect == "ok") {
      EXPECT_TRUE(r) << row.text << ": " << r.error().full();
      continue;
    }
    ASSERT_FALSE(r) << row.text;
    // Only the start of full() is compared, so any context appended after the message does not
    // matter.
    EXPECT_TRUE(r.error().full().starts_with(row.expect))
        << row.text << ": " << r.error().full() << " (expected " << row.expect << ")";
  }
}

TEST(SubscriptionLink, ServerKeptAsWritten) {
  auto r = parse_subscription_link(link(payload("2", "nas:29872", "standard", "j", key_text())));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->server, "nas:29872");
}

TEST(Base64Url, RoundTripAndStrictness) {
  for (size_t n = 0; n < 40; ++n) {
    std::vector<uint8_t> bytes(n);
    // i * 37 + 1 wraps modulo 256 and gives each length a varied byte pattern.
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 37 + 1);
    auto text = test_support::base64url_encode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = base::base64url_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  // Decoding is strict. "AB" leaves nonzero unused bits, "AAAAA" is a length no byte count encodes
  // to (5 mod 4 is 1), and padding is refused.
  EXPECT_FALSE(base::base64url_decode("AB"));  // unused bits not zero
  EXPECT_TRUE(base::base64url_decode("AA"));
  EXPECT_FALSE(base::base64url_decode("AAAAA"));  // one character over
  EXPECT_FALSE(base::base64url_decode("AA=="));
}

}  // namespace
}  // namespace qel_core::context
