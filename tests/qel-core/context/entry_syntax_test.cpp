// Parsing and writing of the configuration's list entries.
#include <gtest/gtest.h>

#include "base/socket_addr.h"
#include "qel_core/context/peer_address.h"
#include "qel_core/context/port_mapping.h"
#include "qel_core/context/punch_model_rule.h"
#include "qel_core/context/turn_rule.h"

namespace qel_core::context {
namespace {

// Each row: input, then either the written form of the parsed record or the
// error text (prefixed with "!").
template <class T>
void check_table(std::initializer_list<std::pair<std::string, std::string>> rows) {
  for (const auto& [input, expect] : rows) {
    auto r = T::from_str(input);
    // A leading "!" marks an error row, and the text after it must match the whole error.
    if (expect.starts_with('!')) {
      // On an unexpected success, the parsed record's written form is shown to explain the
      // failure.
      ASSERT_FALSE(r.has_value()) << input << " -> " << r->to_string();
      EXPECT_EQ(r.error().full(), expect.substr(1)) << input;
    } else {
      ASSERT_TRUE(r.has_value()) << input << ": " << r.error().full();
      EXPECT_EQ(r->to_string(), expect) << input;
      // The written form reads back to the same record.
      auto again = T::from_str(r->to_string());
      ASSERT_TRUE(again.has_value()) << r->to_string();
      // Relies on the record's equality operator, so the round trip must preserve every field, not
      // just the text.
      EXPECT_EQ(*again, *r) << input;
    }
  }
}

// Schemes match in any case and are written in lower case. Surrounding spaces are trimmed, and the
// host keeps its case. A dynamic source is trimmed, and any nested scheme in it is kept as
// written. An unbracketed IPv6 address reads as having no port. Port 0 and ports over 65535 fail
// with different messages.
TEST(PeerAddress, Table) {
  check_table<PeerAddress>({
      {" TCP://NAS:443 ", "tcp://NAS:443"},
      {"udp://1.2.3.4:5", "udp://1.2.3.4:5"},
      {"[fe80::1]:11000", "[fe80::1]:11000"},
      {"Udp://[fe80::1]:1", "udp://[fe80::1]:1"},
      {"dynamic://  txt:peers.example ", "dynamic://txt:peers.example"},
      {"DYNAMIC://Http://X", "dynamic://Http://X"},
      {"fe80::1", "!invalid peer address 'fe80::1': address has no port: fe80::1"},
      {"tcp://fe80::1", "!invalid peer address 'tcp://fe80::1': address has no port: fe80::1"},
      {"dynamic://   ", "!dynamic peer address source must not be empty"},
      {"ws://h:1", "!invalid peer protocol in 'ws://h:1', expected tcp://, udp://, or dynamic://"},
      {" x h://1 ", "!invalid peer protocol in 'x h://1', expected tcp://, udp://, or dynamic://"},
      {"host:0", "!invalid peer address 'host:0': port must not be 0"},
      {"host:70000", "!invalid peer address 'host:70000': invalid address: host:70000"},
      {"", "!invalid peer address '': address has no port: "},
  });
  auto p = PeerAddress::from_str(" TCP://NAS:443 ");
  EXPECT_EQ(p->host, "NAS");
  EXPECT_EQ(p->port, 443);
  EXPECT_EQ(p->protocol, PeerProtocol::Tcp);
  // The brackets are stripped from the stored host, and with no scheme the protocol is
  // Unspecified.
  auto v6 = PeerAddress::from_str("[fe80::1]:11000");
  EXPECT_EQ(v6->host, "fe80::1");
  EXPECT_EQ(v6->protocol, PeerProtocol::Unspecified);
}

TEST(PunchModelRule, Table) {
  check_table<PunchModelRule>({
      {"10.0.0.5,IPv4_TCP, ipv4-tcp", "10.0.0.5,IPv4Tcp"},
      {"10.26.0.0/24,ipv6udp,IPV4UDP", "10.26.0.0/24,IPv4Udp,IPv6Udp"},
      {"10.26.0.9/24,IPv6Tcp", "10.26.0.9/24,IPv6Tcp"},
      {"10.0.0.5/32,ipv4udp", "10.0.0.5,IPv4Udp"},
      {"10.0.0.5,",
       "!invalid punch model rule '10.0.0.5,', expected target_ip_or_cidr,mode[,mode...]"},
      {"10.0.0.5",
       "!invalid punch model rule '10.0.0.5', expected target_ip_or_cidr,mode[,mode...]"},
      {"10.0.0.5,,IPv4Tcp",
       "!invalid punch model rule '10.0.0.5,,IPv4Tcp', expected target_ip_or_cidr,mode[,mode...]"},
      {"10.0.0/8,IPv4Tcp", "!invalid punch target '10.0.0/8': invalid IP address syntax"},
      {"10.0.0.256,IPv4Tcp", "!invalid punch target '10.0.0.256': invalid IPv4 address syntax"},
      {"10.0.0.1/33,IPv4Tcp", "!invalid punch target '10.0.0.1/33': invalid IP address syntax"},
      {"10.0.0.1, IPv4Tcp , quic ",
       "!invalid punch mode 'quic', expected one of: IPv4Tcp, IPv4Udp, IPv6Tcp, IPv6Udp"},
  });
}

// A rule needs exactly two comma-separated parts, each trimmed. The target keeps host bits as
// written, and a leading zero in the turn IP ("09") is rejected.
TEST(TurnRule, Table) {
  check_table<TurnRule>({
      {"10.0.0.1/8,10.26.0.9", "10.0.0.1/8,10.26.0.9"},
      {" 10.0.0.7 , 10.26.0.9 ", "10.0.0.7,10.26.0.9"},
      {"10.0.0.0/8,10.26.0.9,x",
       "!invalid turn rule '10.0.0.0/8,10.26.0.9,x', expected target_ip_or_cidr,turn_ip"},
      {"10.0.0.0/8", "!invalid turn rule '10.0.0.0/8', expected target_ip_or_cidr,turn_ip"},
      {"10.0.0.0/x,10.26.0.9", "!invalid turn target '10.0.0.0/x': invalid IP address syntax"},
      {"h,10.26.0.9", "!invalid turn target 'h': invalid IPv4 address syntax"},
      {"10.0.0.0/8, 10.26.0.09", "!invalid turn IP '10.26.0.09': invalid IPv4 address syntax"},
  });
}

// Scheme case is ignored but kept in the error ("SCTP"), and a leading space is not trimmed, so "
// tcp" is unknown. The source must be a numeric socket address, while the destination may be a
// host name or empty. The destination port "+0080" is accepted and written as 80, while 0, empty,
// non-digit or over-65535 ports fail. These errors carry no entry text of their own.
TEST(PortMapping, Table) {
  check_table<PortMapping>({
      {"tcp://0.0.0.0:8080-10.26.0.3-192.168.1.10:80",
       "tcp://0.0.0.0:8080-10.26.0.3-192.168.1.10:80"},
      {"UDP://127.0.0.1:53-10.26.0.3-dns-server:53", "udp://127.0.0.1:53-10.26.0.3-dns-server:53"},
      {"tcp://[::]:80-10.26.0.3-[fe80::1]:+0080", "tcp://[::]:80-10.26.0.3-[fe80::1]:80"},
      {"tcp://127.0.0.1:80-10.26.0.3-:80", "tcp://127.0.0.1:80-10.26.0.3-:80"},
      {"tcp://127.0.0.1:80-10.26.0.3-host", "!missing dst port"},
      {"tcp://0.0.0.0:80", "!missing virtual_target_ip"},
      {"tcp://0.0.0.0:80-10.26.0.3", "!missing destination"},
      {"sctp://0.0.0.0:80-10.26.0.3-h:1", "!unknown protocol: sctp"},
      {"SCTP://0.0.0.0:80-10.26.0.3-h:1", "!unknown protocol: SCTP"},
      {"0.0.0.0:80-10.26.0.3-h:1", "!missing '://'"},
      {" tcp://0.0.0.0:80-10.26.0.3-h:1", "!unknown protocol:  tcp"},
      {"tcp://-10.26.0.3-h:1", "!invalid src_addr: invalid socket address syntax"},
      {"tcp://h:80-10.26.0.3-h:1", "!invalid src_addr: invalid socket address syntax"},
      {"tcp://0.0.0.0:80-10.26.0-h:1", "!invalid virtual_target_ip: invalid IPv4 address syntax"},
      {"tcp://0.0.0.0:80-10.26.0.3-h:",
       "!invalid dst_port: cannot parse integer from empty string"},
      {"tcp://0.0.0.0:80-10.26.0.3-h:8x", "!invalid dst_port: invalid digit found in string"},
      {"tcp://0.0.0.0:80-10.26.0.3-h:65536",
       "!invalid dst_port: number too large to fit in target type"},
      {"tcp://0.0.0.0:80-10.26.0.3-h:0", "!invalid dst port: 0"},
  });
  // The destination is stored without its port, and 17 is UDP's protocol number.
  auto m = PortMapping::from_str("UDP://127.0.0.1:53-10.26.0.3-dns-server:53");
  EXPECT_EQ(m->protocol, 17);
  EXPECT_EQ(m->destination, "dns-server");
  EXPECT_EQ(m->dst_port, 53);
}

// Writing puts IPv6 in lower-case compressed form and drops leading zeros from the port, and each
// written form parses back to the same value. Unlike the port mapping's destination port, a "+"
// sign is rejected here. Host names, unbracketed IPv6, leading zeros in an IPv4 octet, surrounding
// spaces, a non-numeric zone and empty brackets are also rejected.
TEST(SocketAddr, ParseAndWrite) {
  const std::pair<std::string, std::string> good[] = {
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"[::]:0", "[::]:0"},
      {"[2001:DB8:0:0:1:0:0:1]:7", "[2001:db8::1:0:0:1]:7"},
      {"[2001:db8:0:1:1:1:1:1]:7", "[2001:db8:0:1:1:1:1:1]:7"},
      {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"[fe80::1%3]:9", "[fe80::1%3]:9"},
      {"1.2.3.4:0080", "1.2.3.4:80"},
  };
  for (const auto& [in, out] : good) {
    auto a = base::parse_socket_addr(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(base::to_string(*a), out) << in;
    EXPECT_EQ(base::parse_socket_addr(base::to_string(*a)), a) << in;
  }
  for (std::string bad :
       {"0.0.0.0", "h:80", "1.2.3.4:65536", "1.2.3.4:+80", "[::1]", "::1:80",
        "[::1]:", "01.2.3.4:80", " 1.2.3.4:80", "[::1]:80 ", "[fe80::1%x]:1", "[]:1"}) {
    EXPECT_FALSE(base::parse_socket_addr(bad)) << bad;
  }
}

}  // namespace
}  // namespace qel_core::context
