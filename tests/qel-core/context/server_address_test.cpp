#include "qel_core/context/server_address.h"

#include <gtest/gtest.h>

namespace qel_core::context {
namespace {

// One split_host_port case. When error is non-empty, host is empty and port is ignored.
struct SplitCase {
  std::string input;
  std::string host;  // empty: error expected
  uint16_t port;
  std::string error;
};

TEST(SplitHostPort, Table) {
  const SplitCase cases[] = {
      {"a.example:443", "a.example", 443, ""},
      {"198.51.100.9:0", "198.51.100.9", 0, ""},
      {"[2001:db8::1]:8443", "2001:db8::1", 8443, ""},
      {"[2001:db8::1]", "", 0, "address has no port: [2001:db8::1]"},
      {"[2001:db8::1]:x", "", 0, "address has no port: [2001:db8::1]:x"},
      {"[2001:db8::1]x:80", "", 0, "address has no port: [2001:db8::1]x:80"},
      {"[2001:db8::1]:65536", "", 0, "address has no port: [2001:db8::1]:65536"},
      {"[]:80", "", 0, "invalid address: []:80"},
      {"[2001:db8::1", "", 0, "invalid address: [2001:db8::1"},
      {"2001:db8::1:443", "", 0, "address has no port: 2001:db8::1:443"},
      {"::ffff:192.0.2.1:80", "::ffff:192.0.2.1", 80, ""},
      {"a.example", "", 0, "address has no port: a.example"},
      {"a.example:", "", 0, "invalid address: a.example:"},
      {"a.example:65536", "", 0, "invalid address: a.example:65536"},
      {"a.example:-1", "", 0, "invalid address: a.example:-1"},
      {":80", "", 0, "invalid address: :80"},
      {"a.example:+80", "a.example", 80, ""},
      {"a.example:0080", "a.example", 80, ""},
      {"a.example:+", "", 0, "invalid address: a.example:+"},
      {"host:1:2", "", 0, "address has no port: host:1:2"},  // looks like bare IPv6
      {"h.example:1:2", "h.example:1", 2, ""},
      {"", "", 0, "address has no port: "},
  };
  for (const auto& c : cases) {
    auto r = split_host_port(c.input);
    // An empty expected error means the split must succeed.
    if (c.error.empty()) {
      // ASSERT stops the case before r is dereferenced when it holds an error.
      ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().full();
      EXPECT_EQ(r->host, c.host) << c.input;
      EXPECT_EQ(r->port, c.port) << c.input;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().full(), c.error) << c.input;
    }
  }
}

TEST(ParsePort, Refusals) {
  // An empty string, a lone sign and "-0" are refused outright. Leading whitespace is an invalid
  // digit too.
  EXPECT_EQ(parse_port("").error(), context::IntError::Empty);
  EXPECT_EQ(parse_port("+").error(), context::IntError::InvalidDigit);
  EXPECT_EQ(parse_port("-").error(), context::IntError::InvalidDigit);
  EXPECT_EQ(parse_port("-0").error(), context::IntError::InvalidDigit);
  EXPECT_EQ(parse_port("++1").error(), context::IntError::InvalidDigit);
  EXPECT_EQ(parse_port("65536").error(), context::IntError::TooLarge);
  // The first problem met while scanning decides the error. In "99999x" the value passes 65535
  // after five digits, giving TooLarge before the 'x' is reached. In "1x99999" the 'x' comes
  // second, giving InvalidDigit.
  EXPECT_EQ(parse_port("99999x").error(), context::IntError::TooLarge);
  EXPECT_EQ(parse_port("1x99999").error(), context::IntError::InvalidDigit);
  EXPECT_EQ(parse_port(" 1").error(), context::IntError::InvalidDigit);
  EXPECT_EQ(*parse_port("65535"), 65535);
  // Any number of leading zeros is accepted as long as the value fits.
  EXPECT_EQ(*parse_port("000000000000000000000065535"), 65535);
}

TEST(RsplitOnceColon, SplitsAtLast) {
  // The split happens at the last colon, and a string without any colon yields no value.
  auto s = rsplit_once_colon("a:b:c");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "a:b");
  EXPECT_EQ(s->second, "c");
  EXPECT_FALSE(rsplit_once_colon("abc"));
}

// One parse_server_address case: the expected address and protocol kind, or the exact error text.
struct ServerCase {
  std::string input;
  std::string address;
  ProtocolType kind;
  std::string error;
};

TEST(ParseServerAddress, Table) {
  const ServerCase cases[] = {
      {"quic://s.example:443", "s.example:443", ProtocolType::Quic, ""},
      {"  QUIC://S.Example:443 ", "S.Example:443", ProtocolType::Quic, ""},
      {"tcp://1.2.3.4:29872", "1.2.3.4:29872", ProtocolType::TlsTcp, ""},
      {"Wss://h/path", "h/path", ProtocolType::Wss, ""},
      {"dynamic://https://list.example/servers", "https://list.example/servers",
       ProtocolType::Dynamic, ""},
      {"s.example:29872", "s.example:29872", ProtocolType::TlsTcp, ""},
      {"tcp://", "", ProtocolType::TlsTcp, ""},
      {"", "", ProtocolType::TlsTcp, ""},
      {" udp://h:1 ", "", ProtocolType::TlsTcp, "Unknown protocol in server address:  udp://h:1 "},
      {"h:1/x://y", "", ProtocolType::TlsTcp, "Unknown protocol in server address: h:1/x://y"},
  };
  for (const auto& c : cases) {
    auto r = parse_server_address(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().full();
      EXPECT_EQ(r->address, c.address) << c.input;
      EXPECT_EQ(r->kind, c.kind) << c.input;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().full(), c.error) << c.input;
    }
  }
}

TEST(ServerAddress, WrittenFormIsSchemeAndAddress) {
  EXPECT_EQ(parse_server_address("S.example:1")->to_string(), "tcp://S.example:1");
  EXPECT_EQ(parse_server_address("QUIC://a:1")->to_string(), "quic://a:1");
  EXPECT_EQ(parse_server_address("wss://a:1")->to_string(), "wss://a:1");
  EXPECT_EQ(parse_server_address("dynamic://txt:x")->to_string(), "dynamic://txt:x");
}

}  // namespace
}  // namespace qel_core::context
