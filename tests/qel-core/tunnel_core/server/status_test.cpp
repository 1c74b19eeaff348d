// The server status table: the client list merged over the servers, the
// state a disconnection leaves, and a peer that goes down on one of two
// servers.
#include <gtest/gtest.h>

#include "qel_core/tunnel_core/server/status_table.h"
#include "server_node.h"

namespace qel_core::tunnel_core::server::testing {
namespace {

using base::Ipv4;

// The one peer address both servers list in the merge cases and the punch back-off test; sharing
// one key is what forces the merge to fold two entries into one.
const Ipv4 kPeer(10, 26, 0, 9);

// One merge scenario: each server's online flag and its entry for kPeer, and the single entry the
// merge must yield; entries are written as {type, address, online}.
struct MergeCase {
  const char* name;
  bool server0_online;
  ClientEntry at0;
  bool server1_online;
  ClientEntry at1;
  ClientEntry merged;
};

// Worked case "offline server lists it offline": both servers are down and list kPeer as type 1
// online and type 0 online; the merge gives type 1 but offline, so a server's own offline state
// overrides what it reports, and the greater type still wins. In the last case, the offline
// server's type 2 entry loses to the online server's type 0 entry.
TEST(ServerStatus, MergeRules) {
  const std::vector<MergeCase> cases{
      {"online beats offline", true, {0, kPeer, false}, true, {0, kPeer, true}, {0, kPeer, true}},
      {"online kept over a later offline",
       true,
       {1, kPeer, true},
       true,
       {2, kPeer, false},
       {1, kPeer, true}},
      {"greater type among equals",
       true,
       {0, kPeer, true},
       true,
       {2, kPeer, true},
       {2, kPeer, true}},
      {"greater type among offline",
       true,
       {2, kPeer, false},
       true,
       {1, kPeer, false},
       {2, kPeer, false}},
      {"offline server lists it offline",
       false,
       {1, kPeer, true},
       false,
       {0, kPeer, true},
       {1, kPeer, false}},
      {"an online server wins over an offline one",
       false,
       {2, kPeer, true},
       true,
       {0, kPeer, true},
       {0, kPeer, true}},
  };
  // Each case builds a fresh two-server map. Both servers key the same address, so exactly one
  // merged entry is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<uint32_t, ServerStatus> servers;
    servers[0].online = c.server0_online;
    servers[0].clients[kPeer] = c.at0;
    servers[1].online = c.server1_online;
    servers[1].clients[kPeer] = c.at1;
    auto merged = merge_client_tables(servers);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0], c.merged);
  }
}

// After rebuild, each listed server starts offline with no rtt and no server version until a
// setter or push fills them in.
TEST(ServerStatus, SettersAndDisconnection) {
  auto clients = std::make_shared<ClientTypeList>();
  ServerStatusTable table(clients);
  table.rebuild({{0, context::ServerAddress{"a:1", context::ProtocolType::TlsTcp}},
                 {1, context::ServerAddress{"b:2", context::ProtocolType::Wss}}});
  EXPECT_FALSE(table.get(0)->online);
  EXPECT_FALSE(table.get(1)->rtt);
  EXPECT_FALSE(table.get(1)->server_version);
  // Setters that do not create leave unknown servers alone.
  table.set_version(5, "v");
  table.set_rtt(5, 10);
  EXPECT_FALSE(table.get(5));
  // A setter that creates uses the default address.
  table.set_subnet_sync_supported(6, true);
  EXPECT_EQ(table.get(6)->server.to_string(), "tcp://127.0.0.1:29872");

  // This result is false when server 0 comes up and true when it goes down below.
  EXPECT_FALSE(table.set_online(0, true));
  table.apply_client_push(0, 7,
                          {{0, Ipv4(10, 26, 0, 3), true},
                           {0, Ipv4(10, 26, 0, 4), true},
                           {0, Ipv4(10, 26, 0, 5), false},
                           {0, Ipv4(10, 26, 0, 2), true}},
                          true, Ipv4(10, 26, 0, 2), std::nullopt);
  // The own address is never stored.
  EXPECT_EQ(table.get(0)->clients.size(), 3u);
  EXPECT_EQ(table.data_version(0), 7u);
  // Subnets are stored first so the disconnection below can be seen clearing them.
  table.apply_subnet_sync(0, {1, 2},
                          {{Ipv4(10, 26, 0, 3), {base::Ipv4Net(Ipv4(192, 168, 1, 0), 24)}}});
  // Going offline keeps the three entries but marks each one offline. It resets the data version
  // to 0, empties the snapshot hash and node subnets, and the shared client list also shows none
  // online.
  EXPECT_TRUE(table.set_online(0, false));
  const auto down = *table.get(0);
  EXPECT_EQ(down.clients.size(), 3u);
  for (const auto& [ip, c] : down.clients) EXPECT_FALSE(c.online);
  EXPECT_EQ(down.data_version, 0u);
  EXPECT_TRUE(down.snapshot_hash.empty());
  EXPECT_TRUE(down.node_subnets.empty());
  for (const auto& c : clients->snapshot()) EXPECT_FALSE(c.online);

  // A change list keeps entries it does not name; a full list replaces them.
  table.set_online(0, true);
  // Change list (false) at version 8 naming only .3: it returns just that address, and .4 and .5
  // stay, so the size remains 3.
  auto changed = table.apply_client_push(0, 8, {{0, Ipv4(10, 26, 0, 3), true}}, false,
                                         Ipv4(10, 26, 0, 2), std::nullopt);
  EXPECT_EQ(changed, std::vector<Ipv4>{Ipv4(10, 26, 0, 3)});
  EXPECT_EQ(table.get(0)->clients.size(), 3u);
  // A full list naming only .3 replaces the others, leaving one entry.
  table.apply_client_push(0, 9, {{0, Ipv4(10, 26, 0, 3), true}}, true, Ipv4(10, 26, 0, 2),
                          std::nullopt);
  EXPECT_EQ(table.get(0)->clients.size(), 1u);
}

// Node A sits on both servers and B only on s0, so when B leaves, only s0 can report the change; A
// must still keep B listed, offline.
TEST(ServerStatus, PeerDownOnOneOfTwoServersStaysListedOffline) {
  test_support::IoRunner runner(4);
  qel_test::TestServer s0, s1;
  NodeOptions a;
  a.servers = {&s0, &s1};
  a.fixed = base::Ipv4Net(Ipv4(10, 26, 0, 7), 24);
  ServerNode node_a(runner, a);
  node_a.start();
  ASSERT_TRUE(node_a.wait_online(0));
  ASSERT_TRUE(node_a.wait_online(1));
  const Ipv4 b_ip(10, 26, 0, 8);
  const auto listed = [&](bool online) {
    auto e = node_a.side()->clients->find(b_ip);
    return e && e->online == online;
  };
  {
    // B's node lives only inside this block; leaving the block tears it down, which is the
    // disconnection A must observe.
    NodeOptions b;
    b.servers = {&s0};
    b.device_id = "dev-b";
    b.fixed = base::Ipv4Net(b_ip, 24);
    ServerNode node_b(runner, b);
    node_b.start();
    ASSERT_TRUE(ServerNode::eventually([&] { return listed(true); }));
  }
  // B is gone: still listed, offline, while A's servers stay up.
  ASSERT_TRUE(ServerNode::eventually([&] { return listed(false); }));
  EXPECT_TRUE(node_a.online(0));
  EXPECT_TRUE(node_a.online(1));
  // Relaying to it now finds no server.
  auto r = send_via_server_route(*node_a.servers(), new_server_packet(4), b_ip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "not found ip route: 10.26.0.8");
}

TEST(ServerStatus, AClientThatChangesStateClearsItsPunchBackOff) {
  test_support::IoRunner runner(4);
  qel_test::TestServer server;
  NodeOptions o;
  o.servers = {&server};
  ServerNode node(runner, o);
  node.start();
  ASSERT_TRUE(node.wait_online(0));
  auto& nat = *node.nat();
  const Ipv4 other(10, 26, 0, 10);
  // Both peers get a punch attempt, and kPeer is then seen to hold a back-off entry.
  ASSERT_TRUE(nat.try_punch(kPeer));
  ASSERT_TRUE(nat.try_punch(other));
  ASSERT_TRUE(nat.backoff(kPeer));
  // The peer comes online at the server: its back-off entry goes, the next
  // punch starts afresh; the other peer's entry stays.
  server.add_virtual_client(o.network_code, kPeer, 1);
  // The server now reports kPeer online, which clears only kPeer's back-off; the entry for other,
  // which did not change, stays.
  ASSERT_TRUE(ServerNode::eventually([&] { return !nat.backoff(kPeer); }));
  EXPECT_TRUE(node.side()->clients->find(kPeer)->online);
  EXPECT_TRUE(nat.backoff(other));
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
