// The namespace topology the end-to-end peer tests stand on: hosts on the
// bridge reach each other, an nft rule cuts exactly what it names and
// lifting it restores the path, and nothing of the topology outlives it.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/netns_topology.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using base::Ipv4;

bool ping_once(const support::Host& from, Ipv4 to) {
  return from.ns.exec({"ping", "-c", "1", "-W", "1", to.to_string()}) == 0;
}

bool namespace_exists(const std::string& name) { return fs::exists("/run/netns/" + name); }

TEST(NetnsTopology, HostsReachEachOtherAndNftCutsAndRestoresThePath) {
  QEL_REQUIRE_NETNS();
  if (auto why = support::nft_unavailable()) {
    if (support::running_in_ci()) FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  std::string stem;
  std::vector<std::string> names;
  {
    auto topo = support::Topology::create("topo");
    ASSERT_TRUE(topo) << topo.error().full();
    stem = topo->stem();
    auto a = topo->add_host("a", Ipv4(11, 0, 0, 2));
    ASSERT_TRUE(a) << a.error().full();
    auto b = topo->add_host("b", Ipv4(11, 0, 0, 3));
    ASSERT_TRUE(b) << b.error().full();
    names = {topo->inet().name(), (*a)->ns.name(), (*b)->ns.name()};
    for (const auto& n : names) {
      EXPECT_EQ(n.rfind(stem, 0), 0u) << n;
      EXPECT_TRUE(namespace_exists(n)) << n;
    }
    EXPECT_EQ(topo->host("b"), *b);
    EXPECT_EQ(topo->host("c"), nullptr);

    ASSERT_TRUE(support::eventually([&] { return ping_once(**a, Ipv4(11, 0, 0, 3)); }));

    auto rule = support::nft_add_rule((*b)->ns, support::NftChain::Input,
                                      "ip saddr 11.0.0.2 icmp type echo-request counter drop");
    ASSERT_TRUE(rule) << rule.error().full();
    EXPECT_FALSE(ping_once(**a, Ipv4(11, 0, 0, 3)));
    auto dropped = support::nft_rule_packets((*b)->ns, support::NftChain::Input, *rule);
    ASSERT_TRUE(dropped) << dropped.error().full();
    EXPECT_GE(*dropped, 1u);
    // Only the named traffic is cut: B still reaches A.
    EXPECT_TRUE(ping_once(**b, Ipv4(11, 0, 0, 2)));
    auto lifted = support::nft_delete_rule((*b)->ns, support::NftChain::Input, *rule);
    ASSERT_TRUE(lifted) << lifted.error().full();
    EXPECT_TRUE(ping_once(**a, Ipv4(11, 0, 0, 3)));

    // A program started in a host runs there and is ended with the topology.
    support::TempDir dir("topo");
    support::NsProcess p((*a)->ns, {"sh", "-c", "ip -o -4 addr show dev eth0; echo done; sleep 60"},
                         dir.path() / "p.log");
    auto line = p.wait_line("done");
    ASSERT_TRUE(line) << p.output();
    EXPECT_NE(p.output().find("11.0.0.2/8"), std::string::npos) << p.output();
  }
  for (const auto& n : names) EXPECT_FALSE(namespace_exists(n)) << n;
}

}  // namespace
