#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "corvane/stun/message.h"
#include "corvane/stun/stun.h"
#include "runtime.h"
#include "support/addr_literals.h"
#include "support/eventually.h"
#include "support/stun_responder.h"
#include "support/stun_writer.h"

namespace {

namespace asio = boost::asio;
namespace stun = corvane::stun;
using base::SocketAddr;
using test_support::StunResponder;

using support::sa;

// RFC 5769 sample IPv4 response (XOR-MAPPED-ADDRESS 192.0.2.1:32853).
const std::vector<uint8_t> kRfcIpv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// RFC 5769 sample IPv6 response (XOR-MAPPED-ADDRESS [2001:db8:1234:5678:11:2233:4455:6677]:32853).
const std::vector<uint8_t> kRfcIpv6Response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

std::optional<SocketAddr> xor_mapped_of(const std::vector<uint8_t>& msg) {
  auto attrs = stun::read_attributes(msg);
  if (!attrs) return std::nullopt;
  const auto id = *stun::transaction_id(msg);
  for (const auto& a : *attrs)
    if (a.type == stun::kAttrXorMappedAddress) return stun::decode_address(a, id);
  return std::nullopt;
}

std::vector<uint8_t> tagged(std::vector<uint8_t> msg) {
  std::copy(stun::kTxIdTag.begin(), stun::kTxIdTag.end(), msg.begin() + 8);
  return msg;
}

TEST(StunMessage, Rfc5769Vectors) {
  EXPECT_EQ(xor_mapped_of(kRfcIpv4Response), sa("192.0.2.1:32853"));
  EXPECT_EQ(xor_mapped_of(kRfcIpv6Response), sa("[2001:db8:1234:5678:11:2233:4455:6677]:32853"));
  // Our writer produces the same attribute bytes.
  stun::TxId id;
  std::copy(kRfcIpv6Response.begin() + 8, kRfcIpv6Response.begin() + 20, id.begin());
  test_support::StunWriter w(stun::kBindingResponse, id);
  w.add_address(stun::kAttrXorMappedAddress, sa("[2001:db8:1234:5678:11:2233:4455:6677]:32853"),
                true);
  EXPECT_TRUE(std::equal(w.bytes().begin() + 20, w.bytes().end(), kRfcIpv6Response.begin() + 36));
}

TEST(StunBindingRequest, LayoutAndRandomPart) {
  const auto a = stun::build_binding_request();
  const auto b = stun::build_binding_request();
  const std::vector<uint8_t> head = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), a.begin()));
  EXPECT_TRUE(std::equal(stun::kTxIdTag.begin(), stun::kTxIdTag.end(), a.begin() + 8));
  const std::vector<uint8_t> tail = {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), a.begin() + 20));
  // The two differ only in bytes 12 to 19.
  for (int i = 0; i < 28; ++i) {
    if (i < 12 || i >= 20) {
      EXPECT_EQ(a[i], b[i]) << i;
    }
  }
  EXPECT_FALSE(std::equal(a.begin() + 12, a.begin() + 20, b.begin() + 12));
}

TEST(StunBindingResponse, TagMaskAndAttributeOrder) {
  EXPECT_EQ(stun::parse_binding_response(tagged(kRfcIpv4Response)), sa("192.0.2.1:32853"));
  // Untagged (the RFC's own id lacks tag bits): nothing, though it carries an address.
  EXPECT_EQ(stun::parse_binding_response(kRfcIpv4Response), std::nullopt);
  // A superset of the tag bits passes the mask test.
  auto all_bits = kRfcIpv4Response;
  std::fill(all_bits.begin() + 8, all_bits.begin() + 12, 0xFF);
  EXPECT_EQ(stun::parse_binding_response(all_bits), sa("192.0.2.1:32853"));
  // One tag bit missing: nothing.
  auto missing = tagged(kRfcIpv4Response);
  missing[8] &= uint8_t(~0x01u);
  EXPECT_EQ(stun::parse_binding_response(missing), std::nullopt);

  stun::TxId id{};
  std::copy(stun::kTxIdTag.begin(), stun::kTxIdTag.end(), id.begin());
  test_support::StunWriter mapped_first(stun::kBindingResponse, id);
  mapped_first.add_address(stun::kAttrMappedAddress, sa("1.2.3.4:5"), false);
  mapped_first.add_address(stun::kAttrXorMappedAddress, sa("6.7.8.9:10"), true);
  EXPECT_EQ(stun::parse_binding_response(mapped_first.bytes()), sa("1.2.3.4:5"));
  test_support::StunWriter xor_first(stun::kBindingResponse, id);
  xor_first.add_address(stun::kAttrXorMappedAddress, sa("6.7.8.9:10"), true);
  xor_first.add_address(stun::kAttrMappedAddress, sa("1.2.3.4:5"), false);
  EXPECT_EQ(stun::parse_binding_response(xor_first.bytes()), sa("6.7.8.9:10"));
}

TEST(StunBindingResponse, MalformedGiveNothing) {
  const auto good = tagged(kRfcIpv4Response);
  // Shorter than a header, cut inside the declared length, declared length too large.
  EXPECT_EQ(stun::parse_binding_response(std::vector<uint8_t>(good.begin(), good.begin() + 19)),
            std::nullopt);
  EXPECT_EQ(stun::parse_binding_response(std::vector<uint8_t>(good.begin(), good.begin() + 40)),
            std::nullopt);
  auto long_decl = good;
  long_decl[2] = 0xFF;
  EXPECT_EQ(stun::parse_binding_response(long_decl), std::nullopt);
  // An attribute that claims more than the message holds ends the list.
  stun::TxId id{};
  std::copy(stun::kTxIdTag.begin(), stun::kTxIdTag.end(), id.begin());
  test_support::StunWriter w(stun::kBindingResponse, id);
  const uint8_t junk[4] = {0, 1, 2, 3};
  w.add_raw(0x8022, junk);
  auto bytes = w.bytes();
  bytes[22] = 0x00;
  bytes[23] = 0x40;  // attribute length 64 > remaining 4
  EXPECT_EQ(stun::parse_binding_response(bytes), std::nullopt);
  // A mapped address with an unknown family or too short a value.
  test_support::StunWriter bad(stun::kBindingResponse, id);
  const uint8_t fam3[8] = {0, 3, 0, 80, 1, 2, 3, 4};
  bad.add_raw(stun::kAttrMappedAddress, fam3);
  EXPECT_EQ(stun::parse_binding_response(bad.bytes()), std::nullopt);
  // Random bytes of every length never crash.
  std::vector<uint8_t> noise;
  for (int n = 0; n < 200; ++n) {
    noise.push_back(uint8_t(n * 37 + 11));
    (void)stun::parse_binding_response(noise);
    (void)stun::read_attributes(noise);
  }
}

TEST(StunOutstandingRequests, OnlyTheQueriedServerWithTheRightId) {
  stun::OutstandingRequests pending(2);
  const auto req = stun::build_binding_request();
  const SocketAddr server = sa("127.0.0.1:3478");
  pending.add(req, server);
  stun::TxId id;
  std::copy(req.begin() + 8, req.begin() + 20, id.begin());
  test_support::StunWriter answer(stun::kBindingResponse, id);
  answer.add_address(stun::kAttrXorMappedAddress, sa("198.51.100.9:4000"), true);

  EXPECT_EQ(pending.match(answer.bytes(), sa("127.0.0.2:3478")), std::nullopt);  // other host
  EXPECT_EQ(pending.match(answer.bytes(), sa("127.0.0.1:3479")), std::nullopt);  // other port
  auto other = stun::build_binding_request();
  stun::TxId other_id;
  std::copy(other.begin() + 8, other.begin() + 20, other_id.begin());
  test_support::StunWriter forged(stun::kBindingResponse, other_id);
  forged.add_address(stun::kAttrXorMappedAddress, sa("203.0.113.1:1"), true);
  EXPECT_EQ(pending.match(forged.bytes(), server), std::nullopt);  // unknown id

  EXPECT_EQ(pending.match(answer.bytes(), sa("[::ffff:127.0.0.1]:3478")), sa("198.51.100.9:4000"));
  EXPECT_EQ(pending.match(answer.bytes(), server), std::nullopt);  // answered once only

  // Bounded: the oldest request is forgotten.
  for (int i = 0; i < 5; ++i) pending.add(stun::build_binding_request(), server);
  EXPECT_EQ(pending.size(), 2u);
}

class StunQuery : public ::testing::Test {
 protected:
  corvane_test::Runtime rt;
  // Answers never wait out the time-out, so a long one keeps the counts exact
  // on a loaded machine; silence waits out the short one.
  stun::Timings patient{std::chrono::milliseconds(5000)};
  stun::Timings fast{std::chrono::milliseconds(200)};

  base::Result<stun::StunResult> query(const StunResponder& server, stun::QueryId id, bool change,
                                       SocketAddr* local = nullptr, bool silence_expected = false) {
    const auto t = silence_expected ? fast : patient;
    return rt.run([&]() -> asio::awaitable<base::Result<stun::StunResult>> {
      asio::ip::udp::socket s(co_await asio::this_coro::executor);
      s.open(asio::ip::udp::v4());
      s.bind(SocketAddr(asio::ip::make_address_v4("127.0.0.1"), 0));
      s.connect(server.address());
      if (local) *local = s.local_endpoint();
      co_return co_await stun::stun_query(s, "stun.test:3478", id, change, change, t);
    });
  }
};

TEST_F(StunQuery, AnswerGivesMappedAndChangedAddress) {
  StunResponder server(StunResponder::Options{});
  SocketAddr local;
  const stun::QueryId id{0x01020304, 0x05060708090A0B0Cull};
  auto r = query(server, id, true, &local);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->mapped, local);
  ASSERT_TRUE(r->changed);
  EXPECT_EQ(r->changed->port(), uint16_t(server.address().port() + 1));
  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.requests()[0];
  ASSERT_EQ(req.size(), 28u);
  const std::vector<uint8_t> expected = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42, 0x01, 0x02,
                                         0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                                         0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x60};
  EXPECT_EQ(req, expected);
}

TEST_F(StunQuery, FailuresUseBothAttempts) {
  struct Case {
    const char* name;
    StunResponder::Options options;
    bool silence;  // no attempt is answered with the right id
  };
  StunResponder::Options no_mapped;
  no_mapped.mapped_address = false;
  no_mapped.xor_mapped_address = false;
  StunResponder::Options silent;
  silent.silent = true;
  StunResponder::Options wrong_id;
  wrong_id.wrong_txid = true;
  for (const auto& c : {Case{"no mapped address", no_mapped, false}, Case{"silence", silent, true},
                        Case{"wrong transaction id", wrong_id, true}}) {
    StunResponder server(c.options);
    auto r = query(server, stun::QueryId{1, 2}, false, nullptr, c.silence);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().full(), "stun response err") << c.name;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::Other);
    // The client gives up without an answer: the server may read the last
    // request after that.
    ASSERT_TRUE(support::eventually([&] { return server.request_count() >= 2; }))
        << c.name << ": " << server.request_count();
    EXPECT_EQ(server.request_count(), 2u) << c.name;
    // Both attempts carry the same transaction id and clear change flags.
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], reqs[1]);
    EXPECT_EQ(reqs[0][27], 0);
  }
}

// An answer with another transaction id (reporting another port) is dropped
// and the wait for the right one goes on; an answer without a mapped address
// makes the client ask again at once, and the answer to that counts.
TEST_F(StunQuery, WrongIdIsDroppedAndTheRightAnswerCounts) {
  struct Case {
    const char* name;
    StunResponder::Options options;
    std::size_t requests;
  };
  StunResponder::Options stray;
  stray.stray_before_answer = true;
  StunResponder::Options unmapped;
  unmapped.unmapped_first = 1;
  for (const auto& c : {Case{"a wrong id before the right answer", stray, 1},
                        Case{"no mapped address in the first answer", unmapped, 2}}) {
    StunResponder server(c.options);
    SocketAddr local;
    auto r = query(server, stun::QueryId{7, 8}, false, &local);
    ASSERT_TRUE(r) << c.name << ": " << r.error().full();
    EXPECT_EQ(r->mapped, local) << c.name;
    EXPECT_EQ(server.request_count(), c.requests) << c.name;
  }
}

}  // namespace
