/*
 * Tests subnet mappings and input routes. They cover parsing each text form into its canonical
 * to_string output and translating addresses through a mapping list in both directions. The row
 * tables use one string for both outcomes. A leading '!' marks expected error text, and anything
 * else is the expected canonical form.
 */
#include "qel_core/context/subnet_mapping.h"

#include <gtest/gtest.h>

#include "qel_core/context/input_route.h"

namespace qel_core::context {
namespace {

using base::Ipv4;

TEST(SubnetMapping, Parse) {
  const std::pair<std::string, std::string> rows[] = {
      {"10.0.0.0/24,192.168.1.0/24", "10.0.0.0/24,192.168.1.0/24"},
      {"10.0.0.0/24, 192.168.1.0/24", "10.0.0.0/24,192.168.1.0/24"},
      {"10.0.0.5/24,192.168.1.9/24", "10.0.0.5/24,192.168.1.9/24"},
      {"10.0.0.0/24", "!invalid subnet mapping '10.0.0.0/24', expected mapped_cidr,actual_cidr"},
      {"10.0.0.0/24,1.0.0.0/24,2.0.0.0/24",
       "!invalid subnet mapping '10.0.0.0/24,1.0.0.0/24,2.0.0.0/24', expected "
       "mapped_cidr,actual_cidr"},
      {"10.0.0.0,192.168.1.0/24", "!invalid mapped CIDR '10.0.0.0'"},
      {"10.0.0.0/24, 192.168.1.0/33", "!invalid actual CIDR '192.168.1.0/33'"},
      {"10.0.0.0/24,192.168.1.0/16",
       "!subnet mapping masks must match: 10.0.0.0/24 and 192.168.1.0/16"},
      {"10.0.0.0/24,10.0.0.9/24", "!mapped and actual networks must differ: 10.0.0.0/24"},
      {"0.0.0.0/0,10.0.0.0/0", "!mapped and actual networks must differ: 0.0.0.0/0"},
  };
  for (const auto& [in, expect] : rows) {
    auto r = SubnetMapping::parse(in);
    // The '!' is stripped with substr(1) before the text is compared against error().full().
    if (expect.starts_with('!')) {
      ASSERT_FALSE(r) << in;
      EXPECT_EQ(r.error().full(), expect.substr(1)) << in;
    } else {
      ASSERT_TRUE(r) << in << ": " << r.error().full();
      EXPECT_EQ(r->to_string(), expect) << in;
    }
  }
}

TEST(SubnetMapping, Translations) {
  std::vector<SubnetMapping> list{*SubnetMapping::parse("10.0.0.5/24,192.168.1.9/24")};
  EXPECT_EQ(SubnetMapping::forward(list, Ipv4(10, 0, 0, 7)), Ipv4(192, 168, 1, 7));
  EXPECT_EQ(SubnetMapping::reverse(list, Ipv4(192, 168, 1, 7)), Ipv4(10, 0, 0, 7));
  EXPECT_EQ(SubnetMapping::forward(list, Ipv4(10, 0, 1, 7)), std::nullopt);
  // Reverse takes the longest actual prefix whatever the order.
  std::vector<SubnetMapping> two{*SubnetMapping::parse("10.1.0.0/16,192.168.0.0/16"),
                                 *SubnetMapping::parse("10.9.1.0/24,192.168.1.0/24")};
  EXPECT_EQ(SubnetMapping::reverse(two, Ipv4(192, 168, 1, 7)), Ipv4(10, 9, 1, 7));
  std::swap(two[0], two[1]);
  EXPECT_EQ(SubnetMapping::reverse(two, Ipv4(192, 168, 1, 7)), Ipv4(10, 9, 1, 7));
  // Equal prefixes: the later entry wins in reverse, the first in forward.
  std::vector<SubnetMapping> tie{*SubnetMapping::parse("10.1.0.0/24,192.168.0.0/24"),
                                 *SubnetMapping::parse("10.2.0.0/24,192.168.0.0/24")};
  EXPECT_EQ(SubnetMapping::reverse(tie, Ipv4(192, 168, 0, 1)), Ipv4(10, 2, 0, 1));
  std::vector<SubnetMapping> ftie{*SubnetMapping::parse("10.1.0.0/24,192.168.0.0/24"),
                                  *SubnetMapping::parse("10.1.0.0/24,192.168.5.0/24")};
  EXPECT_EQ(SubnetMapping::forward(ftie, Ipv4(10, 1, 0, 1)), Ipv4(192, 168, 0, 1));
}

TEST(InputRoute, Parse) {
  const std::pair<std::string, std::string> rows[] = {
      {"192.168.0.0/24,10.26.0.2", "192.168.0.0/24,10.26.0.2"},
      {" 192.168.0.9/24 , 10.26.0.2 ", "192.168.0.9/24,10.26.0.2"},
      {"192.168.0.0/24", "!格式错误，应为 net,target_ip  例如: 192.168.0.0/24,10.26.0.2"},
      {"1.0.0.0/8,2.0.0.1,3.0.0.1",
       "!格式错误，应为 net,target_ip  例如: 192.168.0.0/24,10.26.0.2"},
      {"192.168.0.0,10.26.0.2", "!网络段格式错误: invalid IP address syntax"},
      {"192.168.0.0/24,10.26.0", "!目标 IP 格式错误: invalid IPv4 address syntax"},
  };
  for (const auto& [in, expect] : rows) {
    auto r = context::InputRoute::parse(in);
    if (expect.starts_with('!')) {
      ASSERT_FALSE(r) << in;
      EXPECT_EQ(r.error().full(), expect.substr(1)) << in;
    } else {
      ASSERT_TRUE(r) << in << ": " << r.error().full();
      EXPECT_EQ(r->to_string(), expect) << in;
    }
  }
}

}  // namespace
}  // namespace qel_core::context
