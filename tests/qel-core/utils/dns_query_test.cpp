// The DNS TXT client: the query bytes, the reply checks over hostile
// datagrams, and whole queries against a responder on loopback whose answers
// are written out byte by byte.
#include "qel_core/utils/dns_query.h"

#include <gtest/gtest.h>

#include "support/dns_responder.h"
#include "support/eventually.h"
#include "support/io_runner.h"

namespace qel_core::utils {
namespace {

using test_support::DnsBytes;
using test_support::DnsResponder;

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

TEST(DnsCodec, TxtQueryGoldenBytes) {
  const auto expected =
      bytes({0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x61,
             0x07, 0x65, 0x78, 0x61, 0x6D, 0x70, 0x6C, 0x65, 0x00, 0x00, 0x10, 0x00, 0x01});
  EXPECT_EQ(build_dns_query("a.example", kDnsTypeTxt, 0x1234), expected);
  EXPECT_EQ(build_dns_query("a.example.", kDnsTypeTxt, 0x1234), expected);
  // The id is the only part that varies.
  auto other = build_dns_query("a.example", kDnsTypeTxt, 0xBEEF);
  EXPECT_EQ(other[0], 0xBE);
  EXPECT_EQ(other[1], 0xEF);
  EXPECT_TRUE(std::equal(other.begin() + 2, other.end(), expected.begin() + 2));
  // A 63-byte label is encoded like any other.
  const std::string label(63, 'x');
  auto long_label = build_dns_query(label + ".example", kDnsTypeTxt, 1);
  EXPECT_EQ(long_label[12], 63);
  EXPECT_EQ(long_label.size(), 12u + 1 + 63 + 1 + 7 + 1 + 4);
}

TEST(DnsCodec, ValidDomains) {
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  std::string d253;
  while (d253.size() < 253) d253 += (d253.empty() ? "" : ".") + std::string(9, 'b');
  d253.resize(253);
  struct Case {
    std::string domain;
    bool valid;
  } cases[] = {
      {"a.example", true},
      {"a.example.", true},
      {"a", true},
      {l63 + ".example", true},
      {l64 + ".example", false},
      {"", false},
      {".", false},
      {"a..example", false},
      {".a.example", false},
      {"a.example..", false},
      {d253, true},
      {d253 + "x", false},
      {"ünïcode.example", true},
      {"sp ace.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(is_valid_domain(c.domain), c.valid);
  }
}

TEST(DnsCodec, ResponseCodeNames) {
  const std::pair<int, std::string> cases[] = {
      {1, "FormatError"}, {2, "ServerFailure"}, {3, "NameError"},     {4, "NotImplemented"},
      {5, "Refused"},     {6, "Reserved(6)"},   {15, "Reserved(15)"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(dns_rcode_name(uint8_t(code)), name);
}

// A reply to the golden query, with records appended.
DnsBytes reply_to(const DnsBytes& query, uint16_t flags, const std::vector<DnsBytes>& records) {
  return test_support::dns_reply(query, flags, records);
}

TEST(DnsCodec, RepliesThatAreNotOursAreIgnored) {
  const auto query = build_dns_query("a.example", kDnsTypeTxt, 0x1234);
  const DnsQuestion q{"a.example", kDnsTypeTxt, 0x1234};
  const auto good = reply_to(query, 0x8180, {test_support::txt_record({"x"})});
  auto other_question = build_dns_query("b.example", kDnsTypeTxt, 0x1234);
  auto other_type = build_dns_query("a.example", 1, 0x1234);
  struct Case {
    const char* name;
    DnsBytes message;
  } cases[] = {
      {"short", DnsBytes(good.begin(), good.begin() + 11)},
      {"wrong id", test_support::dns_reply(query, 0x8180, {}, 0x0001)},
      {"QR clear", reply_to(query, 0x0180, {})},
      {"another question", reply_to(other_question, 0x8180, {})},
      {"another type", reply_to(other_type, 0x8180, {})},
      {"no question",
       [&] {
         DnsBytes m(good.begin(), good.begin() + 12);
         m[5] = 0;
         return m;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_dns_reply(c.message, q);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_FALSE(r->has_value());
  }
  auto ok = parse_dns_reply(good, q);
  ASSERT_TRUE(ok && *ok);
  ASSERT_EQ((*ok)->answers.size(), 1u);
  EXPECT_EQ((*ok)->answers[0].type, kDnsTypeTxt);
  // The echoed name may differ in case.
  auto upper = good;
  upper[13] = 'A';
  auto r = parse_dns_reply(upper, q);
  ASSERT_TRUE(r && *r);
}

TEST(DnsCodec, BrokenRepliesFailWithoutReadingPastTheEnd) {
  const auto query = build_dns_query("a.example", kDnsTypeTxt, 7);
  const DnsQuestion q{"a.example", kDnsTypeTxt, 7};
  const auto txt = test_support::txt_record({"hello"});
  auto with_count = [&](uint16_t n, const DnsBytes& tail) {
    auto m = reply_to(query, 0x8180, {});
    m[6] = uint8_t(n >> 8);
    m[7] = uint8_t(n);
    m.insert(m.end(), tail.begin(), tail.end());
    return m;
  };
  DnsBytes rdata_past = txt;
  rdata_past[11] = 200;                         // record data length beyond the datagram
  DnsBytes self_pointer = bytes({0xC0, 0x1B});  // the answer's owner points at itself
  DnsBytes forward_pointer = bytes({0xC0, 0x30});
  DnsBytes label_past = bytes({0x3F, 'a'});
  DnsBytes long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'z');
  }
  long_name.push_back(0);
  struct Case {
    const char* name;
    DnsBytes message;
  } cases[] = {
      {"record data past the end", with_count(1, rdata_past)},
      {"more answers than present", with_count(2, txt)},
      {"record header cut", with_count(1, DnsBytes(txt.begin(), txt.begin() + 6))},
      {"pointer loop", with_count(1, self_pointer)},
      {"forward pointer", with_count(1, forward_pointer)},
      {"label past the end", with_count(1, label_past)},
      {"name over 255 bytes", with_count(1, long_name)},
      {"reserved label type", with_count(1, bytes({0x80, 0x00}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_dns_reply(c.message, q);
    EXPECT_FALSE(r.has_value());
  }
  // 64 KiB of answers: read, bounded by the datagram.
  DnsBytes many;
  for (int i = 0; i < 3000; ++i) many.insert(many.end(), txt.begin(), txt.end());
  auto big = with_count(3000, many);
  auto r = parse_dns_reply(big, q);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->answers.size(), 3000u);
}

TEST(DnsCodec, TxtStringsOfARecordStayApart) {
  const auto query = build_dns_query("a.example", kDnsTypeTxt, 7);
  const std::string s300(255, 'p');
  auto m =
      reply_to(query, 0x8180,
               {test_support::txt_record({"one"}), test_support::cname_record(),
                test_support::txt_record({"two", "", s300}), test_support::txt_record({"four"})});
  auto texts = txt_strings(m);
  ASSERT_TRUE(texts.has_value()) << texts.error().full();
  EXPECT_EQ(*texts, (std::vector<std::string>{"one", "two", "", s300, "four"}));
  auto bad = reply_to(query, 0x8180,
                      {test_support::txt_record({"fine"}), test_support::txt_record({"\xff\xfe"})});
  auto r = txt_strings(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "record type txt is not string");
}

// Queries against responders on loopback.
class DnsTxt : public ::testing::Test {
 protected:
  // Answers never wait out the reply wait, so a long one keeps the counts
  // exact on a loaded machine; silence waits out the short one.
  static constexpr std::chrono::milliseconds kPatient{5000};
  static constexpr std::chrono::milliseconds kShort{300};

  TxtQueryOptions options(std::vector<base::SocketAddr> resolvers,
                          std::chrono::milliseconds reply_wait = kPatient) {
    TxtQueryOptions o;
    o.resolvers = std::move(resolvers);
    o.timings.reply_wait = reply_wait;
    return o;
  }
  // The address of a resolver that has gone: its port refuses at once.
  static base::SocketAddr closed_port() {
    DnsResponder gone([](std::span<const uint8_t>) { return std::vector<DnsBytes>{}; });
    return gone.address();
  }
  base::Result<std::vector<std::string>> query(const std::string& domain, TxtQueryOptions o) {
    return runner.run([&] { return query_txt_records(domain, o); });
  }
  test_support::IoRunner runner;
};

TEST_F(DnsTxt, StringsInAnswerOrder) {
  DnsResponder dns(test_support::txt_answerer({{"one"}, {"two", "three"}, {"four"}}));
  auto r = query("list.example", options({dns.address()}));
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(*r, (std::vector<std::string>{"one", "two", "three", "four"}));
  // A trailing dot asks the very same question.
  auto dotted = query("list.example.", options({dns.address()}));
  ASSERT_TRUE(dotted.has_value());
  const auto queries = dns.queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_TRUE(std::equal(queries[0].begin() + 2, queries[0].end(), queries[1].begin() + 2,
                         queries[1].end()));
}

TEST_F(DnsTxt, StrayRepliesAreIgnoredAndTheWaitGoesOn) {
  // Before the right reply: another id, QR clear, another question.
  DnsResponder dns([](std::span<const uint8_t> q) {
    const DnsBytes query(q.begin(), q.end());
    const auto rr = std::vector<DnsBytes>{test_support::txt_record({"right"})};
    auto other_question = query;
    other_question[13] = 'x';
    return std::vector<DnsBytes>{
        test_support::dns_reply(query, 0x8180, {test_support::txt_record({"wrong id"})}, 0x5555),
        test_support::dns_reply(query, 0x0180, {test_support::txt_record({"qr clear"})}),
        test_support::dns_reply(other_question, 0x8180, {test_support::txt_record({"other"})}),
        test_support::dns_reply(query, 0x8180, rr)};
  });
  auto r = query("list.example", options({dns.address()}));
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(*r, std::vector<std::string>{"right"});
  EXPECT_EQ(dns.query_count(), 1u);
}

// Silence and answers are asked in queries of their own: silence waits out a
// short reply wait, which a slow answer could miss as well.
TEST_F(DnsTxt, OneIdPerResolverRepeatedByRetransmissions) {
  uint16_t next = 0x0100;
  {
    // Three attempts at a silent resolver, one id; then the next resolver
    // (a closed port, refusing at once) under an id of its own.
    DnsResponder silent([](std::span<const uint8_t>) { return std::vector<DnsBytes>{}; });
    auto o = options({silent.address(), closed_port()}, kShort);
    o.make_id = [&next] { return next++; };
    auto r = query("list.example", o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_code(), ECONNREFUSED) << r.error().full();
    EXPECT_EQ(next, 0x0102);
    // The client gave up without an answer: the resolver may read the last
    // attempt after that.
    ASSERT_TRUE(support::eventually([&] { return silent.query_count() >= 3; }))
        << silent.query_count();
    const auto asked = silent.queries();
    ASSERT_EQ(asked.size(), 3u);  // three attempts
    for (const auto& q : asked) {
      EXPECT_EQ(q[0], 0x01);
      EXPECT_EQ(q[1], 0x00);
    }
  }
  // A resolver that fails at once, then one that answers: each asked once,
  // each under an id of its own.
  next = 0x0100;
  DnsResponder failing([](std::span<const uint8_t> q) {
    return std::vector<DnsBytes>{test_support::dns_reply(q, 0x8182, {})};
  });
  DnsResponder dns(test_support::txt_answerer({{"ok"}}));
  auto o = options({failing.address(), dns.address()});
  o.make_id = [&next] { return next++; };
  auto r = query("list.example", o);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  const auto first = failing.queries();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][0], 0x01);
  EXPECT_EQ(first[0][1], 0x00);
  const auto second = dns.queries();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0][0], 0x01);
  EXPECT_EQ(second[0][1], 0x01);
}

TEST_F(DnsTxt, FailuresMoveOnAndTheLastOneIsTheResult) {
  const auto rcode = [](uint16_t flags) {
    return [flags](std::span<const uint8_t> q) {
      return std::vector<DnsBytes>{test_support::dns_reply(q, flags, {})};
    };
  };
  const auto cname_only = [](std::span<const uint8_t> q) {
    return std::vector<DnsBytes>{
        test_support::dns_reply(q, 0x8180, {test_support::cname_record()})};
  };
  const auto broken = [](std::span<const uint8_t> q) {
    auto m = test_support::dns_reply(q, 0x8180, {});
    m[7] = 1;  // one answer announced, none present
    return std::vector<DnsBytes>{m};
  };
  const auto not_utf8 = test_support::txt_answerer({{"ok", "\xc3\x28"}});
  struct Case {
    const char* name;
    test_support::DnsAnswerer first, second;
    std::string error;  // "{dns}" stands for the second resolver's address
  } cases[] = {
      {"NameError twice", rcode(0x8183), rcode(0x8183),
       "response_code NameError DNS {dns} domain \"list.example\""},
      {"reserved rcode", rcode(0x8180 | 11), rcode(0x8180 | 6),
       "response_code Reserved(6) DNS {dns} domain \"list.example\""},
      {"no answers", rcode(0x8180), rcode(0x8180),
       "No records received DNS {dns} domain \"list.example\""},
      {"CNAME only", cname_only, cname_only, "DNS query failed \"list.example\""},
      {"error then no TXT", rcode(0x8182), cname_only,
       "response_code ServerFailure DNS {first} domain \"list.example\""},
      {"unreadable", broken, broken, "domain \"list.example\" DNS {dns} data error: "},
      {"not utf-8", not_utf8, not_utf8, "record type txt is not string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsResponder first(c.first);
    DnsResponder second(c.second);
    auto r = query("list.example", options({first.address(), second.address()}));
    ASSERT_FALSE(r.has_value());
    std::string expected = c.error;
    if (auto at = expected.find("{dns}"); at != std::string::npos)
      expected.replace(at, 5, base::to_string(second.address()));
    if (auto at = expected.find("{first}"); at != std::string::npos)
      expected.replace(at, 7, base::to_string(first.address()));
    EXPECT_TRUE(r.error().full().starts_with(expected)) << r.error().full();
    EXPECT_EQ(first.query_count(), 1u);
    EXPECT_EQ(second.query_count(), 1u);
  }
}

TEST_F(DnsTxt, SilentAndClosedResolvers) {
  DnsResponder silent([](std::span<const uint8_t>) { return std::vector<DnsBytes>{}; });
  auto r = query("list.example", options({silent.address()}, kShort));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "DNS " + base::to_string(silent.address()) + " recv error ");
  // The client gave up without an answer: the resolver may read the last
  // attempt after that.
  ASSERT_TRUE(support::eventually([&] { return silent.query_count() >= 3; }))
      << silent.query_count();
  EXPECT_EQ(silent.query_count(), 3u);
  // A closed port answers at once with a refusal: no waiting it out.
  auto o = options({closed_port()}, std::chrono::hours(1));
  auto refused = query("list.example", o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_code(), ECONNREFUSED) << refused.error().full();
}

TEST_F(DnsTxt, InvalidDomainsSendNothing) {
  DnsResponder dns(test_support::txt_answerer({{"ok"}}));
  for (std::string domain : {std::string(64, 'a') + ".example", std::string("a..example"),
                             std::string(""), std::string(254, 'a')}) {
    auto r = query(domain, options({dns.address(), dns.address()}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().full().starts_with("invalid domain \"")) << r.error().full();
  }
  EXPECT_EQ(dns.query_count(), 0u);
}

}  // namespace
}  // namespace qel_core::utils
