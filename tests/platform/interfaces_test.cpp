/*
 * Checks lookups between interface names and indexes on the loopback interface lo, and that names
 * and indexes that do not exist fail.
 */
#include "platform/interfaces.h"

#include <gtest/gtest.h>

namespace {

TEST(Interfaces, LoopbackByNameAndIndex) {
  auto idx = platform::interface_index("lo");
  ASSERT_TRUE(idx);
  EXPECT_EQ(platform::interface_name(*idx), "lo");
  auto all = platform::list_interfaces();
  ASSERT_TRUE(all);
  bool found = false;
  for (auto& i : *all) {
    // Every listed interface's index must agree with a lookup by its name.
    EXPECT_EQ(platform::interface_index(i.name), i.index);
    found |= i.name == "lo" && i.index == *idx && i.friendly_name == "lo";
  }
  EXPECT_TRUE(found);
}

TEST(Interfaces, UnknownNamesAndIndexes) {
  EXPECT_FALSE(platform::interface_index("no-such-if0"));
  EXPECT_FALSE(platform::interface_index(""));
  EXPECT_FALSE(platform::interface_index(std::string(64, 'x')));
  EXPECT_FALSE(platform::interface_name(0));
  EXPECT_FALSE(platform::interface_name(0x7fffffff));
}

}  // namespace
