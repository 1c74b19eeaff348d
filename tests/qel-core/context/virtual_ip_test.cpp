/*
 * Runs the virtual-IP parser over a table of inputs covering the default /24 prefix, the accepted
 * prefix range and the exact text of each refusal. A row whose expectation starts with '!' must
 * fail with the rest as its full error text. Any other row must parse and print back exactly as
 * given.
 */
#include "qel_core/context/virtual_ip.h"

#include <gtest/gtest.h>

namespace qel_core::context {
namespace {

TEST(ParseVirtualIp, Table) {
  const std::pair<std::string, std::string> rows[] = {
      {"10.26.0.5", "10.26.0.5/24"},
      {" 10.26.0.5/16 ", "10.26.0.5/16"},
      {"10.26.0.5/+24", "10.26.0.5/24"},
      {"10.26.0.5/024", "10.26.0.5/24"},
      {"1.2.3.4/0", "1.2.3.4/0"},
      {"10.26.0.6/30", "10.26.0.6/30"},
      {"10.26.0.0", "!virtual IP 10.26.0.0/24 cannot be the network or broadcast address"},
      {"10.26.0.255", "!virtual IP 10.26.0.255/24 cannot be the network or broadcast address"},
      {"0.0.0.0/0", "!virtual IP 0.0.0.0/0 cannot be the network or broadcast address"},
      {"255.255.255.255/0",
       "!virtual IP 255.255.255.255/0 cannot be the network or broadcast address"},
      {"10.26.0.5/31", "!virtual IP prefix must be between 0 and 30"},
      {"10.26.0.5/32", "!virtual IP prefix must be between 0 and 30"},
      {"10.26.0.5/33", "!invalid IP prefix length"},
      {"10.26.0.5/255", "!invalid IP prefix length"},
      {"10.26.0.5/300",
       "!invalid virtual IP prefix '10.26.0.5/300': number too large to fit in target type"},
      {"10.26.0.5/",
       "!invalid virtual IP prefix '10.26.0.5/': cannot parse integer from empty string"},
      {"10.26.0.5/24/8",
       "!invalid virtual IP prefix '10.26.0.5/24/8': invalid digit found in string"},
      {"10.26.0.5/+", "!invalid virtual IP prefix '10.26.0.5/+': invalid digit found in string"},
      {"10.26.0.5/-1", "!invalid virtual IP prefix '10.26.0.5/-1': invalid digit found in string"},
      {"10.26.0.5 /24", "!invalid virtual IP '10.26.0.5 /24': invalid IPv4 address syntax"},
      {"10.26.0.5/ 24",
       "!invalid virtual IP prefix '10.26.0.5/ 24': invalid digit found in string"},
      {"010.26.0.5", "!invalid virtual IP '010.26.0.5': invalid IPv4 address syntax"},
      {"x/24", "!invalid virtual IP 'x/24': invalid IPv4 address syntax"},
      {"", "!invalid virtual IP '': invalid IPv4 address syntax"},
      {" \t ", "!invalid virtual IP '': invalid IPv4 address syntax"},
  };
  for (const auto& [in, expect] : rows) {
    auto r = parse_virtual_ip(in);
    if (expect.starts_with('!')) {
      ASSERT_FALSE(r) << in;
      EXPECT_EQ(r.error().full(), expect.substr(1)) << in;
    } else {
      // The streamed message is only built when the assertion fails, so r.error() is never read on
      // success.
      ASSERT_TRUE(r) << in << ": " << r.error().full();
      EXPECT_EQ(r->to_string(), expect) << in;
    }
  }
}

TEST(VirtualIpNet, PrefixAbove32) {
  // A length above 32 is refused here with the generic message, while 8 is accepted even though it
  // is far from the parser's default.
  EXPECT_EQ(virtual_ip_net(base::Ipv4(10, 0, 0, 1), 40).error().full(), "invalid IP prefix length");
  EXPECT_EQ(virtual_ip_net(base::Ipv4(10, 0, 0, 1), 8)->prefix_len, 8);
}

}  // namespace
}  // namespace qel_core::context
