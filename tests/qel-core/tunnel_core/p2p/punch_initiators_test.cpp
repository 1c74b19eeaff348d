/*
 * Exercises the punch initiators and their helpers. missing_punch_kinds is checked against a route
 * table. server_punch_pass runs through FakeRelay, and gossip_punch_pass and gossip_punch_task run
 * through FakeOverlay. Two further tests cover an inbound PunchStart1 answered over the overlay
 * and the relay built over a server status table. Initiators builds InitiatorDeps from one
 * PunchSide, so back-off, settings, net-slot and clock changes made through the side reach each
 * pass. Tests advance the manual clock to get past back-off.
 */
#include "qel_core/tunnel_core/p2p/transport/punch_initiators.h"

#include <gtest/gtest.h>

#include <set>

#include "base/async/channel.h"
#include "base/hex.h"
#include "qel-core/tunnel_core/p2p/punch_fixture.h"
#include "qel_core/core/task_group.h"
#include "qel_core/tunnel_core/server/server_side.h"
#include "support/log_capture.h"

namespace qel_core::tunnel_core::p2p::transport::punch_test {
namespace {

using namespace std::chrono_literals;

// Like udp_key, but the protocol is chosen, so one peer can hold routes of different kinds.
RouteKey key_of(ConnectProtocol protocol, const char* peer) {
  return RouteKey{protocol, sa("0.0.0.0", 4000), sa(peer, 5000)};
}

// routes_to answers {3, 1} for any peer not in unrouted, and try_send checks that it gets the same
// list, so a pass must hand server routes through unchanged. An accepted packet is stored with its
// destination and raw bytes.
class FakeRelay final : public PunchServerRelay {
 public:
  bool online = true;
  std::vector<base::Ipv4> nodes;
  std::set<uint32_t> unrouted;  // peer values no server lists
  bool accept = true;
  std::vector<std::pair<base::Ipv4, std::vector<uint8_t>>> sent;

  bool any_server_online() const override { return online; }
  std::vector<base::Ipv4> online_nodes() const override { return nodes; }
  std::vector<uint32_t> routes_to(base::Ipv4 peer) const override {
    if (unrouted.contains(peer.value())) return {};
    return {3, 1};
  }
  bool try_send(const std::vector<uint32_t>& servers, base::TransmissionBuffer packet) override {
    EXPECT_EQ(servers, (std::vector<uint32_t>{3, 1}));
    if (!accept) return false;
    auto bytes = packet.as_slice();
    auto p = NetPacket::create(std::move(packet));
    sent.emplace_back(p->destination(), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return true;
  }
};

// The mutex guards sent because the task test reads it from the test thread while the runner's
// threads write it. encrypt_and_send fails when fail is set and names the destination;
// seal_and_send always succeeds.
class FakeOverlay final : public OverlaySender {
 public:
  std::mutex mu;
  std::vector<NetPacket> sent;
  bool fail = false;
  boost::asio::awaitable<base::Result<void>> seal_and_send(NetPacket packet,
                                                           VirtualNetInfo) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(packet));
    co_return base::Result<void>();
  }
  boost::asio::awaitable<base::Result<void>> encrypt_and_send(NetPacket packet,
                                                              VirtualNetInfo) override {
    const base::Ipv4 dst = packet.destination();
    if (fail) co_return base::failf(base::ErrorKind::Other, "no route to {}", dst);
    std::lock_guard lock(mu);
    sent.push_back(std::move(packet));
    co_return base::Result<void>();
  }
};

// Own NAT info is set before any pass, because a pass without this node's description asks nobody.
struct Initiators {
  PunchSide side;
  InitiatorDeps deps;
  PunchRng rng{42};
  explicit Initiators(std::shared_ptr<core::RuntimeSettingsHandle> s = settings_with())
      : side(std::move(s)) {
    side.nat->set_nat_info(own_nat());
    deps.net = side.slot;
    deps.nat = side.nat;
    deps.settings = side.settings;
    deps.routes = side.routes;
    deps.sealer = side.sealer;
    deps.own = side.own;
    deps.clock = side.clock.fn();
  }
  static std::vector<base::Ipv4> peers(uint8_t from, uint8_t to) {
    std::vector<base::Ipv4> out;
    for (uint8_t i = from; i <= to; ++i) out.emplace_back(10, 0, 0, i);
    return out;
  }
};

// a has a UDP route; b has a TCP route over IPv6 and a UDP route over a v4-mapped address; c has
// none. Missing means wanted minus the kinds the peer's routes cover. a's route clears 0b0010, so
// 0b1111 leaves 0b1101. b's two routes clear 0b0110, leaving 0b1001. c clears nothing.
TEST(PunchInitiators, MissingKindsTable) {
  RouteTable routes;
  const base::Ipv4 a(10, 0, 0, 2), b(10, 0, 0, 3), c(10, 0, 0, 4);
  routes.add_direct(a, key_of(ConnectProtocol::UDP, "198.51.100.7"));
  routes.add_direct(b, key_of(ConnectProtocol::TCP, "2001:db8::7"));
  routes.add_direct(b, key_of(ConnectProtocol::UDP, "::ffff:198.51.100.8"));
  struct Row {
    const char* what;
    base::Ipv4 peer;
    PunchModeSet kinds;
    PunchModeSet missing;
  };
  const Row rows[] = {
      {"UDP route, UDP wanted", a, 0b0010, 0},
      {"UDP route, TCP and UDP wanted", a, 0b0011, 0b0001},
      {"UDP route, all wanted", a, 0b1111, 0b1101},
      {"IPv6 TCP and v4-mapped UDP", b, 0b1111, 0b1001},
      {"no routes at all", c, 0b0110, 0b0110},
      {"nothing wanted", c, 0, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(missing_punch_kinds(routes, r.peer, r.kinds), r.missing) << r.what;
}

// Ten peers plus this node's own address are online. One pass asks at most five and never asks
// itself. Each peer it asks gets one back-off attempt and one log line.
TEST(PunchInitiators, ServerPassAsksAtMostFiveNeedyPeers) {
  test_support::LogCapture logs;
  Initiators t;
  FakeRelay relay;
  relay.nodes = Initiators::peers(2, 11);
  relay.nodes.push_back(kOwn);
  EXPECT_EQ(server_punch_pass(t.deps, relay, t.rng), 5u);
  ASSERT_EQ(relay.sent.size(), 5u);
  std::set<uint32_t> asked;
  for (const auto& [peer, bytes] : relay.sent) {
    asked.insert(peer.value());
    EXPECT_EQ(base::to_hex(std::span(bytes).first(2)), "8922");
    // Rebuilds a packet from the recorded bytes so its source and payload can be read.
    auto p = NetPacket::create([&] {
      base::TransmissionBuffer b(bytes.size());
      std::copy(bytes.begin(), bytes.end(), b.as_mut_slice().begin());
      return b;
    }());
    EXPECT_EQ(p->source(), kOwn);
    auto info = protocol::PunchInfo::decode(p->payload());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->punch_modes, protocol::kAllPunchModes);
    EXPECT_EQ(t.side.nat->backoff(peer)->attempts, 1u);
  }
  EXPECT_EQ(asked.size(), 5u);
  EXPECT_FALSE(asked.contains(kOwn.value()));
  EXPECT_EQ(logs.matching("punching 10.0.0.").size(), 5u);
  // The next pass asks the five that were left; then everyone waits.
  EXPECT_EQ(server_punch_pass(t.deps, relay, t.rng), 5u);
  // All ten are now held by back-off; after five seconds they are free again and the cap of five
  // applies.
  EXPECT_EQ(server_punch_pass(t.deps, relay, t.rng), 0u);
  t.side.clock.advance(5s);
  EXPECT_EQ(server_punch_pass(t.deps, relay, t.rng), 5u);
}

// routed already has a direct route of the kind the ipv4udp rule asks for, so it is not a target.
// answered is still held by back-off. unrouted has no server route, so its send is logged, yet the
// attempt is counted.
TEST(PunchInitiators, ServerPassSkipsAndFailures) {
  test_support::LogCapture logs;
  Initiators t(settings_with({}, {*context::PunchModelRule::from_str("10.0.0.0/24,ipv4udp")}));
  FakeRelay relay;
  const base::Ipv4 routed(10, 0, 0, 2), answered(10, 0, 0, 3), unrouted(10, 0, 0, 4);
  relay.nodes = {routed, answered, unrouted};
  relay.unrouted.insert(unrouted.value());
  t.side.routes->add_direct(routed, key_of(ConnectProtocol::UDP, "198.51.100.7"));
  // Answered 2 s ago: held back.
  ASSERT_TRUE(t.side.nat->try_answer_punch(answered, t.side.clock.now()));
  t.side.clock.advance(2s);
  EXPECT_EQ(server_punch_pass(t.deps, relay, t.rng), 0u);
  EXPECT_TRUE(relay.sent.empty());
  EXPECT_EQ(logs.matching("punch send error not found ip route: 10.0.0.4").size(), 1u);
  EXPECT_EQ(t.side.nat->backoff(unrouted)->attempts, 1u) << "the attempt counts anyway";
  EXPECT_FALSE(t.side.nat->backoff(routed)) << "a peer with its path is not a target";

  // Every queue full.
  t.side.clock.advance(10s);
  relay.accept = false;
  relay.unrouted.clear();
  EXPECT_EQ(server_punch_pass(t.deps, relay, t.rng), 0u);
  EXPECT_GE(logs.matching("punch send error connect server task failed").size(), 1u);

  // No server online, no address, punching off: the pass does nothing.
  t.side.clock.advance(1h);
  relay.accept = true;
  relay.online = false;
  EXPECT_EQ(server_punch_pass(t.deps, relay, t.rng), 0u);
  relay.online = true;
  set_no_punch(*t.side.settings, true);
  EXPECT_EQ(server_punch_pass(t.deps, relay, t.rng), 0u);
  set_no_punch(*t.side.settings, false);
  t.side.slot->clear();
  EXPECT_EQ(server_punch_pass(t.deps, relay, t.rng), 0u);
  t.side.slot->set(kNet);
  // Two: answered and unrouted, while routed still has its path.
  EXPECT_EQ(server_punch_pass(t.deps, relay, t.rng), 2u);
}

TEST(PunchInitiators, TurnTargetsAndPeersWithoutOwnInfoAreNotAsked) {
  Initiators t(settings_with({*context::TurnRule::from_str("10.0.0.0/28,10.0.0.5")}));
  FakeRelay relay;
  relay.nodes = {base::Ipv4(10, 0, 0, 2), base::Ipv4(10, 0, 0, 5), base::Ipv4(10, 0, 0, 20)};
  EXPECT_EQ(server_punch_pass(t.deps, relay, t.rng), 2u);
  std::set<uint32_t> asked;
  for (const auto& s : relay.sent) asked.insert(s.first.value());
  EXPECT_EQ(asked, (std::set<uint32_t>{base::Ipv4(10, 0, 0, 5).value(),
                                       base::Ipv4(10, 0, 0, 20).value()}));
  // Without this node's NAT description nobody is asked.
  t.side.nat->clear();
  // An hour ends the back-off from the first pass, so only the missing NAT description explains
  // zero.
  t.side.clock.advance(1h);
  EXPECT_EQ(server_punch_pass(t.deps, relay, t.rng), 0u);
}

TEST(PunchInitiators, GossipPassOverTheOverlay) {
  test_support::LogCapture logs;
  base::log::get("qel_core::tunnel_core::p2p::transport::punch")->set_level(spdlog::level::debug);
  Initiators t;
  PeerIdentityTable identities;
  for (base::Ipv4 ip : Initiators::peers(1, 4)) {  // includes the own address
    protocol::PeerIdentity id;
    id.node_ip = ip;
    id.identity.name = ip.to_string();
    identities.upsert(id);
  }
  t.side.routes->add_direct(base::Ipv4(10, 0, 0, 4), key_of(ConnectProtocol::UDP, "198.51.100.9"));
  FakeOverlay overlay;
  // io.run runs the coroutine on the runner and returns its result to the test thread.
  auto sent = t.side.io.run([&] { return gossip_punch_pass(t.deps, identities, overlay, t.rng); });
  EXPECT_EQ(sent, 3u);
  ASSERT_EQ(overlay.sent.size(), 3u);
  for (const NetPacket& p : overlay.sent) {
    EXPECT_EQ(base::to_hex(p.data().first(2)), "89ff");
    EXPECT_NE(p.destination(), kOwn);
    auto info = protocol::PunchInfo::decode(p.payload());
    ASSERT_TRUE(info);
    const PunchModeSet want = p.destination() == base::Ipv4(10, 0, 0, 4) ? 0b1101 : 0b1111;
    EXPECT_EQ(info->punch_modes, want);
  }
  // Held by the back-off now; then a failing send is logged and skipped.
  EXPECT_EQ(t.side.io.run([&] { return gossip_punch_pass(t.deps, identities, overlay, t.rng); }),
            0u);
  t.side.clock.advance(5s);
  // Five seconds frees all three peers; each failing send is logged and not counted.
  overlay.fail = true;
  EXPECT_EQ(t.side.io.run([&] { return gossip_punch_pass(t.deps, identities, overlay, t.rng); }),
            0u);
  EXPECT_EQ(logs.matching("gossip punch negotiation failed for 10.0.0.").size(), 3u);
  // Ten more seconds frees them again, so with sends working, no_punch alone gives zero.
  t.side.clock.advance(10s);
  overlay.fail = false;
  set_no_punch(*t.side.settings, true);
  EXPECT_EQ(t.side.io.run([&] { return gossip_punch_pass(t.deps, identities, overlay, t.rng); }),
            0u);
}

TEST(PunchInitiators, TasksPassUntilTheGroupCloses) {
  Initiators t;
  // A 1 ms interval makes the task run pass after pass quickly. The clock never moves, so every
  // pass after the first is held by back-off.
  t.deps.timings.pass_interval = 1ms;
  auto identities = std::make_shared<PeerIdentityTable>();
  protocol::PeerIdentity id;
  id.node_ip = kPeer;
  identities->upsert(id);
  auto overlay = std::make_shared<FakeOverlay>();
  auto group = core::TaskGroup::create(t.side.io.io().get_executor());
  auto ref = group->spawn(gossip_punch_task(t.deps, identities, overlay));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(overlay->mu);
    return overlay->sent.size() == 1;
  }));
  // Passes go on (held by the back-off) until the task is aborted.
  EXPECT_EQ(group->task_count(), 1u);
  // The abort is awaited on the runner, and afterwards the group no longer counts the task.
  t.side.io.run([&] { return core::TaskGroup::abort_and_wait(ref); });
  EXPECT_EQ(group->task_count(), 0u);
  group->shutdown();
  std::lock_guard lock(overlay->mu);
  EXPECT_EQ(overlay->sent.size(), 1u);
}

// The answer to a PunchStart1 from a peer tunnel leaves through the overlay.
TEST(PunchInbound, OverlayAnswerLeavesThroughTheOverlaySender) {
  // The PunchStart1 from kPeer arrives on a UDP tunnel whose output channel holds up to four
  // items. The answer must go to the overlay, not onto that channel.
  PunchSide side;
  side.nat->set_nat_info(own_nat());
  auto overlay = std::make_shared<FakeOverlay>();
  PunchSideDeps deps = side.deps();
  deps.overlay = overlay;
  PunchPacketHandler handler(deps);
  auto [tx, rx] = base::async::channel<corvane::endpoint::TcpOut>(4);
  corvane::endpoint::TunnelSender tunnel(udp_key(), tx);
  auto done = side.io.run([&] {
    return handler.handle(punch_start(MsgType::PunchStart1, kPeer, peer_info()),
                          MsgType::PunchStart1, kNet, tunnel, udp_key());
  });
  ASSERT_TRUE(done);
  EXPECT_FALSE(rx.try_receive()) << "nothing on the arrival tunnel";
  std::lock_guard lock(overlay->mu);
  ASSERT_EQ(overlay->sent.size(), 1u);
  EXPECT_EQ(base::to_hex(overlay->sent[0].data().first(2)), "8aff");
  EXPECT_EQ(overlay->sent[0].destination(), kPeer);
}

TEST(PunchInitiators, ServerSideRelayReadsTheStatusTable) {
  auto side = std::make_shared<server::ServerSide>();
  auto relay = make_server_punch_relay(side);
  // No server set is stored yet, so nothing is online.
  EXPECT_FALSE(relay->any_server_online());
  side->status->set_online(1, true);
  side->status->set_online(2, true);
  side->status->apply_client_push(
      1, 1,
      {{0, kPeer, true}, {1, base::Ipv4(10, 0, 0, 3), true}, {0, base::Ipv4(10, 0, 0, 4), false}},
      true, kOwn, 20);
  side->status->apply_client_push(2, 1, {{0, kPeer, true}}, true, kOwn, 5);
  server::ServerSet set;
  set.ids = {1, 2};
  set.status = side->status;
  side->servers.store(std::make_shared<const server::ServerSet>(set));
  EXPECT_TRUE(relay->any_server_online());
  EXPECT_EQ(relay->online_nodes(), std::vector<base::Ipv4>{kPeer});
  EXPECT_EQ(relay->routes_to(kPeer), (std::vector<uint32_t>{2, 1}));
  EXPECT_TRUE(relay->routes_to(base::Ipv4(10, 0, 0, 4)).empty());
  // No queues: nothing takes the packet.
  EXPECT_FALSE(relay->try_send({2, 1}, base::TransmissionBuffer(32)));
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p::transport::punch_test
