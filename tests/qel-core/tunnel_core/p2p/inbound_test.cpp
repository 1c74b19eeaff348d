/*
 * Drives P2pInboundHandler, which decides what to do with each frame that arrives on a p2p tunnel.
 * classify_arrival first sorts a packet by its addresses and TTL nibbles into local, relay,
 * announcement, unreachable or drop, and it lowers the remaining TTL as it does. The on_* methods
 * then handle each message type: they answer Pings, measure Pongs, record suppressions from
 * DestinationUnreachable, run the direct-connect handshake, deduplicate broadcasts and plan
 * selective broadcasts. All of them share one InboundContext, whose route table, path counters,
 * identity table and dedup state the tests inspect after each call. handle opens sealed,
 * compressed or FEC-wrapped frames once and passes the result to the context's delivery.
 */
#include "qel_core/tunnel_core/p2p/inbound.h"

#include <gtest/gtest.h>

#include "base/async/channel.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/fec/fec_decoder.h"
#include "qel_core/fec/fec_encoder.h"
#include "qel_core/protocol/selective_broadcast.h"
#include "qel_core/tunnel_core/outbound/encode.h"
#include "qel_core/tunnel_core/server/broadcast_dedup.h"
#include "qel_core/tunnel_core/server/inbound.h"
#include "support/addr_literals.h"
#include "support/io_runner.h"

namespace qel_core::tunnel_core::p2p {
namespace {

const base::Ipv4 kOwn(10, 0, 0, 1);
const base::Ipv4 kPeer(10, 0, 0, 2);
const base::Ipv4 kOther(10, 0, 0, 3);
const VirtualNetInfo kNet = VirtualNetInfo::make(kOwn, 24);

using support::sa;
RouteKey udp(uint16_t port) {
  return RouteKey{ConnectProtocol::UDP, sa("0.0.0.0", 4000), sa("192.0.2.1", port)};
}

// Byte 1 holds the initial TTL in its high nibble and the remaining TTL in its low nibble. For
// example, initial 5 and remaining 4 give 0x54.
NetPacket packet(MsgType type, uint8_t initial, uint8_t remaining, base::Ipv4 src, base::Ipv4 dst,
                 std::vector<uint8_t> payload = {}) {
  NetPacket p = NetPacket::with_payload_len(payload.size(), 0);
  p.set_msg_type(type);
  p.data_mut()[1] = uint8_t(initial << 4 | remaining);
  p.set_source(src);
  p.set_destination(dst);
  std::copy(payload.begin(), payload.end(), p.payload_mut().begin());
  return p;
}

// Big-endian, most significant byte first: be64(5) is seven zero bytes followed by 5. The tests
// use it for Ping and Pong timestamps and for the eight-byte direct-connect form.
std::vector<uint8_t> be64(uint64_t v) {
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[size_t(i)] = uint8_t(v >> (56 - 8 * i));
  return out;
}

// Each Fixture gets fresh tables, so a test sees only its own calls. Without a cipher, the sealer
// gets its own sequence counter starting at 1.
struct Fixture {
  InboundContext ctx;
  std::unique_ptr<P2pInboundHandler> handler;
  explicit Fixture(std::shared_ptr<const crypto::PacketCipher> cipher = nullptr) {
    ctx.routes = std::make_shared<RouteTable>();
    ctx.counters = std::make_shared<PathCounters>();
    ctx.identities = std::make_shared<PeerIdentityTable>();
    ctx.sealer = PacketSealer{
        cipher, cipher ? cipher->shared_counter() : std::make_shared<crypto::SequenceCounter>(1)};
    ctx.identity = std::make_shared<core::SharedLocalIdentity>(
        core::LocalIdentity{"node-a", "2.0.11", "code", {}});
    ctx.dedup = std::make_shared<server::BroadcastDedup>();
    // Tests that set delivery or fec afterwards build a new handler from the updated ctx rather
    // than using this one.
    handler = std::make_unique<P2pInboundHandler>(ctx);
  }
};

TEST(P2pInboundArrival, Classification) {
  struct Row {
    const char* what;
    MsgType type;
    uint8_t initial, remaining;
    base::Ipv4 src, dst;
    bool has_net;
    std::optional<Arrival> want;  // nullopt: an error
    // 0xFF marks rows whose TTL is not checked.
    uint8_t ttl_after = 0xFF;
  };
  const base::Ipv4 bcast = kNet.broadcast;
  // The checked TTLs show the decrement: 5/5 leaves 4, 2/2 leaves 1, and 5/1 reaches 0, which
  // turns a relay into Unreachable. A destination equal to the source, a TTL of 0, a remaining
  // value above the initial one, or this node's own address as source each give Drop. A
  // DestinationUnreachable meant for another node is dropped, not relayed.
  const Row rows[] = {
      {"for me", MsgType::Turn, 5, 5, kPeer, kOwn, true, Arrival::Local, 4},
      {"to 0.0.0.0", MsgType::Ping, 1, 1, kPeer, base::Ipv4(), true, Arrival::Local},
      {"to 255.255.255.255", MsgType::Broadcast, 2, 2, kPeer, base::Ipv4(0xFFFFFFFF), true,
       Arrival::Local},
      {"to the net broadcast", MsgType::Broadcast, 2, 2, kPeer, bcast, true, Arrival::Local},
      {"looped", MsgType::Turn, 5, 5, kPeer, kPeer, true, Arrival::Drop},
      {"sent with TTL 0", MsgType::Turn, 0, 0, kPeer, kOwn, true, Arrival::Drop},
      {"initial below remaining", MsgType::Turn, 1, 3, kPeer, kOwn, true, Arrival::Drop},
      {"own source", MsgType::Turn, 5, 5, kOwn, kPeer, true, Arrival::Drop},
      {"no address yet", MsgType::Turn, 5, 5, kPeer, kOwn, false, std::nullopt},
      {"announcement to all", MsgType::NodeAnnouncement, 5, 5, kPeer, base::Ipv4(0xFFFFFFFF), true,
       Arrival::Announcement},
      {"relay", MsgType::Turn, 5, 5, kPeer, kOther, true, Arrival::Relay, 4},
      {"relay FEC", MsgType::Turn, 2, 2, kPeer, kOther, true, Arrival::Relay, 1},
      {"spent here", MsgType::Turn, 5, 1, kPeer, kOther, true, Arrival::Unreachable, 0},
      {"unreachable for another", MsgType::DestinationUnreachable, 5, 5, kPeer, kOther, true,
       Arrival::Drop},
  };
  for (const Row& r : rows) {
    NetPacket p = packet(r.type, r.initial, r.remaining, r.src, r.dst);
    std::optional<VirtualNetInfo> net;
    if (r.has_net) net = kNet;
    // Without a VirtualNetInfo the node has no own address to compare with, so classification
    // fails with a fixed error text.
    auto got = classify_arrival(p, net);
    if (!r.want) {
      ASSERT_FALSE(got) << r.what;
      EXPECT_EQ(got.error().text(), "未找到自身IP") << r.what;
      continue;
    }
    ASSERT_TRUE(got) << r.what;
    EXPECT_EQ(*got, *r.want) << r.what;
    if (r.ttl_after != 0xFF) {
      EXPECT_EQ(p.ttl(), r.ttl_after) << r.what;
    }
  }
  NetPacket bad = packet(MsgType::Turn, 1, 1, kPeer, kOwn);
  // Overwriting the first byte with 0x80|100 must make classify_arrival return an error rather
  // than a Drop.
  bad.data_mut()[0] = 0x80 | 100;
  EXPECT_FALSE(classify_arrival(bad, kNet));
}

TEST(P2pInboundPing, AnswersAndRecordsOnlyKnownConnections) {
  Fixture f;
  // Unknown connection: answered, but no direct route from a Ping alone.
  auto pong =
      f.handler->on_ping(packet(MsgType::Ping, 1, 0, kPeer, kOwn, {1, 2, 3, 4}), udp(1), kNet);
  ASSERT_TRUE(pong);
  ASSERT_TRUE(*pong);
  EXPECT_FALSE(f.ctx.routes->contains_peer(kPeer));
  const NetPacket& p = **pong;
  EXPECT_EQ(p.len(), 24u);
  EXPECT_EQ(p.data()[0], 0x86);
  EXPECT_EQ(p.data()[1], 0x11);
  EXPECT_EQ(p.source(), kOwn);
  EXPECT_EQ(p.destination(), kPeer);
  EXPECT_EQ(std::vector<uint8_t>(p.payload().begin(), p.payload().end()),
            (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));

  // A connection known to end at the source: the direct route is refreshed
  // with its measurement kept.
  f.ctx.routes->update_measured(kPeer, Route::make(udp(1), 1, 10, 0), false);
  ASSERT_TRUE(f.handler->on_ping(packet(MsgType::Ping, 1, 0, kPeer, kOwn, be64(5)), udp(1), kNet));
  EXPECT_EQ(f.ctx.routes->routes_of(kPeer)->at(0).rtt, 10u);

  // A 9-byte Ping: the route step stays, no Pong.
  auto nine = f.handler->on_ping(packet(MsgType::Ping, 1, 0, kPeer, kOwn, std::vector<uint8_t>(9)),
                                 udp(1), kNet);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().text(), "Invalid message length");

  // Implausible sources are dropped without an answer.
  for (base::Ipv4 src :
       {base::Ipv4(10, 0, 1, 5), kNet.broadcast, kNet.network(), base::Ipv4(224, 0, 0, 1)}) {
    auto r = f.handler->on_ping(packet(MsgType::Ping, 1, 0, src, kOwn, be64(1)), udp(9), kNet);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << src.to_string();
  }
}

// A connection confirmed for a peer keeps that knowledge after its route
// expired: the peer's next Ping over it restores the direct route. A Ping
// over a connection confirmed for another node, or over a closed one,
// changes nothing.
TEST(P2pInboundPing, ExpiredDirectRouteComesBackOnlyOverItsOwnConnection) {
  Fixture f;
  auto& routes = *f.ctx.routes;
  routes.add_direct(kPeer, udp(1));
  routes.add_direct(kOther, udp(2));
  // Expiring an hour ahead removes both direct routes and their key-to-peer lookups. The record of
  // which peer each connection was confirmed for survives.
  routes.expire_stale(routes.now() + std::chrono::hours(1));
  ASSERT_FALSE(routes.contains_peer(kPeer));
  ASSERT_FALSE(routes.peer_of_route_key(udp(1)));
  auto ping = [&](uint16_t port) {
    auto pong =
        f.handler->on_ping(packet(MsgType::Ping, 1, 0, kPeer, kOwn, be64(1)), udp(port), kNet);
    ASSERT_TRUE(pong);
    EXPECT_TRUE(*pong);  // answered either way
  };

  // udp(2) was confirmed for kOther, so a Ping claiming kPeer over it restores nothing.
  ping(2);
  EXPECT_FALSE(routes.contains_peer(kPeer));
  EXPECT_FALSE(routes.peer_of_route_key(udp(2)));

  ping(1);
  auto direct = routes.best_direct_route(kPeer);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->key, udp(1));
  EXPECT_EQ(routes.peer_of_route_key(udp(1)), kPeer);

  // The connection closes: what it confirmed goes with it.
  routes.remove_route_key(udp(1));
  ping(1);
  EXPECT_FALSE(routes.contains_peer(kPeer));
  EXPECT_FALSE(routes.confirmed_peer_of(udp(1)));
}

TEST(P2pInboundPong, MeasuresKnownRoutesOnly) {
  Fixture f;
  const uint64_t now = 1'000'000;
  f.ctx.routes->add_direct(kPeer, udp(1));
  // Three sends are counted on this path and none received, which gives the loss figure checked
  // below.
  auto cell = f.ctx.counters->entry(kPeer, udp(1));
  cell->add_sent();
  cell->add_sent();
  cell->add_sent();
  // Short and future Pongs change nothing.
  f.handler->on_pong(packet(MsgType::Pong, 1, 0, kPeer, kOwn, std::vector<uint8_t>(7)), udp(1),
                     kNet, now);
  f.handler->on_pong(packet(MsgType::Pong, 1, 0, kPeer, kOwn, be64(now + 1)), udp(1), kNet, now);
  // Unsolicited: no route over that connection.
  f.handler->on_pong(packet(MsgType::Pong, 1, 0, kPeer, kOwn, be64(now - 5)), udp(2), kNet, now);
  EXPECT_EQ(f.ctx.routes->routes_of(kPeer)->size(), 1u);
  EXPECT_EQ(cell->received, 0u);

  // Sent at now-20, so rtt is 20. One of three sends is now received, so loss is 2/3; in
  // ten-thousandths, 6666.7 rounds to 6667. The metric is recomputed from protocol, hop count 1,
  // rtt and loss.
  f.handler->on_pong(packet(MsgType::Pong, 1, 0, kPeer, kOwn, be64(now - 20)), udp(1), kNet, now);
  auto r = f.ctx.routes->routes_of(kPeer)->at(0);
  EXPECT_EQ(r.loss, 6667);
  EXPECT_EQ(r.rtt, 20u);
  EXPECT_EQ(r.metric, Route::compute_metric(ConnectProtocol::UDP, 1, 20, 6667));
}

TEST(P2pInboundUnreachable, SuppressesOnlyFromTheNeighbour) {
  Fixture f;
  f.ctx.routes->add_direct(kPeer, udp(1));
  const base::Ipv4 target(10, 0, 0, 9);
  auto du = [&](base::Ipv4 src, std::vector<uint8_t> payload) {
    return packet(MsgType::DestinationUnreachable, 1, 0, src, kOwn, std::move(payload));
  };
  auto t = target.octets();
  std::vector<uint8_t> four(t.begin(), t.end());
  // These calls all leave no suppression, in order: a sender that is not the neighbour on udp(1),
  // a five-byte payload, a target outside the net, this node's own address as target, and a
  // connection with no neighbour.
  f.handler->on_destination_unreachable(du(kOther, four), udp(1), kNet);
  auto five = four;
  five.push_back(0);
  f.handler->on_destination_unreachable(du(kPeer, five), udp(1), kNet);
  f.handler->on_destination_unreachable(du(kPeer, {10, 0, 1, 9}), udp(1), kNet);
  f.handler->on_destination_unreachable(du(kPeer, {10, 0, 0, 1}), udp(1), kNet);
  f.handler->on_destination_unreachable(du(kPeer, four), udp(2), kNet);  // no neighbour
  EXPECT_EQ(f.ctx.routes->suppressed_count(), 0u);
  f.handler->on_destination_unreachable(du(kPeer, four), udp(1), kNet);
  EXPECT_TRUE(f.ctx.routes->is_suppressed(target, kPeer));
  // Any packet from the target over that neighbour's connection lifts it.
  f.ctx.routes->lift_on_arrival(target, udp(1));
  EXPECT_FALSE(f.ctx.routes->is_suppressed(target, kPeer));
}

TEST(P2pInboundDirectConnect, HandshakeRecordsRouteAndIdentity) {
  Fixture f;
  core::LocalIdentity peer{"node-b", "2.0.11", "code", {{base::Ipv4(192, 168, 10, 0), 24}}};
  auto hs = encode_handshake(peer, kPeer, 77);
  auto res =
      f.handler->on_direct_connect(packet(MsgType::DirectConnectReq, 1, 0, kPeer, base::Ipv4(), hs),
                                   MsgType::DirectConnectReq, udp(1), kNet, false);
  ASSERT_TRUE(res);
  ASSERT_TRUE(*res);
  // A valid handshake records both a direct route on the arrival key and the peer's identity.
  EXPECT_EQ(f.ctx.routes->best_direct_route(kPeer)->key, udp(1));
  EXPECT_EQ(f.ctx.identities->get(kPeer)->identity.name, "node-b");
  const NetPacket& answer = **res;
  // The answer's first byte is 0x80|21, its TTL nibbles are 1/1, and it is addressed back to
  // kPeer.
  EXPECT_EQ(answer.data()[0], 0x80 | 21);
  EXPECT_EQ(answer.data()[1], 0x11);
  EXPECT_EQ(answer.destination(), kPeer);
  // The answer proves this node's identity for the same request.
  auto back = validate_handshake(answer.payload(), kOwn, base::Ipv4Net(kPeer, 24), "code", false);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)->request_id, 77u);

  // The answer side records the route and sends nothing.
  Fixture g;
  auto done = g.handler->on_direct_connect(
      packet(MsgType::DirectConnectRes, 1, 0, kOwn, kPeer,
             {answer.payload().begin(), answer.payload().end()}),
      MsgType::DirectConnectRes, udp(3), VirtualNetInfo::make(kPeer, 24), false);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_TRUE(g.ctx.routes->best_direct_route(kOwn));
}

TEST(P2pInboundDirectConnect, RefusalsRecordNothing) {
  struct Row {
    const char* what;
    std::vector<uint8_t> payload;
    base::Ipv4 source;
    bool key_opened;
  };
  core::LocalIdentity wrong{"node-b", "2.0.11", "Code", {}};
  const Row rows[] = {
      {"time form, no network key", be64(123), kPeer, false},
      {"proof under another code", encode_handshake(wrong, kPeer, 1), kPeer, true},
      {"outside the network", be64(123), base::Ipv4(10, 0, 1, 2), true},
      {"own address", be64(123), kOwn, true},
  };
  for (const Row& r : rows) {
    Fixture f;
    auto res = f.handler->on_direct_connect(
        packet(MsgType::DirectConnectReq, 1, 0, r.source, base::Ipv4(), r.payload),
        MsgType::DirectConnectReq, udp(1), kNet, r.key_opened);
    ASSERT_TRUE(res) << r.what;
    EXPECT_FALSE(*res) << r.what;
    // A refusal is a success holding no answer, and no route to the source may appear.
    EXPECT_FALSE(f.ctx.routes->contains_peer(r.source)) << r.what;
  }
  // The time form under the network key: a route, answered with a time.
  Fixture f;
  // With the key open, the time form is accepted and gets a route. No identity is stored, since
  // the eight bytes carry none, and the answer's payload is an 8-byte time.
  auto res = f.handler->on_direct_connect(
      packet(MsgType::DirectConnectReq, 1, 0, kPeer, base::Ipv4(), be64(123)),
      MsgType::DirectConnectReq, udp(1), kNet, true);
  ASSERT_TRUE(res);
  ASSERT_TRUE(*res);
  EXPECT_EQ((*res)->payload().size(), 8u);
  EXPECT_TRUE(f.ctx.routes->contains_peer(kPeer));
  EXPECT_FALSE(f.ctx.identities->get(kPeer));
}

// Records each delivered packet's type, raw TTL byte, compression flag and payload. The mutex
// guards items because delivery runs on the runner's executor while the test reads items from its
// own thread.
class RecordingDelivery : public server::InboundDelivery {
 public:
  boost::asio::awaitable<base::Result<void>> handle(NetPacket packet, MsgType type, base::Ipv4,
                                                    VirtualNetInfo) override {
    std::lock_guard lock(mu);
    items.push_back({type, packet.data()[1], packet.is_compressed(),
                     std::vector<uint8_t>(packet.payload().begin(), packet.payload().end())});
    co_return base::Result<void>();
  }
  struct Item {
    MsgType type;
    uint8_t ttl_byte;
    bool compressed;
    std::vector<uint8_t> payload;
  };
  std::mutex mu;
  std::vector<Item> items;
};

// Sealed, compressed and FEC-wrapped packets off a tunnel are decoded once,
// with the TTL byte the arrival check left.
TEST(P2pInboundDecode, SealedCompressedAndFecPacketsAreOpenedOnce) {
  auto cipher =
      std::make_shared<const crypto::PacketCipher>(crypto::PacketCipher::from_password("pw"));
  Fixture f(cipher);
  auto delivery = std::make_shared<RecordingDelivery>();
  f.ctx.delivery = delivery;
  f.ctx.fec = std::make_shared<fec::FecDecoder>();
  P2pInboundHandler handler(f.ctx);
  InboundContext no_fec_ctx = f.ctx;
  no_fec_ctx.fec = nullptr;
  P2pInboundHandler no_fec(no_fec_ctx);

  outbound::OutboundSender sender;
  sender.cipher = cipher;
  sender.counter = cipher->shared_counter();
  core::RuntimeSettings settings;
  settings.compress = true;
  const std::vector<uint8_t> zeros(600, 0);
  // Builds a Turn packet with TTL 15/15 and 600 zero bytes and encodes it through the outbound
  // path: sealed with the cipher, compressed because compress is on, and FEC-wrapped once
  // settings.fec is set. It then overwrites byte 1 so each packet carries its own TTL byte.
  auto seal = [&](uint8_t ttl_byte) {
    NetPacket p = packet(MsgType::Turn, 0xF, 0xF, kPeer, kOwn, zeros);
    NetPacket big = NetPacket::with_payload_len(zeros.size(), 64);
    std::copy(p.data().begin(), p.data().end(), big.data_mut().begin());
    auto r = outbound::encode_packet(sender, settings, std::move(big));
    EXPECT_TRUE(r) << r.error().full();
    r->data_mut()[1] = ttl_byte;
    return std::move(*r);
  };
  test_support::IoRunner io(1);
  auto [tx, rx] = base::async::channel<corvane::endpoint::TcpOut>(4);
  corvane::endpoint::TunnelSender tunnel(udp(1), tx);
  auto handle = [&](P2pInboundHandler& h, NetPacket p) {
    // Runs handle to completion on the runner and returns its result.
    return io.run([&] { return h.handle(std::move(p), kNet, tunnel, udp(1)); });
  };

  NetPacket compressed = seal(0xFE);
  EXPECT_TRUE(compressed.is_compressed());
  ASSERT_TRUE(handle(handler, std::move(compressed)));

  // With an encoder set, the next sealed packet comes out FEC-wrapped.
  settings.fec = std::make_shared<fec::FecEncoder>(crypto::kTagLen);
  NetPacket wrapped = seal(0xFD);
  EXPECT_TRUE(wrapped.is_fec());
  // A clone, so the same wrapped packet can still reach the handler that has a decoder. The
  // handler without one must refuse it.
  auto refused = handle(no_fec, wrapped.clone());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "FEC packet without decoder");
  ASSERT_TRUE(handle(handler, std::move(wrapped)));

  // A broken seal fails as an error of the frame.
  settings.fec = nullptr;
  NetPacket foreign = seal(0xFC);
  // Flipping a bit in the last byte makes opening fail. handle returns the error and nothing is
  // delivered.
  foreign.data_mut().back() ^= 1;
  EXPECT_FALSE(handle(handler, std::move(foreign)));

  std::lock_guard lock(delivery->mu);
  // Only the compressed and the FEC packet arrive, each restored to the 600 zeros as an
  // uncompressed Turn. The first keeps 0xFE, the byte written after sealing.
  ASSERT_EQ(delivery->items.size(), 2u);
  for (const auto& item : delivery->items) {
    EXPECT_EQ(item.type, MsgType::Turn);
    EXPECT_FALSE(item.compressed);
    EXPECT_EQ(item.payload, zeros);
  }
  EXPECT_EQ(delivery->items[0].ttl_byte, 0xFE);
}

TEST(P2pInboundUnreachable, OnlyOpenedPacketsLiftTheSuppression) {
  Fixture f;
  auto delivery = std::make_shared<RecordingDelivery>();
  f.ctx.delivery = delivery;
  P2pInboundHandler handler(f.ctx);
  f.ctx.routes->add_direct(kPeer, udp(1));
  const base::Ipv4 target(10, 0, 0, 9);
  auto t = target.octets();
  handler.on_destination_unreachable(
      packet(MsgType::DestinationUnreachable, 1, 0, kPeer, kOwn, {t.begin(), t.end()}), udp(1),
      kNet);
  ASSERT_TRUE(f.ctx.routes->is_suppressed(target, kPeer));

  test_support::IoRunner io(1);
  auto [tx, rx] = base::async::channel<corvane::endpoint::TcpOut>(4);
  corvane::endpoint::TunnelSender tunnel(udp(1), tx);
  auto handle = [&](NetPacket p, RouteKey key) {
    return io.run([&] { return handler.handle(std::move(p), kNet, tunnel, key); });
  };
  // A Quic packet is passed on unopened: it says nothing about the path.
  ASSERT_TRUE(handle(packet(MsgType::Quic, 2, 1, target, kOwn, {1, 2, 3}), udp(1)));
  EXPECT_TRUE(f.ctx.routes->is_suppressed(target, kPeer));
  // An opened packet from the target over another connection neither.
  ASSERT_TRUE(handle(packet(MsgType::Turn, 2, 1, target, kOwn, {4}), udp(2)));
  EXPECT_TRUE(f.ctx.routes->is_suppressed(target, kPeer));
  // Over the neighbour's connection it lifts the suppression.
  ASSERT_TRUE(handle(packet(MsgType::Turn, 2, 1, target, kOwn, {5}), udp(1)));
  EXPECT_FALSE(f.ctx.routes->is_suppressed(target, kPeer));
  std::lock_guard lock(delivery->mu);
  // All three packets reach delivery, the unopened Quic one first.
  ASSERT_EQ(delivery->items.size(), 3u);
  EXPECT_EQ(delivery->items[0].type, MsgType::Quic);
}

TEST(P2pInboundBroadcast, DeliveredOncePerOrigin) {
  Fixture f;
  auto b = [&](base::Ipv4 src, uint32_t seq) {
    NetPacket p = packet(MsgType::Broadcast, 2, 1, src, base::Ipv4(0xFFFFFFFF));
    p.set_sequence(seq);
    return p;
  };
  // Deduplication is by origin and sequence. A repeat of (kPeer, 7) is refused, while a new
  // sequence or another origin with 7 is delivered. Sources at this node's own address, at the
  // net's network or broadcast address, or outside the net are refused.
  EXPECT_TRUE(f.handler->on_broadcast(b(kPeer, 7), kNet));
  EXPECT_FALSE(f.handler->on_broadcast(b(kPeer, 7), kNet));
  EXPECT_TRUE(f.handler->on_broadcast(b(kPeer, 8), kNet));
  EXPECT_TRUE(f.handler->on_broadcast(b(kOther, 7), kNet));
  for (base::Ipv4 src : {kOwn, kNet.network(), kNet.broadcast, base::Ipv4(10, 0, 1, 2)})
    EXPECT_FALSE(f.handler->on_broadcast(b(src, 9), kNet)) << src.to_string();
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p

namespace qel_core::tunnel_core::p2p {
namespace {

// A TargetBroadcast from `from` listing `targets`, carrying a Broadcast of
// `origin` with the given TTL nibbles and sequence.
NetPacket target_broadcast(base::Ipv4 from, base::Ipv4 to, const std::vector<base::Ipv4>& targets,
                           base::Ipv4 origin, uint8_t initial, uint8_t remaining, uint32_t seq) {
  NetPacket inner =
      packet(MsgType::Broadcast, initial, remaining, origin, base::Ipv4(0xFFFFFFFF), {1, 2, 3});
  inner.set_sequence(seq);
  auto msg = protocol::SelectiveBroadcast::make(targets, inner.data());
  std::vector<uint8_t> payload(msg.encoded_len());
  EXPECT_TRUE(msg.encode(payload));
  return packet(MsgType::TargetBroadcast, 1, 0, from, to, payload);
}

TEST(P2pInboundTargetBroadcast, ChecksLimitsAndDeliveryOnce) {
  Fixture f;
  f.ctx.routes->add_direct(kPeer, udp(1));
  const base::Ipv4 origin(10, 0, 0, 40);
  // Not addressed to this node, or not from the tunnel's neighbour: dropped.
  auto plan = f.handler->on_target_broadcast(
      target_broadcast(kPeer, kOther, {kOwn}, origin, 3, 3, 1), udp(1), kNet);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->deliver);
  plan = f.handler->on_target_broadcast(target_broadcast(kOther, kOwn, {kOwn}, origin, 3, 3, 1),
                                        udp(1), kNet);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->deliver);
  // Spent or looped inner TTLs: dropped.
  for (auto [initial, remaining] : {std::pair{3, 1}, std::pair{2, 3}, std::pair{0, 0}}) {
    plan = f.handler->on_target_broadcast(
        target_broadcast(kPeer, kOwn, {kOwn}, origin, uint8_t(initial), uint8_t(remaining), 1),
        udp(1), kNet);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->deliver) << initial << "/" << remaining;
  }
  // Only this node listed: delivered, nothing forwarded; the inner TTL is decremented.
  plan = f.handler->on_target_broadcast(target_broadcast(kPeer, kOwn, {kOwn}, origin, 3, 3, 1),
                                        udp(1), kNet);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->deliver);
  EXPECT_EQ(plan->deliver->ttl(), 2);
  EXPECT_EQ(plan->deliver->source(), origin);
  EXPECT_FALSE(plan->forward_packet);
  // The plain Broadcast of the same origin afterwards is not delivered again.
  NetPacket plain = packet(MsgType::Broadcast, 3, 2, origin, base::Ipv4(0xFFFFFFFF));
  plain.set_sequence(1);
  EXPECT_FALSE(f.handler->on_broadcast(plain, kNet));
  // Everything covered already: nothing happens.
  plan = f.handler->on_target_broadcast(target_broadcast(kPeer, kOwn, {kOwn}, origin, 3, 3, 1),
                                        udp(1), kNet);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->deliver);
  EXPECT_TRUE(plan->forward_to.empty());

  // This node and others (also the origin, outside addresses and duplicates):
  // delivered once and forwarded to the rest.
  plan = f.handler->on_target_broadcast(
      target_broadcast(kPeer, kOwn,
                       {kOther, kOwn, origin, base::Ipv4(10, 0, 1, 1), kOther, kNet.broadcast},
                       origin, 3, 3, 2),
      udp(1), kNet);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->deliver);
  ASSERT_TRUE(plan->forward_packet);
  EXPECT_EQ(plan->forward_to, (std::vector{kOther}));
  EXPECT_EQ(plan->forward_packet->ttl(), 2);

  // 300 listed targets: the 255 lowest are considered.
  Fixture g;
  g.ctx.routes->add_direct(kPeer, udp(1));
  const VirtualNetInfo wide = VirtualNetInfo::make(kOwn, 16);
  std::vector<base::Ipv4> many;
  for (uint32_t i = 0; i < 300; ++i) many.push_back(base::Ipv4(0x0A000100 + 299 - i));
  plan = g.handler->on_target_broadcast(target_broadcast(kPeer, kOwn, many, origin, 3, 3, 1),
                                        udp(1), wide);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->forward_to.size(), 255u);
  EXPECT_EQ(plan->forward_to.front(), base::Ipv4(10, 0, 1, 0));
  EXPECT_EQ(plan->forward_to.back(), base::Ipv4(10, 0, 1, 254));
  EXPECT_FALSE(plan->deliver);

  // A payload that does not decode ends the call with an error.
  EXPECT_FALSE(f.handler->on_target_broadcast(
      packet(MsgType::TargetBroadcast, 1, 0, kPeer, kOwn, {0xFF, 0xFF}), udp(1), kNet));
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p
