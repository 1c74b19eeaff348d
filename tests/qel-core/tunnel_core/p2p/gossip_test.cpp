// Node announcements: the packet a node sends (golden bytes against the
// protobuf encoder), the seen-set, the pauses, what a received announcement
// teaches and where it is passed on, the copies a server relays, and inputs
// that must change nothing.

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/async/channel.h"
#include "client.pb.h"
#include "corvane-core/runtime.h"
#include "qel-core/protocol/test_bytes.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/local_identity.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core/task_group.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/protocol/node_announcement.h"
#include "qel_core/tunnel_core/p2p/gossip.h"
#include "qel_core/tunnel_core/p2p/inbound.h"
#include "qel_core/tunnel_core/p2p/transport/announcement_task.h"
#include "qel_core/tunnel_core/p2p/transport/punch_packets.h"
#include "support/addr_literals.h"
#include "support/eventually.h"

namespace qel_core::tunnel_core::p2p {
namespace {

namespace cli = qel::client;
using base::Ipv4;
using base::Ipv4Net;
using corvane::endpoint::UdpOut;
using protocol::NetPacket;
using protocol::VirtualNetInfo;
using qel_test::hex_of;
using namespace std::chrono_literals;

// Message type used as the second part of every seen-set key below; the golden test shows it in
// the packet's first byte with the top bit set.
constexpr uint8_t kType = 29;
const Ipv4 kSelf(10, 26, 0, 1);
const Ipv4 kB(10, 26, 0, 2);
const Ipv4 kC(10, 26, 0, 3);
const Ipv4 kFar(10, 26, 0, 7);
const Ipv4 kListed(10, 26, 0, 9);
const VirtualNetInfo kNet = VirtualNetInfo::make(kSelf, 24);

using support::sa;

RouteKey key_to(uint16_t port) {
  return RouteKey{ConnectProtocol::UDP, sa("127.0.0.1", 4000), sa("127.0.0.1", port)};
}

// A hand-driven monotonic clock.
struct ManualClock {
  // Kept behind a shared pointer so that the clock handed out by fn() and later advance() calls
  // read and move the same instant, even through a const ManualClock.
  std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + 1h);
  MonotonicClock fn() const {
    // The lambda captures the pointer, not the value, so a seen-set built with this clock sees
    // every later advance.
    return [t = now] { return *t; };
  }
  void advance(std::chrono::milliseconds d) const { *now += d; }
};

// The announcement payload the protobuf encoder makes of these fields.
std::string encoded(const std::string& name, const std::string& version,
                    const std::vector<std::pair<Ipv4, uint32_t>>& subnets,
                    const std::vector<Ipv4>& peers) {
  // Built with the generated protobuf class, so the golden and handling tests compare against the
  // real wire encoding, not a hand-written byte list.
  cli::NodeAnnouncement msg;
  auto* id = msg.mutable_identity();
  id->set_name(name);
  id->set_version(version);
  for (auto [net, prefix] : subnets) {
    auto* s = id->add_advertised_subnets();
    // Subnets travel as the address's integer value plus a prefix length, exactly as passed in; no
    // masking happens here.
    s->set_network(net.value());
    s->set_prefix_len(prefix);
  }
  for (Ipv4 p : peers) msg.add_direct_peer_ips(p.value());
  return msg.SerializeAsString();
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A sealed announcement of `source` as it arrives after `travelled` hops
// (the arrival's own decrement not yet made).
NetPacket announcement(Ipv4 source, std::span<const uint8_t> payload, uint8_t travelled,
                       uint32_t sequence, const crypto::PacketCipher* cipher) {
  // The 16 extra bytes of room are reserved only when a cipher will seal the packet; unsealed
  // packets carry just the payload.
  NetPacket p = NetPacket::with_payload_len(payload.size(), cipher ? 16 : 0);
  p.set_msg_type(protocol::MsgType::NodeAnnouncement);
  // Starting TTL 15 is also the initial TTL the pass-on test reads back from each copy.
  p.set_ttl(15);
  p.set_source(source);
  p.set_destination(Ipv4(255, 255, 255, 255));
  std::copy(payload.begin(), payload.end(), p.payload_mut().begin());
  // Stamped with `sequence` whether sealed or not.
  auto counter = std::make_shared<crypto::SequenceCounter>(sequence);
  std::optional<crypto::PacketCipher> sealing;
  if (cipher) sealing.emplace(cipher->key(), counter);
  // With no cipher the packet is still stamped but left readable, which is how the unsealed cases
  // and the "not sealed" error case are made.
  EXPECT_TRUE(crypto::PacketCipher::encrypt(*counter, sealing ? &*sealing : nullptr, p));
  EXPECT_EQ(p.sequence(), sequence);
  // Each hop costs one TTL; with travelled 1 the packet arrives at 14 and this node's own
  // decrement makes the relayed copy 13.
  for (uint8_t i = 0; i < travelled; ++i) p.decr_ttl();
  return p;
}

TEST(AnnouncementGolden, PacketBytesAroundTheEncodersPayload) {
  core::LocalIdentity local{"node-a", "2.0.11", "secret-code", {{Ipv4(192, 168, 10, 7), 24}}};
  auto counter = std::make_shared<crypto::SequenceCounter>(0x01020304);
  // No cipher, so the payload stays as the encoder made it and can be compared byte for byte; the
  // counter fixes the sequence source.
  const PacketSealer sealer{nullptr, counter};
  struct Case {
    std::vector<Ipv4> peers;
  };
  // Run once with no direct peers and once with B listed, so the peer list's encoding is checked
  // too.
  for (const Case& c : {Case{{}}, Case{{kB}}}) {
    // The sealer's spare() is the room it needs, passed in so build_node_announcement can size the
    // packet before sealing.
    NetPacket p = build_node_announcement(local, kSelf, c.peers, sealer.spare());
    ASSERT_TRUE(sealer.seal(p));
    const std::string hex = hex_of(p.data());
    // Hex characters 8 to 15 are header bytes 4 to 7, the sequence field.
    const std::string seq = hex.substr(8, 8);
    // Type 29 | 0x80, TTL 15/15, no flags, the sequence, own address, to all.
    EXPECT_EQ(hex.substr(0, 8), "9dff0000");
    EXPECT_EQ(hex.substr(16, 16), "0a1a0001ffffffff");
    // Rebuilds the packet's sequence most significant byte first, so the header must carry it
    // big-endian.
    EXPECT_EQ(seq,
              hex_of(std::vector<uint8_t>{uint8_t(p.sequence() >> 24), uint8_t(p.sequence() >> 16),
                                          uint8_t(p.sequence() >> 8), uint8_t(p.sequence())}));
    // Host bits cleared, no network code, no identity address.
    EXPECT_EQ(
        hex.substr(32),
        hex_of(bytes_of(encoded("node-a", "2.0.11", {{Ipv4(192, 168, 10, 0), 24}}, c.peers))));
  }
}

TEST(AnnouncementIdentity, SubnetsAsAnnounced) {
  struct Case {
    Ipv4 addr;
    uint8_t prefix;
    Ipv4Net announced;
  };
  const Case cases[] = {
      {Ipv4(10, 1, 2, 3), 24, Ipv4Net(Ipv4(10, 1, 2, 0), 24)},
      {Ipv4(10, 1, 2, 3), 32, Ipv4Net(Ipv4(10, 1, 2, 3), 32)},
      {Ipv4(1, 2, 3, 4), 0, Ipv4Net(Ipv4(), 0)},
      {Ipv4(1, 2, 3, 4), 33, Ipv4Net(Ipv4(), 33)},
  };
  for (const auto& c : cases) {
    core::LocalIdentity local{"n", "v", "code", {{c.addr, c.prefix}}};
    auto id = announced_identity(local);
    ASSERT_EQ(id.advertised_subnets.size(), 1u);
    EXPECT_EQ(id.advertised_subnets[0], c.announced) << c.addr.to_string() << "/" << int(c.prefix);
    // The local identity holds a code ("code"), yet the announced identity always carries it
    // empty.
    EXPECT_TRUE(id.network_code.empty());
  }
}

TEST(AnnouncementSeenSet, KeysAreIndependent) {
  AnnouncementSeenSet seen;
  struct Step {
    Ipv4 source;
    uint8_t type;
    uint32_t seq;
    bool fresh;
  };
  // Entries are keyed by source, type and sequence together: (B,29,7) repeats, while a change in
  // any one of the three is new, and (B,2,7) repeats only after its own first sighting.
  const Step steps[] = {
      {kB, kType, 7, true}, {kB, kType, 7, false}, {kC, kType, 7, true}, {kB, 2, 7, true},
      {kB, kType, 8, true}, {kB, 2, 7, false},     {kC, kType, 8, true}, {kC, kType, 7, false},
  };
  for (const auto& s : steps)
    EXPECT_EQ(seen.check_and_insert(s.source, s.type, s.seq), s.fresh)
        << s.source.to_string() << " " << int(s.type) << " " << s.seq;
}

TEST(AnnouncementSeenSet, SixtySecondsFromTheFirstSighting) {
  ManualClock clock;
  AnnouncementSeenSet seen(clock.fn());
  EXPECT_TRUE(seen.check_and_insert(kB, kType, 1));
  clock.advance(30s);
  // A repeat inside the window reports false and leaves the first-sighting time at 0 s, so expiry
  // is still counted from there.
  EXPECT_FALSE(seen.check_and_insert(kB, kType, 1));  // does not refresh
  // (B,2) is first seen at 30 s and therefore expires at 90 s, not 60 s.
  EXPECT_TRUE(seen.check_and_insert(kB, kType, 2));
  clock.advance(29999ms);
  // At 59.999 s (B,1) is still 1 ms short of its window.
  EXPECT_FALSE(seen.check_and_insert(kB, kType, 1));
  clock.advance(1ms);  // 60 s after the first sighting
  EXPECT_TRUE(seen.check_and_insert(kB, kType, 1));
  // (B,1) was re-recorded at 60 s; (B,2) is only 30 s old and still a repeat.
  EXPECT_FALSE(seen.check_and_insert(kB, kType, 2));
  clock.advance(30s);
  EXPECT_TRUE(seen.check_and_insert(kB, kType, 2));
  // Two entries, not three: the expired (B,1) and (B,2) were replaced rather than added alongside
  // their old records.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(AnnouncementSeenSet, AtMost8192TheOldestGivesWay) {
  ManualClock clock;
  AnnouncementSeenSet seen(clock.fn());
  // Each entry is 1 ms newer than the last, so (B,0) is the oldest and (B,1) the next oldest.
  for (uint32_t i = 0; i < kMaxAnnouncementsSeen; ++i) {
    ASSERT_TRUE(seen.check_and_insert(kB, kType, i));
    clock.advance(1ms);
  }
  EXPECT_EQ(seen.size(), kMaxAnnouncementsSeen);
  EXPECT_TRUE(seen.check_and_insert(kC, kType, 0));  // evicts (B, 0)
  EXPECT_EQ(seen.size(), kMaxAnnouncementsSeen);
  // A repeat does not re-insert, so (B,1) keeps its old timestamp and stays next in line for
  // eviction.
  EXPECT_FALSE(seen.check_and_insert(kB, kType, 1));  // still there
  EXPECT_TRUE(seen.check_and_insert(kB, kType, 0));   // was evicted; evicts (B, 1)
  EXPECT_TRUE(seen.check_and_insert(kB, kType, 1));
  // The newest of the original entries survives all three evictions.
  EXPECT_FALSE(seen.check_and_insert(kB, kType, kMaxAnnouncementsSeen - 1));
}

TEST(AnnouncementDelay, UniformOverWholeSecondsBothEndsIncluded) {
  const transport::AnnouncementTimings t;
  struct Case {
    bool online;
    uint64_t r;
    std::chrono::milliseconds delay;
  };
  // The cases fit a delay of base plus r mod span: online 110 s plus r mod 21 (110 to 130 s),
  // otherwise 25 s plus r mod 11 (25 to 35 s); for example 43 mod 21 = 1 gives 111 s, and 2^64 - 1
  // mod 21 = 15 gives 125 s.
  const Case cases[] = {
      {true, 0, 110s},  {true, 20, 130s},           {true, 21, 110s},
      {true, 43, 111s}, {true, ~uint64_t(0), 125s}, {false, 0, 25s},
      {false, 10, 35s}, {false, 11, 25s},           {false, ~uint64_t(0), 29s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transport::announcement_delay(t, c.online, c.r), c.delay) << c.online << " " << c.r;
}

// This node with two direct neighbours, B and C, each over a queue the test
// reads; the tables an announcement changes.
struct Node {
  // Each table is shared with ctx below, so the test reads exactly what the gossip code changed.
  std::shared_ptr<RouteTable> routes = std::make_shared<RouteTable>();
  std::shared_ptr<TunnelTable> tunnels = std::make_shared<TunnelTable>();
  std::shared_ptr<AnnouncementSeenSet> seen = std::make_shared<AnnouncementSeenSet>();
  std::shared_ptr<PeerIdentityTable> identities = std::make_shared<PeerIdentityTable>();
  std::shared_ptr<core::RuntimeSettingsHandle> settings;
  std::shared_ptr<core::RouteState> route_state = std::make_shared<core::RouteState>();
  std::shared_ptr<const crypto::PacketCipher> cipher;
  std::map<Ipv4, RouteKey> keys;
  std::map<Ipv4, base::async::Receiver<UdpOut>> queues;
  GossipContext ctx;

  // `queue` bounds each neighbour's channel; the flood test uses 1 to fill a queue with a single
  // packet.
  explicit Node(const crypto::PacketCipher* with = nullptr, size_t queue = 8) {
    core::RuntimeSettings rs;
    // Turned on so announced subnets become routes in route_state; the subnet tests depend on it.
    rs.auto_sync_subnet = true;
    settings = std::make_shared<core::RuntimeSettingsHandle>(rs);
    if (with) cipher = std::make_shared<const crypto::PacketCipher>(*with);
    add_neighbour(kB, 5002, queue);
    add_neighbour(kC, 5003, queue);
    // The sender shares this node's tunnels, routes and seen-set, so pass-on decisions and
    // deduplication act on the same state the test inspects.
    ctx.send = GossipSender{tunnels, routes, seen};
    ctx.cipher = cipher;
    ctx.identities = identities;
    ctx.settings = settings;
    ctx.route_state = route_state;
  }
  void add_neighbour(Ipv4 peer, uint16_t port, size_t queue = 8) {
    // The sending half goes into the tunnel table under the neighbour's key; the receiving half
    // stays here so sent() can drain it.
    auto [tx, rx] = base::async::channel<UdpOut>(queue);
    keys.emplace(peer, key_to(port));
    tunnels->insert(TunnelSender(key_to(port), tx));
    queues.emplace(peer, std::move(rx));
    // A direct route is what makes a peer a neighbour for flooding; a tunnel alone is not enough.
    routes->add_direct(peer, key_to(port));
  }
  // The packets each neighbour got since the last call.
  std::map<Ipv4, std::vector<std::vector<uint8_t>>> sent() {
    // Drained with try_receive so it never blocks; results are keyed by neighbour and come out in
    // the map's key order, which the comparison against passed_to relies on.
    std::map<Ipv4, std::vector<std::vector<uint8_t>>> out;
    for (auto& [peer, rx] : queues)
      while (auto got = rx.try_receive()) {
        auto s = got->payload.as_slice();
        out[peer].emplace_back(s.begin(), s.end());
      }
    return out;
  }
  // The tunnel task's part, then the announcement handling.
  base::Result<void> receive(NetPacket p, Ipv4 via) {
    // A packet that fails classification, for instance one that cannot be decrypted, returns its
    // error before the announcement handler ever sees it.
    auto arrival = classify_arrival(p, kNet);
    if (!arrival) return base::fail(std::move(arrival.error()));
    EXPECT_EQ(*arrival, Arrival::Announcement);
    // The handler is given the key of the connection it came in on; that key is also the one a
    // learned route uses and the one the flood skips.
    return handle_node_announcement(ctx, std::move(p), kNet, keys.at(via));
  }
  std::optional<Route> route(Ipv4 peer, Ipv4 via) const {
    // Picks, from every route to `peer`, the one running over `via`'s connection, so a route over
    // another neighbour does not count.
    auto list = routes->routes_of(peer);
    if (!list) return std::nullopt;
    for (const Route& r : *list)
      if (r.key == keys.at(via)) return r;
    return std::nullopt;
  }
};

TEST(AnnouncementHandling, RoutesIdentityAndPassingOn) {
  struct Case {
    const char* name;
    Ipv4 source;
    uint8_t travelled;  // hops before reaching this node
    std::vector<Ipv4> listed;
    std::optional<uint8_t> source_hops;  // its route's hops over the arrival (B)
    uint32_t source_metric;
    std::vector<Ipv4> learned;    // listed peers with a route over B, hops 2
    std::vector<Ipv4> passed_to;  // neighbours that got the copy
    uint8_t copy_ttl;
  };
  // Trace of "neighbour": B sends with TTL 15, its route stays hops 1, kListed is learned over B
  // with hops 2, and C gets a copy at TTL 14 while B, the arrival, does not. "last hop": 14 hops
  // travelled leave TTL 1, the route gets hops 15, and this node's decrement leaves nothing to
  // pass on.
  const Case cases[] = {
      {"neighbour", kB, 0, {kListed}, 1, 1, {kListed}, {kC}, 14},
      {"one relay", kFar, 1, {kListed}, 2, 0, {}, {kC}, 13},
      {"peers filtered", kB, 0, {kSelf, kB, Ipv4(255, 255, 255, 255)}, 1, 1, {}, {kC}, 14},
      {"outside and broadcast",
       kB,
       0,
       {Ipv4(10, 27, 0, 9), Ipv4(10, 26, 0, 255), Ipv4()},
       1,
       1,
       {},
       {kC},
       14},
      {"listed twice", kB, 0, {kListed, kListed, kFar}, 1, 1, {kListed, kFar}, {kC}, 14},
      {"last hop", kFar, 14, {kListed}, 15, 0, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    const auto payload = bytes_of(encoded("far", "2.0.11", {}, c.listed));
    // Every case arrives over B with sequence 77 and no cipher.
    ASSERT_TRUE(node.receive(announcement(c.source, payload, c.travelled, 77, nullptr), kB));

    auto r = node.route(c.source, kB);
    ASSERT_EQ(r.has_value(), c.source_hops.has_value());
    if (r) {
      EXPECT_EQ(r->hops, *c.source_hops);
    }
    // Metric and RTT are checked only for a source other than B, since B's own route is the direct
    // one set up by Node.
    if (r && c.source != kB) {
      EXPECT_EQ(r->metric, c.source_metric);
      EXPECT_EQ(r->rtt, kUnmeasuredRtt);
    }
    // Listed peers become routes only when the announcer is the direct neighbour; the "one relay"
    // case lists kListed but learns nothing.
    for (Ipv4 p : c.learned) {
      auto l = node.route(p, kB);
      ASSERT_TRUE(l) << p.to_string();
      EXPECT_EQ(l->hops, 2);
      EXPECT_EQ(l->metric, 0u);
      EXPECT_EQ(l->rtt, kUnmeasuredRtt);
    }
    // Addresses that must gain no route unless a case makes them the source or a learned peer:
    // this node itself, the network broadcast, and one outside the /24.
    for (Ipv4 p : {kSelf, kListed, kFar, Ipv4(10, 26, 0, 255), Ipv4(10, 27, 0, 9)}) {
      if ((p == c.source && c.source_hops) ||
          std::find(c.learned.begin(), c.learned.end(), p) != c.learned.end())
        continue;
      EXPECT_FALSE(node.routes->routes_of(p)) << p.to_string();
    }
    // The identity is stored in every case, including the last hop that is not passed on.
    auto id = node.identities->get(c.source);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->identity.name, "far");

    auto sent = node.sent();
    std::vector<Ipv4> got;
    for (auto& [peer, packets] : sent) {
      ASSERT_EQ(packets.size(), 1u) << peer.to_string();
      got.push_back(peer);
      // As received: the same sequence and source, this node's decrement.
      auto copy = NetPacket::create(base::TransmissionBuffer(packets[0].size()));
      ASSERT_TRUE(copy);
      std::copy(packets[0].begin(), packets[0].end(), copy->data_mut().begin());
      EXPECT_EQ(copy->ttl(), c.copy_ttl);
      EXPECT_EQ(copy->initial_ttl(), 15);
      // Source and sequence are those the announcer stamped, so the copy is relayed rather than
      // rebuilt.
      EXPECT_EQ(copy->sequence(), 77u);
      EXPECT_EQ(copy->source(), c.source);
    }
    EXPECT_EQ(got, c.passed_to);
  }
}

TEST(AnnouncementHandling, ARepeatUpdatesButIsPassedOnOnce) {
  const auto key = crypto::PacketCipher::from_password("net-pass");
  Node node(&key);
  const auto payload = bytes_of(encoded("far", "1", {}, {}));
  ASSERT_TRUE(node.receive(announcement(kFar, payload, 1, 5, &key), kB));
  // The first reception arrives over B and is forwarded only to C.
  EXPECT_EQ(node.sent()[kC].size(), 1u);
  // The route goes (say, its expiry) and the repeat brings it back, over the
  // other neighbour this time; the copy is not passed on again.
  node.routes->expire_stale(node.routes->now() + 1h);
  EXPECT_FALSE(node.routes->routes_of(kFar));
  node.routes->add_direct(kB, node.keys.at(kB));
  node.routes->add_direct(kC, node.keys.at(kC));
  // The same source and sequence over C still updates routes, yet the seen-set already holds
  // (kFar, 29, 5), so nothing is forwarded.
  ASSERT_TRUE(node.receive(announcement(kFar, payload, 1, 5, &key), kC));
  EXPECT_TRUE(node.route(kFar, kC));
  EXPECT_TRUE(node.sent().empty());
  // Another sequence number is news.
  ASSERT_TRUE(node.receive(announcement(kFar, payload, 1, 6, &key), kC));
  auto sent = node.sent();
  // Sequence 6 is forwarded, now to B alone, because this time C is the arrival.
  EXPECT_EQ(sent[kB].size(), 1u);
  EXPECT_FALSE(sent.contains(kC));
}

TEST(AnnouncementHandling, SubnetsOfTheAnnouncerBecomeRoutesButNeverDefaultOrOwnNetwork) {
  Node node;
  const auto payload = bytes_of(encoded("far", "2.0.11",
                                        {{Ipv4(192, 168, 10, 0), 24},
                                         {Ipv4(), 0},
                                         {Ipv4(10, 26, 0, 0), 16},
                                         {Ipv4(10, 26, 0, 128), 25},
                                         {Ipv4(10, 26, 0, 0), 24}},
                                        {}));
  ASSERT_TRUE(node.receive(announcement(kFar, payload, 1, 1, nullptr), kB));
  const std::vector<Ipv4Net> kept{Ipv4Net(Ipv4(192, 168, 10, 0), 24)};
  EXPECT_EQ(node.identities->get(kFar)->identity.advertised_subnets, kept);
  const core::Routes expected{{kFar, Ipv4Net(Ipv4(192, 168, 10, 0), 24)}};
  EXPECT_EQ(node.route_state->combined(), expected);
  // The same identity again publishes nothing new.
  const uint64_t version = node.route_state->watch_version();
  // Sequence 2 gets past the seen-set, but the identity equals the stored one, so the route state
  // version must stay the same.
  ASSERT_TRUE(node.receive(announcement(kFar, payload, 1, 2, nullptr), kB));
  EXPECT_EQ(node.route_state->watch_version(), version);
}

// Straight from B's connection, but in another node's name: nothing
// changes, with `auto_sync_subnet` on, and nothing is passed on.
TEST(AnnouncementHandling, ANeighbourInAnotherNodesNameChangesNothing) {
  Node node;
  const auto far_payload = bytes_of(encoded("far", "2.0.11", {{Ipv4(192, 168, 10, 0), 24}}, {}));
  // A legitimate relayed announcement of kFar over C first, so the forged ones below have
  // something to overwrite.
  ASSERT_TRUE(node.receive(announcement(kFar, far_payload, 1, 1, nullptr), kC));
  const core::Routes far_routes{{kFar, Ipv4Net(Ipv4(192, 168, 10, 0), 24)}};
  ASSERT_EQ(node.route_state->combined(), far_routes);
  // Drains the copy forwarded to B so the later emptiness checks see only the forged traffic.
  node.sent();
  const uint64_t version = node.route_state->watch_version();
  const size_t seen = node.seen->size();

  const auto forged = bytes_of(encoded("forged", "9", {{Ipv4(192, 168, 99, 0), 24}}, {kListed}));
  for (Ipv4 name : {kFar, kListed}) {
    SCOPED_TRACE(name.to_string());
    // Travelled 0 means the packet came straight from B, so a source other than B contradicts the
    // connection it arrived on; the call still succeeds but changes nothing.
    ASSERT_TRUE(node.receive(announcement(name, forged, 0, 2, nullptr), kB));
    EXPECT_FALSE(node.route(name, kB));
    EXPECT_FALSE(node.routes->routes_of(kListed));
    EXPECT_TRUE(node.sent().empty());
    // Not even recorded as seen, so a later genuine announcement with this sequence is still news.
    EXPECT_EQ(node.seen->size(), seen);
    EXPECT_EQ(node.route_state->watch_version(), version);
    EXPECT_EQ(node.route_state->combined(), far_routes);
  }
  EXPECT_EQ(node.identities->get(kFar)->identity.name, "far");
  EXPECT_FALSE(node.identities->get(kListed));
  // B's own announcement counts as before.
  ASSERT_TRUE(node.receive(announcement(kB, forged, 0, 3, nullptr), kB));
  EXPECT_EQ(node.identities->get(kB)->identity.name, "forged");
}

TEST(AnnouncementBadInput, EndsWithItsErrorAndChangesNothing) {
  const auto key = crypto::PacketCipher::from_password("net-pass");
  const auto other = crypto::PacketCipher::from_password("other-pass");
  std::vector<std::pair<Ipv4, uint32_t>> many;
  for (uint32_t i = 0; i < 300; ++i)
    many.emplace_back(Ipv4(172, 16, uint8_t(i >> 8), uint8_t(i)), 32);
  struct Case {
    const char* name;
    Ipv4 source;
    std::vector<uint8_t> payload;
    const crypto::PacketCipher* sealed_with;
    std::string error;
  };
  // An empty error text means only the failure itself is checked; "no identity" uses substr(0, 0)
  // to send a payload of zero bytes; four listed peers fail, while the announcement task below
  // lists three, which decode.
  const Case cases[] = {
      {"undecodable", kFar, {0xFF, 0xFF, 0xFF}, &key, ""},
      {"no identity", kFar, bytes_of(encoded("", "", {}, {}).substr(0, 0)), &key,
       "missing node identity"},
      {"wrong key", kFar, bytes_of(encoded("far", "1", {}, {})), &other, "decrypt failed"},
      {"not sealed", kFar, bytes_of(encoded("far", "1", {}, {})), nullptr, "decrypt failed"},
      {"outside the network", Ipv4(10, 27, 0, 7), bytes_of(encoded("far", "1", {}, {})), &key,
       "invalid gossip node identity from 10.27.0.7"},
      {"network broadcast", Ipv4(10, 26, 0, 255), bytes_of(encoded("far", "1", {}, {})), &key,
       "invalid gossip node identity from 10.26.0.255"},
      {"300 subnets", kFar, bytes_of(encoded("far", "1", many, {})), &key,
       "node identity advertises too many subnets"},
      {"four peers", kFar, bytes_of(encoded("far", "1", {}, {kB, kC, kListed, kFar})), &key,
       "node announcement contains too many direct peers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh node holding `key`, so one case's state cannot hide another's.
    Node node(&key);
    auto r = node.receive(announcement(c.source, c.payload, 1, 9, c.sealed_with), kB);
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_NE(r.error().full().find(c.error), std::string::npos) << r.error().full();
    }
    EXPECT_FALSE(node.routes->routes_of(c.source));
    EXPECT_FALSE(node.identities->get(c.source));
    EXPECT_TRUE(node.sent().empty());
    // A rejected announcement is never recorded in the seen-set.
    EXPECT_EQ(node.seen->size(), 0u);
  }
}

TEST(AnnouncementFlood, BestDirectRouteOfEveryNeighbourButTheArrivalsWithoutWaiting) {
  // Queues hold one packet each, so an undrained neighbour is full after one flood.
  Node node(nullptr, 1);
  const std::vector<uint8_t> bytes(40, 0xAB);
  // A relayed route is no way to a neighbour.
  node.routes->add_learned(kFar, Route{node.keys.at(kB), kUnmeasuredRtt, 0, 0, 2});
  EXPECT_EQ(flood_to_direct_neighbours(node.ctx.send, bytes, std::nullopt), 2u);
  auto sent = node.sent();
  EXPECT_EQ(sent[kB], std::vector<std::vector<uint8_t>>{bytes});
  EXPECT_EQ(sent[kC], std::vector<std::vector<uint8_t>>{bytes});
  // Passing B's key as the arrival leaves C as the only target.
  EXPECT_EQ(flood_to_direct_neighbours(node.ctx.send, bytes, node.keys.at(kB)), 1u);
  // C's queue (room for one) is full now: it is skipped, nothing waits.
  EXPECT_EQ(flood_to_direct_neighbours(node.ctx.send, bytes, node.keys.at(kB)), 0u);
  node.sent();
  // A neighbour whose tunnel is gone is skipped; no sender sends nothing.
  node.tunnels->clear();
  EXPECT_EQ(flood_to_direct_neighbours(node.ctx.send, bytes, std::nullopt), 0u);
  EXPECT_EQ(flood_to_direct_neighbours(GossipSender{nullptr, node.routes, node.seen}, bytes,
                                       std::nullopt),
            0u);
}

TEST(AnnouncementRelayed, PassedOnOnceToEveryNeighbourWhileHopsAreLeft) {
  const auto key = crypto::PacketCipher::from_password("net-pass");
  Node node(&key);
  // Mimics the server side: one TTL decrement, a still-sealed clone for forwarding, and the
  // decrypted packet used only to decode and check the announcement.
  auto relayed = [&](Ipv4 source, uint32_t seq, uint8_t travelled, std::vector<uint8_t> payload) {
    NetPacket p = announcement(source, payload, travelled, seq, &key);
    p.decr_ttl();
    auto copy = p.clone();
    EXPECT_TRUE(crypto::PacketCipher::decrypt(&key, p));
    pass_on_relayed_announcement(node.ctx, p, copy.buffer(), kNet);
    return node.sent();
  };
  const auto good = bytes_of(encoded("far", "1", {}, {}));
  // The relay forwards to every neighbour, B included, since no arrival connection is excluded
  // here.
  auto sent = relayed(kFar, 1, 0, good);
  EXPECT_EQ(sent[kB].size(), 1u);
  EXPECT_EQ(sent[kC].size(), 1u);
  EXPECT_TRUE(relayed(kFar, 1, 0, good).empty());
  // One hop left before this node: recorded, not passed on, not later either.
  EXPECT_TRUE(relayed(kFar, 2, 14, good).empty());
  // Sequence 2 is already recorded, so even with hops left it is not forwarded.
  EXPECT_TRUE(relayed(kFar, 2, 0, good).empty());
  // Dropped, not even recorded: from outside, undecodable.
  EXPECT_TRUE(relayed(Ipv4(10, 27, 0, 7), 3, 0, good).empty());
  EXPECT_TRUE(relayed(kFar, 4, 0, {0xFF, 0xFF}).empty());
  // Only (kFar,1) and (kFar,2) were recorded; the outside source and the undecodable payload left
  // no entry.
  EXPECT_EQ(node.seen->size(), 2u);
  // The relay does not teach routes.
  EXPECT_FALSE(node.routes->routes_of(kFar));
}

TEST(AnnouncementRelayed, TheServerSidesPeerControlPassesItOn) {
  corvane_test::Runtime rt{1};
  Node node;
  transport::PunchSideDeps deps;
  // The control gets a copy of ctx, whose pointers still lead to this node's tables and queues.
  deps.gossip = std::make_shared<const GossipContext>(node.ctx);
  transport::ServerPunchControl control(deps);
  NetPacket p = announcement(kFar, bytes_of(encoded("far", "1", {}, {})), 0, 3, nullptr);
  p.decr_ttl();
  auto copy = p.clone();
  // on_announcement runs inside the test runtime, given the decremented packet and its
  // still-sealed clone.
  auto r =
      rt.run([&] { return control.on_announcement(std::move(p), std::move(copy.buffer()), kNet); });
  EXPECT_TRUE(r);
  auto sent = node.sent();
  EXPECT_EQ(sent[kB].size(), 1u);
  EXPECT_EQ(sent[kC].size(), 1u);
}

struct Announcer {
  Node node;
  // Empty until set(), and announce_once sends nothing while it has no own address.
  std::shared_ptr<core::VirtualNetSlot> net = std::make_shared<core::VirtualNetSlot>();
  std::shared_ptr<core::SharedLocalIdentity> identity =
      std::make_shared<core::SharedLocalIdentity>(core::LocalIdentity{"me", "2.0.11", "c", {}});
  transport::AnnouncementDeps deps;

  Announcer() {
    deps.net = net;
    deps.identity = identity;
    deps.send = node.ctx.send;
    // No cipher, so packets stay readable; sequences start at 100.
    deps.sealer = PacketSealer{nullptr, std::make_shared<crypto::SequenceCounter>(100)};
  }
};

TEST(AnnouncementTask, EveryNeighbourGetsItListingThreeAtRandom) {
  Announcer a;
  EXPECT_FALSE(transport::announce_once(a.deps));  // no own address yet
  EXPECT_TRUE(a.node.sent().empty());
  a.net->set(kNet);
  // Three more neighbours give five, so a three-peer listing must choose among them.
  a.node.add_neighbour(Ipv4(10, 26, 0, 4), 5004);
  a.node.add_neighbour(Ipv4(10, 26, 0, 5), 5005);
  a.node.add_neighbour(Ipv4(10, 26, 0, 6), 5006);
  std::set<std::vector<Ipv4>> listings;
  for (int round = 0; round < 20; ++round) {
    // One packet to each of the five neighbours per round.
    EXPECT_EQ(transport::announce_once(a.deps), 5u);
    auto sent = a.node.sent();
    ASSERT_EQ(sent.size(), 5u);
    const auto& bytes = sent.begin()->second.at(0);
    // Every neighbour gets the very same bytes: one sealed packet, one sequence.
    for (auto& [peer, packets] : sent) EXPECT_EQ(packets, std::vector<std::vector<uint8_t>>{bytes});
    // The sequence sits in bytes 4 to 7, most significant first, as in the golden test.
    const uint32_t seq =
        uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | uint32_t(bytes[6]) << 8 | bytes[7];
    // Back at its origin, it is not passed on again.
    EXPECT_FALSE(a.node.seen->check_and_insert(kSelf, kType, seq));
    auto decoded = protocol::NodeAnnouncement::decode_checked(
        std::span(bytes).subspan(protocol::kHeaderLen), kSelf);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->identity.name, "me");
    ASSERT_EQ(decoded->direct_peer_ips.size(), 3u);
    // Each listed peer must be one of the node's own neighbours.
    for (Ipv4 p : decoded->direct_peer_ips) EXPECT_TRUE(a.node.keys.contains(p)) << p.to_string();
    listings.insert(decoded->direct_peer_ips);
  }
  // Over 20 rounds at least two different listings must appear, showing the three are not a fixed
  // pick.
  EXPECT_GT(listings.size(), 1u);
  // Without neighbours it is still built and sealed, and goes to nobody.
  Announcer alone;
  alone.net->set(kNet);
  alone.node.tunnels->clear();
  alone.node.routes->clear();
  // With no tunnels or routes the packet is still built and sealed, but the count is 0.
  EXPECT_EQ(transport::announce_once(alone.deps), 0u);
}

TEST(AnnouncementTask, AnIdentityChangeAnnouncesAtOnce) {
  corvane_test::Runtime rt{1};
  Announcer a;
  a.net->set(kNet);
  // An hour-long serverless wait and a random draw of 0 keep the timed announcement out of reach,
  // so any packet seen here comes from the identity change.
  a.deps.timings.serverless = std::chrono::hours(1);
  a.deps.random = [] { return uint64_t(0); };
  auto group = core::TaskGroup::create(rt.executor());
  // Runs in a task group so it can be aborted and awaited at the end.
  auto ref = group->spawn(transport::node_announcement_task(a.deps));
  std::vector<std::string> names;
  auto announced_name = [&]() -> std::optional<std::string> {
    auto sent = a.node.sent();
    if (sent.empty()) return std::nullopt;
    const auto& bytes = sent.begin()->second.at(0);
    auto decoded = protocol::NodeAnnouncement::decode_checked(
        std::span(bytes).subspan(protocol::kHeaderLen), kSelf);
    if (!decoded) return "undecodable";
    return decoded->identity.name;
  };
  // Renamed until the waiting task notices (it may not be waiting yet).
  std::optional<std::string> got;
  // Replacing on each retry covers a task that was not yet waiting when the first replacement
  // happened.
  EXPECT_TRUE(support::eventually([&] {
    a.identity->replace(core::LocalIdentity{"renamed", "2.0.11", "c", {}});
    return (got = announced_name()).has_value();
  }));
  EXPECT_EQ(got, "renamed");
  // Aborts the task and waits for it inside the runtime, so it stops before the tables and queues
  // it shares with the test are destroyed.
  rt.run([&] { return core::TaskGroup::abort_and_wait(ref); });
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p
