#include "qel_core/tunnel_core/p2p/route_table.h"
#include "support/addr_literals.h"

#include <gtest/gtest.h>

#include <memory>

namespace qel_core::tunnel_core::p2p {
namespace {

using namespace std::chrono_literals;

using support::sa;

RouteKey udp(uint16_t peer_port, const char* local = "0.0.0.0", uint16_t local_port = 4000) {
  return RouteKey{ConnectProtocol::UDP, sa(local, local_port), sa("192.0.2.1", peer_port)};
}
RouteKey tcp(uint16_t peer_port) {
  return RouteKey{ConnectProtocol::TCP, sa("0.0.0.0", 4000), sa("192.0.2.1", peer_port)};
}

const base::Ipv4 kPeer(10, 0, 0, 2);
const base::Ipv4 kOther(10, 0, 0, 3);
const base::Ipv4 kThird(10, 0, 0, 4);

// A monotonic clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + 1000h);
  MonotonicClock fn() const {
    auto n = now;
    return [n] { return *n; };
  }
  void advance(std::chrono::milliseconds d) const { *now += d; }
};

TEST(RouteTableMetric, GoldenRows) {
  struct Row {
    ConnectProtocol protocol;
    uint8_t hops;
    uint32_t rtt;
    uint32_t loss;
    uint32_t metric;
  };
  const Row rows[] = {
      {ConnectProtocol::UDP, 1, 9999, 0, 1},
      {ConnectProtocol::TCP, 1, 9999, 0, 1},
      {ConnectProtocol::UDP, 2, 9999, 0, 0},
      {ConnectProtocol::UDP, 1, 0, 0, 12000},
      {ConnectProtocol::UDP, 1, 10, 0, 1200},
      {ConnectProtocol::TCP, 1, 10, 0, 1250},
      {ConnectProtocol::UDP, 1, 10, 100, 1080},
      {ConnectProtocol::UDP, 2, 10, 0, 500},
      {ConnectProtocol::TCP, 2, 40, 0, 131},
      {ConnectProtocol::UDP, 3, 30, 0, 111},
      {ConnectProtocol::UDP, 1, 10, 10000, 0},
      // rtt 0 computes like rtt 1, hops 0 like hops 1, loss above 10000 like 10000.
      {ConnectProtocol::UDP, 1, 1, 0, 12000},
      {ConnectProtocol::UDP, 0, 10, 0, 1200},
      {ConnectProtocol::TCP, 0, 0, 0, 12500},
      {ConnectProtocol::UDP, 1, 10, 10001, 0},
      {ConnectProtocol::UDP, 1, 10, 65535, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Route::compute_metric(r.protocol, r.hops, r.rtt, r.loss), r.metric)
        << int(r.protocol) << " hops " << int(r.hops) << " rtt " << r.rtt << " loss " << r.loss;
  }
  // The route keeps the values as given; only the metric uses the capped ones.
  Route made = Route::make(udp(1), 0, 0, 10001);
  EXPECT_EQ(made.rtt, 0u);
  EXPECT_EQ(made.loss, 10001);
  EXPECT_EQ(made.hops, 0);
  EXPECT_EQ(made.metric, 0u);
}

TEST(RouteTableMetric, LossFromCounts) {
  EXPECT_EQ(loss_from_counts(0, 0), 0);
  EXPECT_EQ(loss_from_counts(3, 1), 6667);
  EXPECT_EQ(loss_from_counts(3, 3), 0);
  EXPECT_EQ(loss_from_counts(2, 0), 10000);
  EXPECT_EQ(loss_from_counts(8, 1), 8750);
  // More answers than probes (a late answer after a restart) clamps at 0.
  EXPECT_EQ(loss_from_counts(1, 5), 0);
}

Route direct(const RouteKey& k, uint32_t metric, uint16_t loss = 0, uint32_t rtt = 10) {
  return Route{k, rtt, metric, loss, 1};
}

TEST(RouteTableRanking, BestDirectRouteTieBreaks) {
  struct Row {
    const char* what;
    Route a;
    Route b;
    int winner;  // 0: a, 1: b
  };
  const Row rows[] = {
      {"higher metric", direct(udp(1), 100), direct(udp(2), 200), 1},
      {"lower loss", direct(udp(1), 100, 3), direct(udp(2), 100, 5), 0},
      {"lower rtt", direct(udp(1), 100, 0, 30), direct(udp(2), 100, 0, 20), 1},
      {"UDP before TCP", direct(udp(1), 100), direct(tcp(1), 100), 0},
      {"UDP before TCP, added later", direct(tcp(1), 100), direct(udp(1), 100), 1},
      {"lower local address", direct(udp(1, "0.0.0.0", 5000), 100),
       direct(udp(1, "0.0.0.0", 4000), 100), 1},
      {"IPv4 local before IPv6", direct(udp(1, "::", 3000), 100),
       direct(udp(1, "0.0.0.0", 4000), 100), 1},
      {"lower peer address", direct(udp(1), 100), direct(udp(2), 100), 0},
  };
  for (const Row& row : rows) {
    RouteTable t;
    t.update_measured(kPeer, row.a, false);
    t.update_measured(kPeer, row.b, false);
    auto best = t.best_direct_route(kPeer);
    ASSERT_TRUE(best) << row.what;
    EXPECT_EQ(best->key, (row.winner == 0 ? row.a : row.b).key) << row.what;
  }
}

TEST(RouteTableRanking, OnlyDirectRoutesOfThePeerCount) {
  RouteTable t;
  t.add_direct(kOther, udp(9));
  // A hops-1 route over a connection whose far end is another node.
  t.add_learned(kPeer, Route{udp(9), 1, 12000, 0, 1});
  t.add_learned(kPeer, Route::make(udp(9), 2, 1, 0));
  EXPECT_FALSE(t.best_direct_route(kPeer));
  t.update_measured(kPeer, direct(udp(1), 5), false);
  ASSERT_TRUE(t.best_direct_route(kPeer));
  EXPECT_EQ(t.best_direct_route(kPeer)->key, udp(1));
  EXPECT_FALSE(t.best_direct_route(kThird));
}

std::vector<RouteKey> keys_of(const RouteTable& t, base::Ipv4 peer) {
  std::vector<RouteKey> out;
  if (auto list = t.routes_of(peer))
    for (const auto& r : *list) out.push_back(r.key);
  return out;
}

// The route data takes to a peer (relay_route with no arrival, the first in
// metric order) and the best direct route, when a peer has a UDP and a TCP
// connection: what the probes measure decides, in whole milliseconds, and a
// TCP connection's metric is 5/120 above a UDP one's at equal rtt and loss.
// On a LAN both measure 0 or 1 ms, so data takes the TCP tunnel.
struct ChoiceStep {
  enum Kind { Confirm, Pong, Expire } kind;
  RouteKey key;
  uint32_t rtt = 0;
  uint16_t loss = 0;
};

ChoiceStep confirm(const RouteKey& k) { return {ChoiceStep::Confirm, k}; }
ChoiceStep pong(const RouteKey& k, uint32_t rtt, uint16_t loss = 0) {
  return {ChoiceStep::Pong, k, rtt, loss};
}
// The route's connection goes silent for longer than the expiry age while
// every other route of the peer is confirmed again.
ChoiceStep expire(const RouteKey& k) { return {ChoiceStep::Expire, k}; }

void run_step(RouteTable& t, const FakeClock& clock, const ChoiceStep& s) {
  switch (s.kind) {
    case ChoiceStep::Confirm:
      t.add_direct(kPeer, s.key);
      break;
    case ChoiceStep::Pong:
      t.refresh_measured(kPeer, Route::make(s.key, 1, s.rtt, s.loss));
      break;
    case ChoiceStep::Expire:
      clock.advance(11s);
      if (auto list = t.routes_of(kPeer))
        for (const Route& r : *list)
          if (r.key != s.key) t.refresh_measured(kPeer, r);
      t.expire_stale(t.now() - 10s);
      break;
  }
}

RouteKey udp_from(uint16_t local_port) { return udp(1, "0.0.0.0", local_port); }

TEST(RouteTableChoice, UdpBesideTcp) {
  struct Row {
    const char* what;
    std::vector<ChoiceStep> steps;
    RouteKey data;  // relay_route(peer, no arrival)
    RouteKey best;  // best_direct_route(peer)
  };
  const RouteKey u = udp(1), c = tcp(1);
  const Row rows[] = {
      {"LAN, both 0 ms", {confirm(u), confirm(c), pong(u, 0), pong(c, 0)}, c, c},
      {"LAN, UDP 0 ms, TCP 1 ms", {confirm(u), confirm(c), pong(u, 0), pong(c, 1)}, c, c},
      {"LAN, TCP confirmed and measured first",
       {confirm(c), confirm(u), pong(c, 0), pong(u, 0)},
       c,
       c},
      {"both unmeasured, UDP confirmed first", {confirm(u), confirm(c)}, u, u},
      // Equal metric: data keeps the list's order, the ranking prefers UDP.
      {"both unmeasured, TCP confirmed first", {confirm(c), confirm(u)}, c, u},
      {"equal metric (UDP 24 ms, TCP 25 ms), UDP measured first",
       {confirm(u), confirm(c), pong(u, 24), pong(c, 25)},
       u,
       u},
      {"equal metric (UDP 24 ms, TCP 25 ms), TCP measured first",
       {confirm(u), confirm(c), pong(c, 25), pong(u, 24)},
       c,
       u},
      {"TCP clearly faster", {confirm(u), confirm(c), pong(u, 10), pong(c, 2)}, c, c},
      {"UDP clearly faster", {confirm(u), confirm(c), pong(u, 1), pong(c, 2)}, u, u},
      {"UDP lost one probe in twenty", {confirm(u), confirm(c), pong(u, 0, 500), pong(c, 0)}, c, c},
      {"UDP route expired", {confirm(u), confirm(c), pong(u, 0), pong(c, 2), expire(u)}, c, c},
      {"TCP route expired", {confirm(u), confirm(c), pong(u, 0), pong(c, 0), expire(c)}, u, u},
      // Two UDP connections that measure alike: data takes the one confirmed
      // first, the ranking the lower local address.
      {"two UDP routes alike",
       {confirm(udp_from(5000)), confirm(udp_from(4000)), pong(udp_from(5000), 0),
        pong(udp_from(4000), 0)},
       udp_from(5000),
       udp_from(4000)},
      {"two UDP routes, the later one faster",
       {confirm(udp_from(4000)), confirm(udp_from(5000)), pong(udp_from(4000), 3),
        pong(udp_from(5000), 1)},
       udp_from(5000),
       udp_from(5000)},
  };
  for (const Row& row : rows) {
    FakeClock clock;
    RouteTable t(clock.fn());
    for (const ChoiceStep& s : row.steps) run_step(t, clock, s);
    auto data = t.relay_route(kPeer, nullptr);
    auto best = t.best_direct_route(kPeer);
    ASSERT_TRUE(data && best) << row.what;
    EXPECT_EQ(data->key, row.data) << row.what;
    EXPECT_EQ(best->key, row.best) << row.what;
  }
}

// The choice moves only when a measurement changes the order, never between
// probes: repeated equal answers keep it, and a probe that waited behind
// data on one connection moves the data to the other one.
TEST(RouteTableChoice, MovesOnlyWithAMeasurement) {
  const RouteKey u = udp(1), c = tcp(1);
  struct Row {
    ChoiceStep step;
    RouteKey data;
  };
  const Row rows[] = {
      {confirm(u), u}, {confirm(c), u}, {pong(u, 0), u}, {pong(c, 0), c},
      {pong(u, 0), c}, {pong(c, 0), c}, {pong(u, 0), c}, {pong(c, 3), u},
      {pong(u, 2), u}, {pong(u, 2), u}, {pong(c, 0), c}, {pong(u, 0), c},
  };
  FakeClock clock;
  RouteTable t(clock.fn());
  size_t i = 0;
  for (const Row& row : rows) {
    run_step(t, clock, row.step);
    auto data = t.relay_route(kPeer, nullptr);
    ASSERT_TRUE(data) << "step " << i;
    EXPECT_EQ(data->key, row.data) << "step " << i;
    ++i;
  }
}

TEST(RouteTableAddRoute, EqualMetricGoesLastAndUpdatesMove) {
  RouteTable t;
  EXPECT_TRUE(t.add_direct(kPeer, udp(1)));
  EXPECT_FALSE(t.add_direct(kPeer, udp(2)));
  EXPECT_FALSE(t.add_direct(kPeer, udp(3)));
  EXPECT_EQ(keys_of(t, kPeer), (std::vector{udp(1), udp(2), udp(3)}));
  // A measured update moves the route in front of lower metrics.
  t.update_measured(kPeer, Route::make(udp(3), 1, 10, 0), false);
  EXPECT_EQ(keys_of(t, kPeer), (std::vector{udp(3), udp(1), udp(2)}));
  // And back behind when it gets worse.
  t.update_measured(kPeer, Route::make(udp(3), 1, 9999, 10000), false);
  EXPECT_EQ(keys_of(t, kPeer), (std::vector{udp(1), udp(2), udp(3)}));
}

TEST(RouteTableAddRoute, AddDirectKeepsMeasurement) {
  RouteTable t;
  t.add_direct(kOther, udp(7));
  t.add_learned(kPeer, Route::make(udp(7), 2, 40, 100));
  t.update_measured(kPeer, Route::make(udp(1), 1, 10, 100), false);
  // Confirming a direct connection again keeps rtt and loss.
  EXPECT_FALSE(t.add_direct(kPeer, udp(1)));
  auto list = *t.routes_of(kPeer);
  EXPECT_EQ(list[0].rtt, 10u);
  EXPECT_EQ(list[0].loss, 100);
  EXPECT_EQ(list[0].metric, 1080u);
  // A relayed connection confirmed as direct gets the metric of hops 1 from
  // its stored measurement.
  RouteTable t2;
  t2.add_direct(kOther, udp(7));
  t2.add_learned(kPeer, Route::make(udp(7), 2, 40, 100));
  EXPECT_TRUE(t2.add_direct(kPeer, udp(7)));
  list = *t2.routes_of(kPeer);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].hops, 1);
  EXPECT_EQ(list[0].rtt, 40u);
  EXPECT_EQ(list[0].metric, Route::compute_metric(ConnectProtocol::UDP, 1, 40, 100));
}

TEST(RouteTableAddRoute, RelayedRoutesAreEvictedDirectOnesNever) {
  {
    // Five direct routes: a relayed one is dropped at once; more direct ones stay.
    RouteTable t;
    for (uint16_t p = 1; p <= 5; ++p) t.add_direct(kPeer, udp(p));
    t.add_direct(kOther, udp(50));
    t.add_learned(kPeer, Route::make(udp(50), 2, 10, 0));
    EXPECT_EQ(t.routes_of(kPeer)->size(), 5u);
    t.add_direct(kPeer, udp(6));
    t.add_direct(kPeer, udp(7));
    EXPECT_EQ(t.routes_of(kPeer)->size(), 7u);
  }
  {
    // Four relayed and one direct: a sixth route evicts the relayed route
    // that then stands last.
    RouteTable t;
    for (uint16_t p = 51; p <= 54; ++p) t.add_direct(kOther, udp(p));
    t.add_direct(kPeer, udp(1));
    t.add_learned(kPeer, Route::make(udp(51), 2, 10, 0));    // 500
    t.add_learned(kPeer, Route::make(udp(52), 2, 20, 0));    // 250
    t.add_learned(kPeer, Route::make(udp(53), 3, 30, 0));    // 111
    t.add_learned(kPeer, Route::make(udp(54), 2, 9999, 0));  // 0
    ASSERT_EQ(t.routes_of(kPeer)->size(), 5u);
    t.add_learned(kPeer, Route::make(udp(55), 2, 40, 0));  // 125
    EXPECT_EQ(keys_of(t, kPeer), (std::vector{udp(51), udp(52), udp(55), udp(53), udp(1)}));
    // The evicted route's last-seen entry went with it: nothing of it expires later.
    auto expired = t.expire_stale(t.now());
    for (const auto& e : expired) EXPECT_FALSE(e == (PeerRouteKey{kPeer, udp(54)}));
  }
  {
    // Updating a stored route never evicts, even above the limit.
    RouteTable t;
    for (uint16_t p = 1; p <= 6; ++p) t.add_direct(kPeer, udp(p));
    t.add_direct(kOther, udp(50));
    t.add_learned(kPeer, Route::make(udp(50), 2, 10, 0));
    ASSERT_EQ(t.routes_of(kPeer)->size(), 6u);
    t.update_measured(kPeer, Route::make(udp(3), 1, 10, 0), false);
    EXPECT_EQ(t.routes_of(kPeer)->size(), 6u);
  }
}

TEST(RouteTableAddRoute, RelayedRouteForUnknownPeerIsIgnored) {
  FakeClock clock;
  RouteTable t(clock.fn());
  t.update_measured(kPeer, Route::make(udp(1), 2, 10, 0), false);
  EXPECT_FALSE(t.contains_peer(kPeer));
  EXPECT_TRUE(t.expire_stale(t.now()).empty());  // last_seen untouched
  // A Ping (keep_measurement) over a relayed path of a known peer is kept.
  t.add_direct(kPeer, udp(2));
  t.update_measured(kPeer, Route{udp(1), kUnmeasuredRtt, 0, 0, 2}, true);
  EXPECT_EQ(t.routes_of(kPeer)->size(), 2u);
}

TEST(RouteTableAddRoute, UnchangedPongRefreshesLastSeen) {
  FakeClock clock;
  RouteTable t(clock.fn());
  Route r = Route::make(udp(1), 1, 10, 0);
  t.update_measured(kPeer, r, false);
  clock.advance(8s);
  t.update_measured(kPeer, r, false);  // same values: no change
  clock.advance(8s);
  EXPECT_TRUE(t.expire_stale(t.now() - 10s).empty());
  clock.advance(3s);
  auto expired = t.expire_stale(t.now() - 10s);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0], (PeerRouteKey{kPeer, udp(1)}));
}

TEST(RouteTableRelay, RelayRouteRules) {
  FakeClock clock;
  RouteTable t(clock.fn());
  // Target T reachable through neighbours N1 (udp 11), N2 (udp 12), and over
  // a connection with no recorded neighbour (udp 13).
  const base::Ipv4 n1 = kOther, n2 = kThird;
  t.add_direct(n1, udp(11));
  t.add_direct(n2, udp(12));
  t.add_learned(kPeer, Route::make(udp(11), 2, 10, 0));  // 500
  t.add_learned(kPeer, Route::make(udp(12), 2, 20, 0));  // 250
  t.add_learned(kPeer, Route::make(udp(13), 2, 40, 0));  // 125

  EXPECT_EQ(t.relay_route(kPeer, nullptr)->key, udp(11));
  RouteKey arrival11 = udp(11);
  EXPECT_EQ(t.relay_route(kPeer, &arrival11)->key, udp(12));
  // Another connection to the same neighbour as the arrival is skipped too.
  RouteKey arrival_n1 = udp(21);
  t.add_direct(n1, arrival_n1);
  EXPECT_EQ(t.relay_route(kPeer, &arrival_n1)->key, udp(12));

  t.suppress(kPeer, n1);
  t.suppress(kPeer, n2);
  // Routes with no recorded neighbour are returned without a suppression check.
  EXPECT_EQ(t.relay_route(kPeer, nullptr)->key, udp(13));
  RouteKey arrival13 = udp(13);
  EXPECT_FALSE(t.relay_route(kPeer, &arrival13));
  EXPECT_FALSE(t.relay_route(base::Ipv4(10, 9, 9, 9), nullptr));

  // Accepting a route to T through N2 again lifts that suppression.
  t.add_learned(kPeer, Route::make(udp(12), 2, 20, 0));
  EXPECT_EQ(t.relay_route(kPeer, nullptr)->key, udp(12));
  // The other lapses after 10 s.
  clock.advance(10s);
  EXPECT_EQ(t.relay_route(kPeer, nullptr)->key, udp(11));
}

// The route through a gateway node: only the gateway's own direct routes,
// never back to where the packet came from, the pair (destination, gateway)
// suppressed means none, and a later route wins a metric tie.
TEST(RouteTableRelay, GatewayRouteRules) {
  FakeClock clock;
  RouteTable t(clock.fn());
  const base::Ipv4 dest = kPeer, gw = kOther;
  // The gateway is also reachable relayed through a third node: not a route
  // through the gateway.
  t.add_direct(kThird, udp(11));
  t.add_learned(gw, Route::make(udp(11), 2, 1, 0));
  EXPECT_FALSE(t.gateway_route(dest, gw, nullptr));
  t.add_direct(gw, udp(21));
  t.add_direct(gw, udp(22));  // equal metric: the later one
  ASSERT_TRUE(t.gateway_route(dest, gw, nullptr));
  EXPECT_EQ(t.gateway_route(dest, gw, nullptr)->key, udp(22));
  t.refresh_measured(gw, Route::make(udp(21), 1, 10, 0));  // higher metric
  EXPECT_EQ(t.gateway_route(dest, gw, nullptr)->key, udp(21));
  // Arrived from the gateway (over any of its connections): no route.
  RouteKey from_gw = udp(22);
  EXPECT_FALSE(t.gateway_route(dest, gw, &from_gw));
  RouteKey from_third = udp(11);
  EXPECT_EQ(t.gateway_route(dest, gw, &from_third)->key, udp(21));
  // The pair that counts is (destination, gateway), not (gateway, anyone).
  t.suppress(gw, kThird);
  EXPECT_TRUE(t.gateway_route(dest, gw, nullptr));
  t.suppress(dest, gw);
  EXPECT_FALSE(t.gateway_route(dest, gw, nullptr));
  clock.advance(10s);
  EXPECT_TRUE(t.gateway_route(dest, gw, nullptr));
}

// Fallback relays: every peer with a usable direct route by the gateway rule,
// the destination included, the arrival neighbour and suppressed pairs left
// out.
TEST(RouteTableRelay, RelayCandidates) {
  RouteTable t;
  const base::Ipv4 dest = kPeer;
  t.add_direct(kOther, udp(21));
  t.add_direct(kOther, udp(22));
  t.add_direct(kThird, udp(31));
  t.add_learned(dest, Route::make(udp(21), 2, 10, 0));  // relayed: no candidate
  auto peers = [&](const RouteKey* arrival) {
    std::vector<std::pair<base::Ipv4, RouteKey>> out;
    for (const auto& [p, r] : t.relay_candidates(dest, arrival)) out.emplace_back(p, r.key);
    return out;
  };
  using V = std::vector<std::pair<base::Ipv4, RouteKey>>;
  EXPECT_EQ(peers(nullptr), (V{{kOther, udp(22)}, {kThird, udp(31)}}));
  RouteKey from_third = udp(31);
  EXPECT_EQ(peers(&from_third), (V{{kOther, udp(22)}}));
  t.add_direct(dest, udp(41));
  EXPECT_EQ(peers(nullptr), (V{{dest, udp(41)}, {kOther, udp(22)}, {kThird, udp(31)}}));
  t.suppress(dest, kOther);
  EXPECT_EQ(peers(nullptr), (V{{dest, udp(41)}, {kThird, udp(31)}}));
}

// The routes a TargetBroadcast may take: each with a known neighbour, never
// through a suppressed one.
TEST(RouteTableRelay, NeighbourRoutesLeaveOutUnknownAndSuppressed) {
  RouteTable t;
  t.add_direct(kOther, udp(11));
  t.add_direct(kThird, udp(12));
  t.add_learned(kPeer, Route::make(udp(11), 2, 10, 0));
  t.add_learned(kPeer, Route::make(udp(12), 2, 20, 0));
  t.add_learned(kPeer, Route::make(udp(13), 2, 5, 0));  // no neighbour known
  auto of = [&](base::Ipv4 peer) {
    std::vector<std::pair<RouteKey, base::Ipv4>> out;
    for (const auto& [p, list] : t.neighbour_routes())
      if (p == peer)
        for (const auto& r : list) out.emplace_back(r.route.key, r.neighbour);
    return out;
  };
  using V = std::vector<std::pair<RouteKey, base::Ipv4>>;
  EXPECT_EQ(of(kPeer), (V{{udp(11), kOther}, {udp(12), kThird}}));
  EXPECT_EQ(of(kOther), (V{{udp(11), kOther}}));
  t.suppress(kPeer, kOther);
  EXPECT_EQ(of(kPeer), (V{{udp(12), kThird}}));
  t.suppress(kPeer, kThird);
  for (const auto& [p, list] : t.neighbour_routes()) EXPECT_NE(p, kPeer);
}

TEST(RouteTableSuppression, LimitEvictsEarliestRefreshEvictsNothing) {
  FakeClock clock;
  RouteTable t(clock.fn());
  const base::Ipv4 n(10, 0, 0, 9);
  for (uint32_t i = 0; i < kMaxSuppressed; ++i) {
    t.suppress(base::Ipv4(0x0A010000 + i), n);
    if (i % 1024 == 0) clock.advance(1ms);
  }
  ASSERT_EQ(t.suppressed_count(), kMaxSuppressed);
  // Refreshing a stored pair evicts nothing.
  t.suppress(base::Ipv4(0x0A010000), n);
  EXPECT_EQ(t.suppressed_count(), kMaxSuppressed);
  EXPECT_TRUE(t.is_suppressed(base::Ipv4(0x0A010001), n));
  // The 8193rd distinct pair removes the one that expires first: the second
  // pair inserted (the first was just refreshed).
  t.suppress(base::Ipv4(10, 2, 0, 0), n);
  EXPECT_EQ(t.suppressed_count(), kMaxSuppressed);
  EXPECT_TRUE(t.is_suppressed(base::Ipv4(0x0A010000), n));
  EXPECT_FALSE(t.is_suppressed(base::Ipv4(0x0A010001), n));
  EXPECT_TRUE(t.is_suppressed(base::Ipv4(10, 2, 0, 0), n));
  // Expired entries make room first.
  clock.advance(10s);
  t.suppress(base::Ipv4(10, 3, 0, 0), n);
  EXPECT_LT(t.suppressed_count(), kMaxSuppressed);
}

TEST(RouteTableExpiry, StaleRoutesGoWithTheirNeighbourState) {
  FakeClock clock;
  RouteTable t(clock.fn());
  t.add_direct(kOther, udp(11));
  t.add_learned(kPeer, Route::make(udp(11), 2, 10, 0));
  t.suppress(kThird, kOther);
  clock.advance(5s);
  t.add_direct(kPeer, udp(1));
  clock.advance(6s);
  auto expired = t.expire_stale(t.now() - 10s);
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_FALSE(t.contains_peer(kOther));
  EXPECT_EQ(keys_of(t, kPeer), (std::vector{udp(1)}));
  EXPECT_FALSE(t.peer_of_route_key(udp(11)));
  // The neighbour lost its last connection: its suppressions go too.
  EXPECT_EQ(t.suppressed_count(), 0u);
  EXPECT_EQ(t.direct_peers(), (std::vector{kPeer}));
  clock.advance(5s);
  EXPECT_EQ(t.expire_stale(t.now() - 10s).size(), 1u);
  EXPECT_FALSE(t.contains_peer(kPeer));
}

TEST(RouteTableExpiry, ClosingAConnectionRemovesEveryTraceOfIt) {
  FakeClock clock;
  RouteTable t(clock.fn());
  t.add_direct(kOther, udp(11));
  t.add_direct(kOther, udp(12));
  t.add_learned(kPeer, Route::make(udp(11), 2, 10, 0));
  t.add_learned(kThird, Route::make(udp(11), 2, 10, 0));
  t.suppress(kPeer, kOther);

  auto removed = t.remove_route_key(udp(11));
  EXPECT_EQ(removed.size(), 3u);
  EXPECT_FALSE(t.contains_peer(kPeer));
  EXPECT_FALSE(t.contains_peer(kThird));
  EXPECT_FALSE(t.peer_of_route_key(udp(11)));
  // The neighbour still has a connection: its suppression stays.
  EXPECT_EQ(t.suppressed_count(), 1u);
  // No last_seen entry of the key is left to expire later.
  clock.advance(20s);
  auto expired = t.expire_stale(t.now() - 10s);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].key, udp(12));

  RouteTable t2;
  t2.add_direct(kOther, udp(11));
  t2.suppress(kPeer, kOther);
  t2.remove_route_key(udp(11));
  EXPECT_EQ(t2.suppressed_count(), 0u);
}

TEST(RouteTableNeighbours, DirectPeersAndFloodIteration) {
  RouteTable t;
  t.add_direct(kThird, udp(3));
  t.add_direct(kOther, udp(2));
  t.add_direct(kOther, udp(22));
  t.add_direct(kPeer, udp(1));
  EXPECT_EQ(t.direct_peers(), (std::vector{kPeer, kOther, kThird}));

  auto peers = t.direct_peers();
  peers.insert(peers.begin() + 1, base::Ipv4(10, 0, 0, 77));  // no route
  size_t pos = 0;
  std::vector<RouteKey> sent;
  while (auto k = t.next_peer_with_direct_route(peers, pos, kOther)) sent.push_back(*k);
  EXPECT_EQ(sent, (std::vector{udp(1), udp(3)}));
}

TEST(RouteTablePathCounters, SharedCellsOutliveRemoval) {
  PathCounters c;
  auto a = c.entry(kPeer, udp(1));
  EXPECT_EQ(a, c.entry(kPeer, udp(1)));
  a->add_sent();
  a->add_sent();
  a->add_sent();
  auto [sent, received] = c.entry(kPeer, udp(1))->add_received();
  EXPECT_EQ(sent, 3u);
  EXPECT_EQ(received, 1u);
  EXPECT_EQ(loss_from_counts(sent, received), 6667);
  c.remove_many({{kPeer, udp(1)}});
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(a->sent, 3u);
  EXPECT_NE(c.entry(kPeer, udp(1)), a);
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p
