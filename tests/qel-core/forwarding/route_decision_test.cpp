/*
 * Tests the outbound routing choices and the send paths built on them. classify_destination maps a
 * destination and the route list to a RouteClass, decide_path turns RouteFacts into a PathKind,
 * and online_server_entries and choose_fallback order servers and pick a fallback peer. The later
 * tests build a Node whose OutboundSender and OutboundContext share fake servers, one settings
 * handle and sometimes a p2p fake. They run the send functions on an IoRunner and inspect the
 * bytes, destinations and traffic counters the fakes record. Header bytes are compared as fixed
 * values, so any change to the framing fails here.
 */
#include <gtest/gtest.h>

#include "qel-core/forwarding/fakes.h"
#include "qel-core/forwarding/ip_test_packets.h"
#include "qel_core/compression/lz4_compression.h"
#include "qel_core/context/subnet_lookup.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/fec/fec_encoder.h"
#include "qel_core/tunnel_core/outbound/broadcast.h"
#include "qel_core/tunnel_core/outbound/device_send.h"
#include "qel_core/tunnel_core/outbound/route.h"
#include "qel_core/tunnel_core/outbound/send.h"
#include "support/io_runner.h"

namespace qel_core::tunnel_core::outbound {
namespace {

using base::Ipv4;
using testing::FakeP2p;
using testing::FakeServers;
using testing::make_ipv4;

// The parse result is dereferenced without a check, so net must be a valid network string.
context::InputRoute input(const char* net, Ipv4 target) {
  return context::InputRoute{target, *base::Ipv4Net::parse(net)};
}

TEST(RouteDecision, ClassifyDestination) {
  const Ipv4 a(10, 26, 0, 2), b(10, 26, 0, 3), gw(10, 26, 0, 1);
  // A default route to a and a /16 to b.
  std::vector<context::InputRoute> routes{input("0.0.0.0/0", a), input("10.1.0.0/16", b)};
  struct Row {
    std::vector<context::InputRoute> routes;
    std::optional<Ipv4> gateway;
    Ipv4 destination;
    RouteClass expect;
  };
  const Row rows[] = {
      {{}, gw, Ipv4(192, 168, 1, 1), {RouteClassKind::Direct, {}}},
      {routes, gw, Ipv4(10, 1, 2, 3), {RouteClassKind::ViaGateway, b}},
      {routes, gw, Ipv4(192, 168, 7, 9), {RouteClassKind::ViaGateway, a}},
      // A node that serves a network is reached as a node.
      {routes, gw, b, {RouteClassKind::Direct, {}}},
      {{input("10.1.0.0/16", b), input("10.1.0.0/16", a)},
       gw,
       Ipv4(10, 1, 9, 9),
       {RouteClassKind::ViaGateway, a}},
      {{input("192.168.5.0/24", gw)}, gw, Ipv4(192, 168, 5, 7), {RouteClassKind::ServerOnly, {}}},
      {{input("192.168.5.0/24", gw)},
       std::nullopt,
       Ipv4(192, 168, 5, 7),
       {RouteClassKind::ViaGateway, gw}},
      // Host bits as written do not matter.
      {{input("192.168.5.9/24", b)}, gw, Ipv4(192, 168, 5, 7), {RouteClassKind::ViaGateway, b}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(classify_destination(r.gateway, r.routes, r.destination), r.expect)
        << r.destination.to_string();
  }
}

TEST(RouteDecision, PathChoice) {
  using K = RouteClassKind;
  struct Row {
    RouteFacts facts;
    PathKind expect;
  };
  // The four flags after the class are named only inside RouteFacts. The rows show that Direct
  // with all of them false, or only the first set, gives None, and that ServerOnly only ever
  // yields Server or None.
  const Row rows[] = {
      {{K::Direct, false, false, true, false}, PathKind::Server},
      {{K::Direct, false, false, false, false}, PathKind::None},
      {{K::ServerOnly, false, false, true, false}, PathKind::Server},
      {{K::Direct, true, true, true, true}, PathKind::P2pRoute},
      {{K::ViaGateway, true, true, false, false}, PathKind::P2pRoute},
      {{K::ViaGateway, true, false, true, true}, PathKind::Server},
      {{K::Direct, true, false, false, true}, PathKind::Fallback},
      {{K::Direct, true, false, false, false}, PathKind::None},
      // Server-only networks never go over p2p, not even as a fallback.
      {{K::ServerOnly, true, true, false, true}, PathKind::None},
      {{K::ServerOnly, true, true, true, true}, PathKind::Server},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // The row index in the message identifies the failing case.
    EXPECT_EQ(decide_path(rows[i].facts), rows[i].expect) << "row " << i;
  }
}

TEST(RouteDecision, GatewayServerOrderAndSubnets) {
  std::vector<ServerView> servers{
      {0, true, 40, true, {}}, {1, true, std::nullopt, true, {}}, {2, true, 12, true, {}},
      {3, false, 1, true, {}}, {4, true, 12, true, {}},
  };
  // Server 3, whose second field is false, is left out. The rest are ordered by rtt, and a missing
  // rtt sorts as 4294967295. Servers 2 and 4 tie at 12 and keep the order 2 then 4.
  auto order = online_server_entries(servers);
  std::vector<std::pair<uint32_t, uint32_t>> expect{{2, 12}, {4, 12}, {0, 40}, {1, 4294967295u}};
  EXPECT_EQ(order, expect);

  std::vector<context::InputRoute> list{input("192.168.5.0/24", Ipv4(10, 26, 0, 5)),
                                        input("192.168.0.0/16", Ipv4(10, 26, 0, 6))};
  // An address in both networks maps to the /24's node, one only in the /16 maps to that network's
  // node, and one in neither gives nullopt.
  EXPECT_EQ(context::node_for_subnet(list, Ipv4(192, 168, 5, 7)), Ipv4(10, 26, 0, 5));
  EXPECT_EQ(context::node_for_subnet(list, Ipv4(192, 168, 6, 7)), Ipv4(10, 26, 0, 6));
  EXPECT_EQ(context::node_for_subnet(list, Ipv4(172, 16, 0, 1)), std::nullopt);
}

// SplitMix64's mix, written out again for the check.
uint64_t reference_mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

TEST(RouteDecision, FallbackScore) {
  const Ipv4 dest(10, 26, 0, 9);
  std::vector<std::pair<Ipv4, PeerRoute>> candidates;
  for (uint8_t i = 2; i < 40; ++i) candidates.emplace_back(Ipv4(10, 26, 0, i), testing::route(i));
  auto chosen = choose_fallback(dest, candidates);
  ASSERT_TRUE(chosen);
  Ipv4 best;
  uint64_t best_score = 0;
  for (const auto& c : candidates) {
    // The key puts the destination in the high 32 bits and the candidate in the low 32 bits. The
    // highest mixed score wins, and >= lets a later candidate take a tie.
    uint64_t s = reference_mix(uint64_t(dest.value()) << 32 | c.first.value());
    if (s >= best_score) {
      best_score = s;
      best = c.first;
    }
  }
  EXPECT_EQ(chosen->first, best);
  // The choice does not depend on the order of the candidates.
  std::reverse(candidates.begin(), candidates.end());
  // Reversing the list still gives the same winner, so only the scores decide.
  EXPECT_EQ(choose_fallback(dest, candidates)->first, best);
  // With no candidates there is no fallback.
  EXPECT_FALSE(choose_fallback(dest, {}));
}

// An instance's forwarding handles over the fakes.
struct Node {
  // The same FakeServers object is handed to the sender in the constructor, so its recorded sends
  // can be read here.
  std::shared_ptr<FakeServers> servers = std::make_shared<FakeServers>();
  std::shared_ptr<core::RuntimeSettingsHandle> settings =
      std::make_shared<core::RuntimeSettingsHandle>(core::RuntimeSettings{});
  std::shared_ptr<OutboundSender> sender = std::make_shared<OutboundSender>();
  OutboundContext ctx;
  protocol::VirtualNetInfo net =
      protocol::VirtualNetInfo::make(Ipv4(10, 26, 0, 2), 24, Ipv4(10, 26, 0, 1));

  explicit Node(bool password) {
    sender->servers = servers;
    sender->settings = settings;
    // Sequence numbers for outgoing packets start at 100.
    sender->counter = std::make_shared<crypto::SequenceCounter>(100);
    // Only a Node built with a password gets a cipher, so only its peer traffic is sealed.
    if (password) {
      sender->cipher =
          std::make_shared<crypto::PacketCipher>(crypto::PacketCipher::from_password("secret"));
    }
    ctx.traffic = std::make_shared<core::TrafficStats>();
    ctx.sender = sender;
    ctx.routes = std::make_shared<core::RouteList>();
    // Context and sender share one settings handle, so edit changes what both see.
    ctx.settings = settings;
  }
  // Adds an online server with this id and rtt that lists each given address as a client; a
  // default rtt of 10 keeps it sortable.
  void online(uint32_t id, std::vector<Ipv4> nodes, std::optional<uint32_t> rtt = 10) {
    ServerView v{id, true, rtt, true, {}};
    for (auto ip : nodes) v.clients.push_back({ip, 0, true});
    servers->views.push_back(v);
  }
  // The current settings are copied, changed by fn, and stored back as a whole.
  void edit(auto fn) {
    core::RuntimeSettings s = *settings->load();
    fn(s);
    settings->store(std::move(s));
  }
};

// The body holds bytes 0 to body - 1; the default 40 makes a 60-byte packet, the size the traffic
// checks expect.
std::vector<uint8_t> ip_packet(Ipv4 src, Ipv4 dst, size_t body = 40) {
  std::vector<uint8_t> payload(body);
  for (size_t i = 0; i < body; ++i) payload[i] = uint8_t(i);
  return make_ipv4({src, dst, 17}, payload);
}

// Only the first three framing bytes are compared as fixed values.
std::vector<uint8_t> head3(const std::vector<uint8_t>& b) { return {b[0], b[1], b[2]}; }

TEST(RouteDecision, GoldenHeadersPerPath) {
  test_support::IoRunner io(1);
  Node n(true);
  const Ipv4 peer(10, 26, 0, 3), wg(10, 26, 0, 25);
  n.online(0, {peer});
  // The server's client table marks wg with client type 2.
  n.servers->clients = {{2, wg, true}};
  n.edit([](auto& s) { s.allow_wireguard = true; });

  // TUN unicast: Turn, TTL 15, no flag, sealed.
  auto r = io.run([&] {
    return send_device_packet(n.ctx, testing::device_buffer(ip_packet(n.net.ip, peer)), n.net);
  });
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(n.servers->sent.size(), 1u);
  auto turn = n.servers->sent[0].bytes;
  EXPECT_EQ(head3(turn), (std::vector<uint8_t>{0x81, 0xFF, 0x00}));
  // 16 header bytes, the 60-byte packet, then a 16-byte tag.
  EXPECT_EQ(turn.size(), 16 + 60 + 16u);  // sealed: tag behind
  // Traffic counts the 60 plain bytes, not the sealed size.
  EXPECT_EQ(n.ctx.traffic->get(peer)->tx_bytes, 60u);

  // Gateway: Turn with the server flag, payload as it came.
  auto packet = ip_packet(n.net.ip, *n.net.gateway);
  r = io.run([&] { return send_to_gateway(n.ctx, testing::device_buffer(packet), n.net); });
  ASSERT_TRUE(r);
  auto gw = n.servers->sent[1].bytes;
  EXPECT_EQ(head3(gw), (std::vector<uint8_t>{0x81, 0xFF, 0x40}));
  // The bytes after the 16-byte header equal the packet, so the gateway path is not sealed even
  // with a password.
  EXPECT_EQ(std::vector<uint8_t>(gw.begin() + 16, gw.end()), packet);

  // WireGuard client: type 26, unsealed, cut to the datagram's length.
  auto wg_packet = ip_packet(n.net.ip, wg);
  auto buffer = testing::device_buffer(wg_packet);
  buffer.reserve_tail(100);  // bytes behind the datagram
  // wg now also appears among server 0's clients.
  n.servers->views[0].clients.push_back({wg, 2, true});
  r = io.run([&] { return send_device_packet(n.ctx, std::move(buffer), n.net); });
  ASSERT_TRUE(r);
  auto relay = n.servers->sent[2];
  EXPECT_EQ(relay.destination, wg);
  EXPECT_EQ(head3(relay.bytes), (std::vector<uint8_t>{0x9A, 0xFF, 0x00}));
  // Output equals wg_packet exactly, so the 100 reserved tail bytes were cut off.
  EXPECT_EQ(std::vector<uint8_t>(relay.bytes.begin() + 16, relay.bytes.end()), wg_packet);
  EXPECT_EQ(n.ctx.traffic->get(wg)->tx_bytes, 60u);

  // Broadcast: type 2 to the servers' clients.
  r = io.run([&] {
    return send_ip_broadcast(n.ctx, testing::device_buffer(ip_packet(n.net.ip, n.net.broadcast)),
                             n.net);
  });
  ASSERT_TRUE(r);
  // The broadcast is recorded as one server job, not as a sent entry.
  ASSERT_EQ(n.servers->jobs.size(), 1u);

  // Selective broadcast to an owner: type 4, TTL 1.
  auto p2p = std::make_shared<FakeP2p>();
  n.sender->p2p = p2p;
  BroadcastOwner owner{{Ipv4(10, 26, 0, 7)}, testing::route(7000), peer};
  std::vector<uint8_t> inner = {1, 2, 3};
  r = io.run([&] { return send_selective_broadcast(*n.sender, owner, n.net.ip, inner); });
  ASSERT_TRUE(r);
  ASSERT_EQ(p2p->sent.size(), 1u);
  EXPECT_EQ(head3(p2p->sent[0].second), (std::vector<uint8_t>{0x84, 0x11, 0x00}));
}

TEST(RouteDecision, BroadcastHeader) {
  test_support::IoRunner io(1);
  Node n(false);
  auto p2p = std::make_shared<FakeP2p>();
  n.sender->p2p = p2p;
  const Ipv4 peer(10, 26, 0, 3);
  // The peer is directly reachable over the p2p fake on route 7000 and is listed as its only peer.
  p2p->direct[peer] = testing::route(7000);
  p2p->peers = {{peer, {{testing::route(7000), peer}}}};
  auto r = io.run([&] {
    return send_ip_broadcast(n.ctx, testing::device_buffer(ip_packet(n.net.ip, n.net.broadcast)),
                             n.net);
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(p2p->sent.size(), 1u);
  // This Node has no password, and the broadcast goes out once over p2p.
  EXPECT_EQ(head3(p2p->sent[0].second), (std::vector<uint8_t>{0x82, 0xFF, 0x00}));
}

TEST(RouteDecision, DeviceSendEdges) {
  test_support::IoRunner io(1);
  Node n(true);
  const Ipv4 b(10, 26, 0, 5);
  n.online(0, {b});
  n.ctx.routes->store({input("192.168.5.0/24", b), input("172.16.0.0/16", *n.net.gateway)});

  // A routed subnet goes to the node that serves it; the inner header stays.
  auto routed = ip_packet(n.net.ip, Ipv4(192, 168, 5, 7));
  auto r = io.run([&] { return send_device_packet(n.ctx, testing::device_buffer(routed), n.net); });
  ASSERT_TRUE(r);
  ASSERT_EQ(n.servers->sent.size(), 1u);
  // The send is addressed to the serving node b, not to 192.168.5.7.
  EXPECT_EQ(n.servers->sent[0].destination, b);

  // A network routed to the virtual gateway goes to the servers unsealed,
  // as a gateway packet.
  auto to_gw = ip_packet(n.net.ip, Ipv4(172, 16, 3, 4));
  r = io.run([&] { return send_device_packet(n.ctx, testing::device_buffer(to_gw), n.net); });
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(n.servers->sent.size(), 2u);
  auto gw = n.servers->sent[1];
  EXPECT_EQ(gw.how, "servers");
  EXPECT_EQ(head3(gw.bytes), (std::vector<uint8_t>{0x81, 0xFF, 0x40}));
  EXPECT_EQ(std::vector<uint8_t>(gw.bytes.begin() + 16, gw.bytes.end()), to_gw);

  // Not served by anyone: dropped.
  r = io.run([&] {
    return send_device_packet(n.ctx, testing::device_buffer(ip_packet(n.net.ip, Ipv4(8, 8, 8, 8))),
                              n.net);
  });
  ASSERT_TRUE(r);
  // Success is returned but nothing more is sent.
  EXPECT_EQ(n.servers->sent.size(), 2u);

  // No route: the error names the node and nothing is counted.
  const Ipv4 lost(10, 26, 0, 77);
  r = io.run([&] {
    return send_device_packet(n.ctx, testing::device_buffer(ip_packet(n.net.ip, lost)), n.net);
  });
  ASSERT_FALSE(r);
  // lost is inside the virtual network, but no online server lists it.
  EXPECT_EQ(r.error().full(), "no route to 10.26.0.77");
  // No traffic entry is created for a failed send.
  EXPECT_FALSE(n.ctx.traffic->get(lost));

  // Gateway without any online server.
  Node empty(false);
  r = io.run([&] {
    return send_to_gateway(
        empty.ctx, testing::device_buffer(ip_packet(empty.net.ip, *empty.net.gateway)), empty.net);
  });
  ASSERT_FALSE(r);
  // The empty Node has no online server to carry gateway traffic.
  EXPECT_EQ(r.error().full(), "not found default route");

  // Too short, or no head room.
  r = io.run([&] {
    // 19 bytes cannot hold an IPv4 header; the packet is dropped and success is returned.
    return send_device_packet(n.ctx, testing::device_buffer(std::vector<uint8_t>(19, 0x45)), n.net);
  });
  EXPECT_TRUE(r);
  const auto to_b = ip_packet(n.net.ip, b);
  // The buffer is exactly the packet's size with no head room, so the 16-byte header cannot be put
  // in front of it.
  base::TransmissionBuffer tight(to_b.size());
  std::copy(to_b.begin(), to_b.end(), tight.as_mut_slice().begin());
  r = io.run([&] { return send_device_packet(n.ctx, std::move(tight), n.net); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "retreat_head beyond start: len=16, head_room=0");
}

TEST(RouteDecision, RelayClientChecks) {
  test_support::IoRunner io(1);
  Node n(false);
  const Ipv4 ike(10, 26, 0, 30);
  n.online(0, {});
  n.servers->views[0].clients.push_back({ike, 1, true});
  // ike is listed twice with client type 1, first with false and then with true.
  n.servers->clients = {{1, ike, false}, {1, ike, true}};
  n.edit([](auto& s) { s.allow_ikev2 = true; });

  auto foreign = ip_packet(Ipv4(172, 16, 0, 1), ike);
  // A packet to the relay client whose source is not this node is dropped without error and
  // without a send.
  auto r = io.run(
      [&] { return send_relay_client_packet(n.ctx, testing::device_buffer(foreign), ike, n.net); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(n.servers->sent.empty());
  // IKEv2 allowed: type 25. Disallowed: the ordinary path.
  r = io.run([&] {
    return send_device_packet(n.ctx, testing::device_buffer(ip_packet(n.net.ip, ike)), n.net);
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(n.servers->sent.size(), 1u);
  // With IKEv2 allowed, the ordinary device send takes the relay framing.
  EXPECT_EQ(n.servers->sent[0].bytes[0], 0x99);
  core::RuntimeSettings s;
  s.allow_ikev2 = false;
  // With IKEv2 disallowed there is no relay type, so the ordinary path is used.
  EXPECT_FALSE(relay_msg_type_for(n.servers->clients, s, ike));
  s.allow_ikev2 = true;
  EXPECT_EQ(relay_msg_type_for(n.servers->clients, s, ike), protocol::MsgType::Ikev2Relay);
  std::vector<ClientTypeEntry> wg_node{{2, ike, true}};
  s.allow_wireguard = false;
  // A type-2 client gets no relay type while WireGuard is disallowed.
  EXPECT_FALSE(relay_msg_type_for(wg_node, s, ike));
}

TEST(RouteDecision, P2pSeam) {
  test_support::IoRunner io(1);
  Node n(false);
  auto p2p = std::make_shared<FakeP2p>();
  n.sender->p2p = p2p;
  const Ipv4 peer(10, 26, 0, 3), gwnode(10, 26, 0, 4), far(10, 26, 0, 9);
  p2p->direct[peer] = testing::route(7003);
  p2p->via_gateway[gwnode] = testing::route(7004);
  p2p->fallback = {{Ipv4(10, 26, 0, 11), testing::route(7011)}};
  n.edit([&](auto& s) {
    s.input = std::make_shared<const std::vector<context::InputRoute>>(
        std::vector<context::InputRoute>{input("192.168.9.0/24", gwnode)});
  });
  auto send = [&](Ipv4 dest) {
    auto p = protocol::NetPacket::with_payload_len(4, 0);
    p.set_destination(dest);
    return io.run([&] { return send_via_route(*n.sender, std::move(p), dest, n.net); });
  };
  ASSERT_TRUE(send(peer));
  ASSERT_TRUE(send(Ipv4(192, 168, 9, 1)));
  ASSERT_TRUE(send(far));
  ASSERT_EQ(p2p->sent.size(), 3u);
  EXPECT_EQ(p2p->sent[0].first, 7003);
  EXPECT_EQ(p2p->sent[1].first, 7004);
  EXPECT_EQ(p2p->sent[2].first, 7011);
  // A failed p2p send is returned; no second path is tried.
  p2p->failing_ports.insert(7003);
  // The server can now reach peer too, yet a failed p2p send is still returned as the result.
  n.online(0, {peer});
  auto r = send(peer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "tunnel not found for 7003");
  EXPECT_TRUE(n.servers->sent.empty());
}

TEST(RouteDecision, CodecOrderWithFec) {
  test_support::IoRunner io(1);
  Node n(true);
  const Ipv4 peer(10, 26, 0, 3);
  n.online(0, {peer});
  auto fec = std::make_shared<fec::FecEncoder>(16);
  n.edit([&](auto& s) {
    s.fec = fec;
    s.compress = true;
  });
  // 600 zero bytes compress well, so the output is smaller than the input despite the header, FEC
  // wrapper and tag.
  std::vector<uint8_t> zeros(600, 0);
  auto packet = make_ipv4({n.net.ip, peer, 17}, zeros);
  auto r = io.run([&] { return send_device_packet(n.ctx, testing::device_buffer(packet), n.net); });
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(n.servers->sent.size(), 1u);
  auto out = n.servers->sent[0].bytes;
  EXPECT_EQ(out[0], 0x81);
  EXPECT_EQ(out[2], 0x20);  // the FEC wrapper; the inner packet is compressed and sealed
  EXPECT_LT(out.size(), packet.size());
}

}  // namespace
}  // namespace qel_core::tunnel_core::outbound
