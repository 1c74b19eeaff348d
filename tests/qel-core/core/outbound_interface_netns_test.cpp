// The outbound interface of an instance, resolved against links of a
// namespace of its own (their aliases are the friendly names). The links are
// veth pairs with fixed indexes: the dummy link type is not available
// everywhere these tests run.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qel_core/core/config_checks.h"
#include "support/netns_util.h"

namespace {

using qel_core::core::OutboundInterface;

TEST(OutboundInterface, LinksWithAliases) {
  QEL_REQUIRE_NETNS();
  auto ns = support::NetNs::create("qel-out");
  ASSERT_TRUE(ns) << ns.error().full();
  // Creates a veth pair inside the namespace, with the names and indexes of both ends fixed by the
  // caller.
  const auto pair = [&](const char* name, const char* index, const char* peer,
                        const char* peer_index) {
    return ns->ip({"link", "add", "name", name, "index", index, "type", "veth", "peer", "name",
                   peer, "index", peer_index});
  };
  ASSERT_TRUE(pair("d12", "12", "p12", "32"));
  ASSERT_TRUE(pair("d7", "7", "p7", "33"));
  ASSERT_TRUE(pair("wired", "20", "p20", "34"));
  // Gives wired the alias Ethernet, which the listing later reports as its friendly name.
  ASSERT_TRUE(ns->ip({"link", "set", "dev", "wired", "alias", "Ethernet"}));

  struct Row {
    std::string text;
    std::optional<OutboundInterface> result;
    std::string error;
  };
  // Surrounding spaces and a leading plus are dropped. A number is taken as an index even when no
  // link has it: 13 keeps its text as the name. Names and aliases match without regard to case. A
  // negative number, a bare plus, 4294967296 (past 32 bits), an embedded NUL, a long unknown name
  // and an unknown name each give the same message, which quotes the text as given, NUL included.
  const std::vector<Row> rows = {
      {" 12 ", OutboundInterface{12, "d12"}, ""},
      {"+7", OutboundInterface{7, "d7"}, ""},
      {"13", OutboundInterface{13, "13"}, ""},
      {"d12", OutboundInterface{12, "d12"}, ""},
      {"ethernet", OutboundInterface{20, "wired"}, ""},
      {"WIRED", OutboundInterface{20, "wired"}, ""},
      {"-1", std::nullopt, "找不到出口网卡 '-1'"},
      {"+", std::nullopt, "找不到出口网卡 '+'"},
      {"4294967296", std::nullopt, "找不到出口网卡 '4294967296'"},
      {std::string("d12\0", 4), std::nullopt, std::string("找不到出口网卡 'd12") + '\0' + "'"},
      {"averyveryverylongname", std::nullopt, "找不到出口网卡 'averyveryverylongname'"},
      {"eth9", std::nullopt, "找不到出口网卡 'eth9'"},
  };
  std::vector<std::pair<std::string, base::Result<OutboundInterface>>> got;
  std::optional<base::Result<std::vector<platform::InterfaceInfo>>> listed;
  // Resolution and listing both run inside the namespace; their results are kept and checked after
  // run_inside returns.
  ASSERT_TRUE(ns->run_inside([&] {
    for (const auto& row : rows) {
      got.emplace_back(row.text, qel_core::core::resolve_outbound_interface(row.text));
    }
    listed.emplace(platform::list_interfaces());
  }));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].text);
    const auto& r = got[i].second;
    if (rows[i].result) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(*r, *rows[i].result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), rows[i].error);
    }
  }
  // Requires both that the listing ran and that it succeeded.
  ASSERT_TRUE(listed && *listed);
  bool seen_alias = false, seen_lo = false;
  // The aliased link reports its alias as the friendly name and keeps its index; lo reports its
  // own name.
  for (const auto& a : **listed) {
    if (a.name == "wired") {
      seen_alias = true;
      EXPECT_EQ(a.friendly_name, "Ethernet");
      EXPECT_EQ(a.index, 20u);
    }
    if (a.name == "lo") {
      seen_lo = true;
      EXPECT_EQ(a.friendly_name, "lo");
    }
  }
  EXPECT_TRUE(seen_alias);
  EXPECT_TRUE(seen_lo);
}

}  // namespace
