/*
 * Tests the check that sorts a TLS server name into a DNS name, an IP address or a refusal. Each
 * refusal must carry the same error text. Accepted names must keep their text exactly as given. A
 * separate test pins the 253-character limit of `is_dns_name`.
 */
#include "qel_core/tls/server_name.h"

#include <gtest/gtest.h>

namespace qel_core::tls {
namespace {

// One table row: the input text and the kind it must be given.
struct NameCase {
  std::string text;
  // An empty optional means the name must be refused rather than classified.
  std::optional<TlsServerName::Kind> kind;  // none: refused
};

TEST(TlsServerName, ClassifiesDnsNamesAddressesAndRefusals) {
  using K = TlsServerName::Kind;
  // The longest label DNS allows; one more character (the row after it) must be refused.
  const std::string label63(63, 'a');
  // Rows cover dots at either end and doubled, hyphens at label edges, an underscore, a space, and
  // the all-digit cases: a full dotted quad is an address, while "10.0.0" and "123" are neither.
  const std::vector<NameCase> cases = {
      {"relay.example.com", K::Dns},
      {"localhost", K::Dns},
      {"relay.example.com.", K::Dns},
      {"a_b.example", K::Dns},
      {"x-1.example", K::Dns},
      {label63 + ".example", K::Dns},
      {label63 + "a.example", std::nullopt},
      {"-a.example", std::nullopt},
      {"a-.example", std::nullopt},
      {"a..example", std::nullopt},
      {"a b.example", std::nullopt},
      {"10.0.0.1", K::Address},  // last label all digits: no DNS name
      {"2001:db8::1", K::Address},
      {"::1", K::Address},
      {"[::1", std::nullopt},
      {"[::1]", std::nullopt},
      {"10.0.0", std::nullopt},
      {"123", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = tls_server_name(c.text);
    if (c.kind) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(r->kind, *c.kind) << c.text;
      // The text is kept as given, trailing dot included, so nothing downstream sees a normalised
      // form.
      EXPECT_EQ(r->text, c.text);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // Every kind of refusal yields this one text, so the cause is not told apart.
      EXPECT_EQ(r.error().full(), "Invalid server name for TLS") << c.text;
    }
  }
}

TEST(TlsServerName, LengthLimitIs253) {
  // Built from ten-character labels ("abcdefghi.") until it passes 253, then cut: 25 labels make
  // 250 characters and "abc" ends it, so it holds exactly 253.
  std::string name;
  while (name.size() < 253) name += "abcdefghi.";
  name.resize(253);
  // Guards against the cut landing on a dot, which would leave an empty last label.
  if (name.back() == '.') name.back() = 'x';
  EXPECT_TRUE(is_dns_name(name));
  EXPECT_FALSE(is_dns_name(name + "x"));
}

}  // namespace
}  // namespace qel_core::tls
