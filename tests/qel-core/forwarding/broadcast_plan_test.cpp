#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "qel-core/forwarding/fakes.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/tunnel_core/outbound/broadcast.h"
#include "support/eventually.h"
#include "support/io_runner.h"

namespace qel_core::tunnel_core::outbound {
namespace {

using base::Ipv4;
using testing::FakeP2p;
using testing::FakeServers;
using testing::route;

Ipv4 node(uint8_t last) { return Ipv4(10, 26, 0, last); }

TEST(BroadcastPlan, ServerGroups) {
  std::vector<ServerView> views{
      {0, true, 30, true, {{node(3), 0, true}, {node(4), 0, true}, {node(9), 1, true}}},
      {1, true, std::nullopt, true, {{node(3), 0, true}, {node(4), 0, true}, {node(5), 0, true}}},
      {2, false, 1, true, {{node(6), 0, true}}},
      {3, true, 20, true, {{node(7), 0, false}, {node(8), 0, true}}},
  };
  auto online = collect_online_peers(views);
  ASSERT_EQ(online.size(), 3u);
  EXPECT_EQ(online[1].rtt_ms, 500u);                  // unmeasured
  EXPECT_FALSE(online[0].clients.contains(node(9)));  // IKEv2 clients get no broadcasts
  EXPECT_EQ(online_set(online), (std::set<Ipv4>{node(3), node(4), node(5), node(8)}));

  struct Row {
    std::vector<Ipv4> targets;
    std::vector<ServerGroup> expect;
  };
  const Row rows[] = {
      // Server 1 covers most.
      {{node(5), node(4), node(3), node(8), node(99)},
       {{1, {node(5), node(4), node(3)}}, {3, {node(8)}}}},
      // Equal counts: the lower rtt wins (unmeasured counts 500).
      {{node(4), node(3)}, {{0, {node(4), node(3)}}}},
      {{node(99)}, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(group_targets_by_server(online, r.targets), r.expect);
}

PeerRouteMap map_of(std::vector<std::tuple<Ipv4, Ipv4, PeerRoute>> pairs) {
  PeerRouteMap m;
  for (auto& [peer, neighbour, r] : pairs) m[peer].push_back({r, neighbour});
  return m;
}

TEST(BroadcastPlan, Owners) {
  const Ipv4 a = node(3), b = node(4), n1 = node(20), n2 = node(21);
  // Equal counts: the larger metric sum wins.
  auto m = map_of({{a, n1, route(1, 5, 0, 10, 2)},
                   {b, n1, route(1, 5, 0, 10, 2)},
                   {a, n2, route(2, 9, 0, 10, 2)},
                   {b, n2, route(2, 9, 0, 10, 2)}});
  auto owners = choose_broadcast_owners(std::vector<Ipv4>{a, b}, m, {});
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].owner, n2);
  EXPECT_EQ(owners[0].targets, (std::vector<Ipv4>{a, b}));
  // Equal metric sums: the smaller hop sum; then the lower address.
  m = map_of({{a, n1, route(1, 5, 0, 10, 2)},
              {a, n2, route(2, 5, 0, 10, 2)},
              {b, n1, route(1, 5, 0, 10, 2)},
              {b, n2, route(2, 5, 0, 10, 2)}});
  owners = choose_broadcast_owners(std::vector<Ipv4>{a, b}, m, {});
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].owner, n1);
  // Excluded neighbours are never chosen.
  owners = choose_broadcast_owners(std::vector<Ipv4>{a, b}, m, {n1});
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].owner, n2);
  owners = choose_broadcast_owners(std::vector<Ipv4>{a, b}, m, {n1, n2});
  EXPECT_TRUE(owners.empty());
  // Only the fewest-hop pairs count: a's direct route (hops 1) through
  // itself beats a relay through n1, even though n1 also reaches b.
  m = map_of({{a, a, route(3, 1, 0, 10, 1)},
              {a, n1, route(1, 100, 0, 10, 2)},
              {b, n1, route(1, 100, 0, 10, 2)}});
  owners = choose_broadcast_owners(std::vector<Ipv4>{a, b}, m, {});
  ASSERT_EQ(owners.size(), 2u);
  std::set<Ipv4> chosen{owners[0].owner, owners[1].owner};
  EXPECT_EQ(chosen, (std::set<Ipv4>{a, n1}));
  // 300 targets through one neighbour: the first 255 in (hops, loss, rtt,
  // address) order; the rest are given to nobody.
  std::vector<std::tuple<Ipv4, Ipv4, PeerRoute>> many;
  std::vector<Ipv4> targets;
  for (uint32_t i = 0; i < 300; ++i) {
    Ipv4 t(Ipv4(10, 27, 0, 0).value() + i + 1);
    targets.push_back(t);
    many.emplace_back(t, n1, route(1, 1, uint16_t(299 - i), 10, 2));
  }
  owners = choose_broadcast_owners(targets, map_of(many), {});
  ASSERT_EQ(owners.size(), 1u);
  ASSERT_EQ(owners[0].targets.size(), 255u);
  EXPECT_EQ(owners[0].targets.front(), targets.back());  // lowest loss first
}

TEST(BroadcastPlan, TargetsAndRouteMap) {
  auto net = protocol::VirtualNetInfo::make(node(2), 24);
  std::vector<PeerRoutes> peers{{node(3), {{route(1), node(3)}, {route(2), node(9)}}},
                                {node(4), {{route(3), node(2)}}}};
  auto m = peer_route_map(peers, node(9), std::nullopt, node(2));
  ASSERT_EQ(m.size(), 1u);  // node 4 was reached only through this node
  EXPECT_EQ(m[node(3)].size(), 1u);
  auto all = broadcast_targets(net, node(3), std::nullopt, m,
                               {node(5), node(2), node(255), node(0), Ipv4(10, 26, 1, 1)});
  EXPECT_EQ(all, (std::vector<Ipv4>{node(5)}));
  std::optional<std::vector<Ipv4>> given{{node(7), node(6), node(7)}};
  EXPECT_EQ(broadcast_targets(net, node(3), given, m, {}), (std::vector<Ipv4>{node(6), node(7)}));
}

std::vector<uint8_t> broadcast_from(Ipv4 source) {
  auto p = protocol::NetPacket::with_payload_len(20, 0);
  p.set_msg_type(protocol::MsgType::Broadcast);
  p.set_source(source);
  p.set_destination(Ipv4(0xFFFFFFFFu));
  auto d = p.data();
  return {d.begin(), d.end()};
}

struct Fan {
  std::shared_ptr<FakeServers> servers = std::make_shared<FakeServers>();
  OutboundSender sender;
  protocol::VirtualNetInfo net = protocol::VirtualNetInfo::make(node(2), 24);
  Fan() {
    sender.servers = servers;
    sender.counter = std::make_shared<crypto::SequenceCounter>(1);
  }
};

TEST(BroadcastPlan, WithoutP2pEverythingGoesThroughServers) {
  test_support::IoRunner io(1);
  Fan f;
  f.servers->views = {{0, true, 10, true, {{node(3), 0, true}}},
                      {1, true, 20, true, {{node(4), 0, true}, {node(5), 0, true}}}};
  auto packet = broadcast_from(node(2));
  io.run([&] { return send_broadcast(f.sender, packet, f.net, std::nullopt, std::nullopt); });
  // The server covering most gets an exclusion broadcast with an empty list.
  ASSERT_EQ(f.servers->jobs.size(), 2u);
  EXPECT_EQ(f.servers->jobs[0].server, 1u);
  ASSERT_TRUE(f.servers->jobs[0].exclusion);
  EXPECT_TRUE(f.servers->jobs[0].exclusion->empty());
  EXPECT_EQ(f.servers->jobs[1].server, 0u);
  EXPECT_EQ(f.servers->jobs[1].targets, (std::vector<Ipv4>{node(3)}));
  EXPECT_EQ(f.servers->jobs[1].source, node(2));

  // A source outside the network is dropped.
  f.servers->jobs.clear();
  auto foreign = broadcast_from(Ipv4(192, 168, 0, 1));
  io.run([&] { return send_broadcast(f.sender, foreign, f.net, std::nullopt, std::nullopt); });
  EXPECT_TRUE(f.servers->jobs.empty());
}

// The sends to several servers run at once: a server whose queue stays full
// delays only its own send, never the others' (the device read loop waits
// for the slowest one, not for their sum).
TEST(BroadcastPlan, ServersAreSentToAtOnce) {
  test_support::IoRunner io(1);
  Fan f;
  f.servers->views = {{0, true, 10, true, {{node(3), 0, true}}},
                      {1, true, 20, true, {{node(4), 0, true}, {node(5), 0, true}}},
                      {2, true, 30, true, {{node(6), 0, true}}}};
  f.servers->held_jobs = {0, 1, 2};
  auto packet = broadcast_from(node(2));
  auto done = boost::asio::co_spawn(
      io.io(), send_broadcast(f.sender, packet, f.net, std::nullopt, std::nullopt),
      boost::asio::use_future);
  // Every server's send has started while each is still held.
  EXPECT_TRUE(support::eventually([&] { return f.servers->started_jobs.load() == 3; }));
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    f.servers->release_held.notify_one();
  done.get();
  EXPECT_EQ(f.servers->jobs.size(), 3u);
}

TEST(BroadcastPlan, DirectOwnersAndServers) {
  test_support::IoRunner io(1);
  Fan f;
  auto p2p = std::make_shared<FakeP2p>();
  f.sender.p2p = p2p;
  // 3 direct; 4 only through neighbour 3; 5 only on a server.
  p2p->direct[node(3)] = route(7003);
  p2p->peers = {{node(3), {{route(7003), node(3)}}},
                {node(4), {{route(7003, 1, 0, 10, 2), node(3)}}}};
  f.servers->views = {{0, true, 10, true, {{node(5), 0, true}}}};
  auto packet = broadcast_from(node(2));
  io.run([&] { return send_broadcast(f.sender, packet, f.net, std::nullopt, std::nullopt); });
  // Node 3 is the owner for node 4 and is listed first in its own target
  // list: one TargetBroadcast instead of a plain copy.
  ASSERT_EQ(p2p->sent.size(), 1u);
  EXPECT_EQ(p2p->sent[0].second[0], 0x84);
  ASSERT_EQ(f.servers->jobs.size(), 1u);
  EXPECT_EQ(f.servers->jobs[0].targets, (std::vector<Ipv4>{node(5)}));

  // Every target direct and every send fine: no server, no owner.
  f.servers->jobs.clear();
  p2p->sent.clear();
  p2p->peers = {{node(3), {{route(7003), node(3)}}}, {node(4), {{route(7004), node(4)}}}};
  p2p->direct[node(4)] = route(7004);
  f.servers->views = {{0, true, 10, true, {{node(3), 0, true}, {node(4), 0, true}}}};
  io.run([&] { return send_broadcast(f.sender, packet, f.net, std::nullopt, std::nullopt); });
  EXPECT_EQ(p2p->sent.size(), 2u);
  EXPECT_TRUE(f.servers->jobs.empty());

  // A forwarded broadcast never goes back to the neighbour it came from.
  p2p->sent.clear();
  std::optional<std::vector<Ipv4>> given{{node(3)}};
  auto relayed = broadcast_from(node(9));
  io.run([&] { return send_broadcast(f.sender, relayed, f.net, given, node(4)); });
  ASSERT_EQ(p2p->sent.size(), 1u);
  EXPECT_EQ(p2p->sent[0].first, 7003);
  EXPECT_TRUE(f.servers->jobs.empty());
}

}  // namespace
}  // namespace qel_core::tunnel_core::outbound
