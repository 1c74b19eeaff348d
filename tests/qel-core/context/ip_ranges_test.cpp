/*
 * Tests the IPv4 range helpers. Ranges are half-open [start, end) 64-bit values, so the end of the
 * address space can be written as 2^32. merge_ranges sorts ranges and joins those that touch or
 * overlap, and range_to_cidrs splits a range into aligned CIDR blocks in address order. net_ranges
 * maps output networks through subnet mappings into merged CIDRs. check_subnet_mapping_bijection
 * checks that addresses mapped across and back return to where they started.
 */
#include "qel_core/context/ip_ranges.h"

#include <gtest/gtest.h>

#include "qel_core/context/ip_text.h"

namespace qel_core::context {
namespace {

// The parse result is dereferenced unchecked, so only valid network texts may be passed; maps
// below has the same rule.
std::vector<base::Ipv4Net> nets(std::initializer_list<const char*> texts) {
  std::vector<base::Ipv4Net> out;
  for (auto t : texts) out.push_back(*parse_ipv4_net(t));
  return out;
}

std::vector<context::SubnetMapping> maps(std::initializer_list<const char*> texts) {
  std::vector<context::SubnetMapping> out;
  for (auto t : texts) out.push_back(*context::SubnetMapping::parse(t));
  return out;
}

std::vector<std::string> texts(const std::vector<base::Ipv4Net>& v) {
  std::vector<std::string> out;
  for (const auto& n : v) out.push_back(n.to_string());
  return out;
}

using Strings = std::vector<std::string>;

// The input is unsorted. {0,5} and {5,8} touch at 5 and join, and {10,20} overlaps {15,30}. A
// range ending at 2^32 absorbs any range inside it.
TEST(MergeRanges, TouchingAndOverlapping) {
  EXPECT_EQ(merge_ranges({{10, 20}, {0, 5}, {5, 8}, {15, 30}}),
            (std::vector<Ipv4Range>{{0, 8}, {10, 30}}));
  EXPECT_EQ(merge_ranges({}), std::vector<Ipv4Range>{});
  EXPECT_EQ(merge_ranges({{0, 1ull << 32}, {5, 6}}), (std::vector<Ipv4Range>{{0, 1ull << 32}}));
}

TEST(RangeToCidrs, Blocks) {
  auto a = base::Ipv4(10, 0, 0, 1).value();
  EXPECT_EQ(texts(range_to_cidrs({a, a + 7})),
            (Strings{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30"}));
  EXPECT_EQ(texts(range_to_cidrs({0, 1ull << 32})), (Strings{"0.0.0.0/0"}));
  EXPECT_EQ(texts(range_to_cidrs({0xFFFFFFFFull, 1ull << 32})), (Strings{"255.255.255.255/32"}));
  // From 1 to 2^32 the blocks double each step, /32 at 1, /31 at 2, up to /1 at 2^31, giving 32
  // blocks.
  EXPECT_EQ(texts(range_to_cidrs({1, 1ull << 32})).size(), 32u);
}

struct NetRangesCase {
  std::vector<base::Ipv4Net> output;
  std::vector<context::SubnetMapping> mappings;
  Strings expected;
};

TEST(NetRanges, Table) {
  const NetRangesCase cases[] = {
      {nets({"192.168.0.0/24", "192.168.1.0/24"}), {}, {"192.168.0.0/23"}},
      {nets({"0.0.0.0/0"}), {}, {"0.0.0.0/0"}},
      {{}, maps({"10.9.1.0/24,192.168.1.0/24"}), {}},
      {nets({"192.168.1.0/24"}), maps({"10.9.1.0/24,192.168.1.0/24"}), {"10.9.1.0/24"}},
      {nets({"192.168.0.0/23"}),
       maps({"10.9.1.0/24,192.168.1.0/24"}),
       {"10.9.1.0/24", "192.168.0.0/24"}},
      {nets({"192.168.1.77/24"}), {}, {"192.168.1.0/24"}},  // host bits dropped
      {nets({"10.0.0.0/8", "10.1.0.0/16"}), {}, {"10.0.0.0/8"}},
      // Only the part of the output inside the actual network is mapped.
      {nets({"192.168.1.128/25"}), maps({"10.9.1.0/24,192.168.1.0/24"}), {"10.9.1.128/25"}},
      // Longest actual prefix decides where an address maps.
      {nets({"192.168.0.0/16"}),
       maps({"10.1.0.0/16,192.168.0.0/16", "10.9.1.0/24,192.168.1.0/24"}),
       {"10.1.0.0/24", "10.1.2.0/23", "10.1.4.0/22", "10.1.8.0/21", "10.1.16.0/20", "10.1.32.0/19",
        "10.1.64.0/18", "10.1.128.0/17", "10.9.1.0/24"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(net_ranges(c.output, c.mappings)), c.expected);
  }
}

TEST(Bijection, Cases) {
  auto one = maps({"10.1.0.0/16,192.168.0.0/16"});
  EXPECT_TRUE(check_subnet_mapping_bijection(one, true));
  EXPECT_TRUE(check_subnet_mapping_bijection(one, false));

  auto nested = maps({"10.0.0.0/16,192.168.0.0/16", "10.0.0.0/24,172.16.0.0/24"});
  EXPECT_TRUE(check_subnet_mapping_bijection(nested, true));
  auto r = check_subnet_mapping_bijection(nested, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "subnet mappings are not a stable bijection near 172.16.0.0 (maps to Some(10.0.0.0), "
            "round trip Some(192.168.0.0))");

  // Two mapped networks onto one actual network: forward is fine per network,
  // but the way back cannot return to both.
  auto merge = maps({"10.1.0.0/24,192.168.0.0/24", "10.2.0.0/24,192.168.0.0/24"});
  auto f = check_subnet_mapping_bijection(merge, true);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().full(),
            "subnet mappings are not a stable bijection near 10.1.0.0 (maps to Some(192.168.0.0), "
            "round trip Some(10.2.0.0))");

  EXPECT_TRUE(check_subnet_mapping_bijection({}, true));
  // Two networks mapped onto each other pass in both directions, since each address returns to its
  // start.
  auto swapped = maps({"10.1.0.0/24,10.2.0.0/24", "10.2.0.0/24,10.1.0.0/24"});
  EXPECT_TRUE(check_subnet_mapping_bijection(swapped, true));
  EXPECT_TRUE(check_subnet_mapping_bijection(swapped, false));
  // The top of the address space is handled without overflow.
  auto top = maps({"255.255.255.0/24,10.0.0.0/24"});
  EXPECT_TRUE(check_subnet_mapping_bijection(top, true));
  EXPECT_TRUE(check_subnet_mapping_bijection(top, false));
}

}  // namespace
}  // namespace qel_core::context
