/*
 * Checks the error type: an Error carries a kind, an optional text, an optional OS code and a
 * stack of context strings, and full() joins them. Result values built by fail and failf gain
 * context through with_context. The same file also covers Ipv4 and Ipv4Net parsing and masking and
 * the hex helpers.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/hex.h"
#include "base/ipv4.h"

namespace base {
namespace {

TEST(Error, FullFormPutsOutermostContextFirst) {
  Error e(ErrorKind::InvalidData, "bad tag");
  // Each context call adds an outer layer, so the one added last, the tunnel, prints first in
  // full().
  e.context("open packet").context("tunnel 10.0.0.2");
  EXPECT_EQ(e.full(), "tunnel 10.0.0.2: open packet: bad tag");
  EXPECT_EQ(e.text(), "bad tag");
  EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
}

TEST(Error, MissingTextShowsKind) {
  // With no text, the kind's display name stands in, and context is still prefixed to it, as in
  // "connect: timed out".
  EXPECT_EQ(Error(ErrorKind::InvalidInput).full(), "invalid input");
  Result<int> r = fail(ErrorKind::TimedOut);
  auto passed = with_context(std::move(r), "connect");
  EXPECT_EQ(passed.error().full(), "connect: timed out");
  EXPECT_EQ(fmt::format("{}", failf(ErrorKind::Other, "n={}", 5).error()), "n=5");
}

TEST(Error, OsErrorsKeepTheirCode) {
  struct Case {
    int code;
    ErrorKind kind;
    const char* name;
  } cases[] = {{EADDRINUSE, ErrorKind::Io, "address in use"},
               {EACCES, ErrorKind::Io, "permission denied"},
               {ETIMEDOUT, ErrorKind::TimedOut, "timed out"},
               {EINVAL, ErrorKind::InvalidInput, "invalid input"},
               {ECONNREFUSED, ErrorKind::Io, "connection refused"}};
  for (const auto& c : cases) {
    auto e = Error::os(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.os_code(), c.code);
    EXPECT_TRUE(e.is_os(c.code));
    EXPECT_EQ(e.text(), fmt::format("{} (os error {})", std::strerror(c.code), c.code));
    // The debug form names a finer kind than kind() returns: EADDRINUSE gives Io from kind() but
    // "address in use" here.
    EXPECT_EQ(e.debug(), fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", c.code, c.name,
                                     std::strerror(c.code)));
    // Context on the way up keeps the code.
    e.context("bind 0.0.0.0:4000");
    EXPECT_EQ(e.os_code(), c.code);
  }
  EXPECT_EQ(Error::os(EADDRINUSE).full(), "Address already in use (os error 98)");
  // An error built without an OS code does not match code 0.
  EXPECT_FALSE(Error(ErrorKind::Io, "x").is_os(0));
  EXPECT_EQ(Error(ErrorKind::InvalidData, "bad").debug(),
            "Custom { kind: invalid data, error: \"bad\" }");
}

TEST(Error, FromSystemErrorCode) {
  auto refused =
      Error::from_code(boost::system::error_code(ECONNREFUSED, boost::system::system_category()));
  EXPECT_TRUE(refused.is_os(ECONNREFUSED));
  auto eof = Error::from_code(boost::asio::error::eof);
  EXPECT_EQ(eof.kind(), ErrorKind::Closed);
  EXPECT_EQ(eof.full(), "end of stream");
  // An os_code of 0 means there is no OS code; eof maps to Closed with its own text.
  EXPECT_EQ(eof.os_code(), 0);
}

TEST(Ipv4, ParseAndPrint) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"10.0.0.1", true},   {"255.255.255.255", true}, {"0.0.0.0", true},
               {"256.0.0.1", false}, {"1.2.3", false},          {"1.2.3.4.5", false},
               {"01.2.3.4", false},  {"1.2.3.4 ", false},       {"", false},
               {"1..3.4", false},    {"0.0.0.10", true},        {"1.2.3.0004", false},
               {"-1.2.3.4", false}};
  for (const auto& c : cases) {
    auto a = Ipv4::parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(Ipv4::parse("10.26.0.5")->to_string(), "10.26.0.5");
  // The first octet lands in the high byte: 10, 26, 0, 5 become 0x0A, 0x1A, 0x00, 0x05.
  EXPECT_EQ(Ipv4::parse("10.26.0.5")->value(), 0x0A1A0005u);
}

TEST(Ipv4Net, MaskNetworkContains) {
  auto n = Ipv4Net::parse("10.26.0.7/24");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->network().to_string(), "10.26.0.0");
  EXPECT_EQ(n->broadcast().to_string(), "10.26.0.255");
  EXPECT_TRUE(n->contains(Ipv4(10, 26, 0, 200)));
  EXPECT_FALSE(n->contains(Ipv4(10, 26, 1, 1)));
  // Both ends of the prefix range are checked: /0 keeps no bits and /32 keeps all of them. The
  // last line shows that a /0 net contains every address.
  EXPECT_EQ(prefix_mask(0), 0u);
  EXPECT_EQ(prefix_mask(32), 0xFFFFFFFFu);
  EXPECT_FALSE(Ipv4Net::parse("10.0.0.0/33"));
  EXPECT_FALSE(Ipv4Net::parse("10.0.0.0/"));
  EXPECT_TRUE(Ipv4Net(Ipv4(1, 2, 3, 4), 0).contains(Ipv4(200, 1, 1, 1)));
}

TEST(Hex, TextAndDigits) {
  std::vector<uint8_t> bytes{0x00, 0xAB, 0x7F, 0xFF};
  EXPECT_EQ(to_hex(bytes), "00ab7fff");
  EXPECT_EQ(hex_digit_value('A'), 10);
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
}

}  // namespace
}  // namespace base
