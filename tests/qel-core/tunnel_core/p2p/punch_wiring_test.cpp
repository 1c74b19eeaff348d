/*
 * Wires the peer plug-in's punch handling onto real loopback endpoints and checks what reaches the
 * routes. The first test starts one plug-in and drives it from a bare UDP socket: a PunchReq whose
 * payload is the network code's hash must open a direct route and be answered, and one with
 * another hash must not. It then passes a PunchStart1 through the peer control the plug-in puts on
 * the server side. The second test builds two LoopbackNode values, gives node A a dispatcher whose
 * puncher treats loopback as LAN, and checks that one PunchStart2 opens direct routes at both
 * ends. Both tests stop the task group before clearing tables and closing pools.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "corvane-core/runtime.h"
#include "corvane/endpoint/service.h"
#include "qel-core/tunnel_core/p2p/loopback_endpoint.h"
#include "qel-core/tunnel_core/p2p/punch_fixture.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core/task_group.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/tunnel_core/p2p/peer_side.h"
#include "qel_core/tunnel_core/server/server_side.h"
#include "support/eventually.h"

namespace qel_core::tunnel_core::p2p {
namespace {

using namespace std::chrono_literals;

// Both addresses lie in the /24 virtual net each node is given, and kA also serves as node B's own
// address in the second test.
const base::Ipv4 kOwn(10, 0, 0, 1);
const base::Ipv4 kA(10, 0, 0, 2);

using support::eventually;

// The peer plug-in's punch side over real loopback sockets: a PunchReq
// datagram from another node opens a direct route and is answered on the
// same connection; the server seam answers punch starts with the same
// dispatcher.
TEST(PunchWiring, PeerPluginAnswersPunchDatagramsAndServerStarts) {
  corvane_test::Runtime rt{2};
  auto started = test::start_loopback_endpoint(rt);
  ASSERT_TRUE(started) << started.error().full();
  std::unique_ptr<corvane::endpoint::EndpointService> endpoint = std::move(*started);

  auto plugin = make_peer_plugin();
  core::StartState s;
  s.ctx = core::CoreContext::make();
  // The server side must exist before init_side and the spawns, because the peer control read
  // below is taken from s.ctx.server->peer.
  s.ctx.server = std::make_shared<server::ServerSide>();
  plugin->init_side(s.ctx);
  s.group = core::TaskGroup::create(rt.executor());
  s.cipher.counter = std::make_shared<crypto::SequenceCounter>(1);
  s.settings = std::make_shared<core::RuntimeSettingsHandle>(
      transport::punch_test::loopback_only_settings());
  s.identity = std::make_shared<core::SharedLocalIdentity>(
      core::LocalIdentity{"node", "2.0.11", "code", {}});
  s.config.network_code = "code";
  s.endpoint = endpoint.get();
  s.ctx.virtual_net->set(protocol::VirtualNetInfo::make(kOwn, 24));
  // Peer tasks must start first; the punch dispatcher and puncher checked below exist only once
  // they have.
  ASSERT_TRUE(plugin->spawn_peer_tasks(s));
  plugin->spawn_gossip_tasks(s);
  plugin->spawn_tunnel_acceptor(s);
  ASSERT_TRUE(s.ctx.peer->punch);
  ASSERT_TRUE(s.ctx.peer->puncher);
  auto control = *s.ctx.server->peer.load();
  ASSERT_TRUE(control);

  // Bound to port 0 on loopback, so the node answers to whatever port the kernel picks; the 5 s
  // receive timeout makes a missing answer fail the test instead of hanging it.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Builds a PunchReq with TTL 1 from kA to kOwn whose payload is the proof given, and sends it to
  // the endpoint's UDP v4 port.
  auto send_req = [&](std::span<const uint8_t> payload) {
    protocol::NetPacket req = protocol::NetPacket::with_payload_len(payload.size(), 0);
    req.set_msg_type(protocol::MsgType::PunchReq);
    req.set_ttl(1);
    req.set_source(kA);
    req.set_destination(kOwn);
    std::copy(payload.begin(), payload.end(), req.payload_mut().begin());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(endpoint->udp_v4_local_addr.port());
    ::sendto(fd, req.data().data(), req.len(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // A wrong proof first: no answer, no route.
  auto wrong = transport::network_code_hash("other");
  // Since recv returns the first datagram to arrive, an answer to this wrong proof would be caught
  // by the checks on the reply below.
  send_req(wrong);
  const auto hash = transport::network_code_hash("code");
  send_req(hash);
  std::vector<uint8_t> buf(2048);
  // The reply is 32 bytes, and its last 16 must equal the right hash, so it answers the second
  // request.
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  ASSERT_EQ(n, 32);
  EXPECT_EQ(buf[0], 0x80 | 12);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 16, buf.begin() + 32),
            std::vector<uint8_t>(hash.begin(), hash.end()));
  // The route is recorded asynchronously, so the check polls.
  ASSERT_TRUE(eventually([&] { return s.ctx.peer->routes->best_direct_route(kA).has_value(); }));

  // A relayed PunchStart1 while the node has a NAT description: answered.
  s.ctx.nat->set_nat_info(protocol::NatInfo{});
  transport::PunchInfoRecord peer;
  peer.nat_info.public_ips = {base::Ipv4(198, 51, 100, 7)};
  peer.punch_modes = protocol::kAllPunchModes;
  auto start = transport::build_punch_start(protocol::MsgType::PunchStart1, 2,
                                            base::Ipv4(10, 0, 0, 3), kOwn, peer, 0);
  ASSERT_TRUE(start);
  // The call runs on the runtime; a non-empty result means the start was answered.
  auto reply = rt.run([&] {
    return control->on_punch_start(std::move(*start), protocol::MsgType::PunchStart1,
                                   protocol::VirtualNetInfo::make(kOwn, 24));
  });
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->as_slice()[0], 0x80 | 10);

  // Stop, shut down and wait first, so no punch task still holds a permit or writes tables when
  // they are cleared.
  s.ctx.stop.request_stop();
  s.group->shutdown();
  rt.run([&]() { return s.group->wait_stopped(); });
  ASSERT_TRUE(eventually([&] { return s.ctx.peer->punch->permits_available() == 4; }));
  plugin->clear_tables(s.ctx);
  // Clearing tables removes the peer control from the server side and empties the stored peer NAT
  // descriptions.
  EXPECT_FALSE(*s.ctx.server->peer.load());
  EXPECT_EQ(s.ctx.peer->peer_nat_infos->size(), 0u);
  endpoint->pool->close();
  ::close(fd);
}

// One node's peer plug-in on 127.0.0.1, through the start steps.
struct LoopbackNode {
  std::unique_ptr<corvane::endpoint::EndpointService> endpoint;
  std::shared_ptr<core::PeerPlugin> plugin = make_peer_plugin();
  core::StartState s;

  // Both nodes use the same password, so each can open what the other seals; the sequence counter
  // is seeded from the node's own address.
  LoopbackNode(corvane_test::Runtime& rt, base::Ipv4 own) {
    auto started = test::start_loopback_endpoint(rt);
    EXPECT_TRUE(started);
    endpoint = std::move(*started);
    s.ctx = core::CoreContext::make();
    plugin->init_side(s.ctx);
    s.group = core::TaskGroup::create(rt.executor());
    s.cipher.counter = std::make_shared<crypto::SequenceCounter>(own.value());
    s.cipher.cipher =
        std::make_shared<const crypto::PacketCipher>(crypto::PacketCipher::from_password("pw"));
    s.settings = std::make_shared<core::RuntimeSettingsHandle>(
        transport::punch_test::loopback_only_settings());
    s.identity = std::make_shared<core::SharedLocalIdentity>(
        core::LocalIdentity{own.to_string(), "2.0.11", "code", {}});
    s.config.network_code = "code";
    s.endpoint = endpoint.get();
    s.ctx.virtual_net->set(protocol::VirtualNetInfo::make(own, 24));
  }
  uint16_t port() const { return endpoint->udp_v4_local_addr.port(); }
  // Same order as at the end of the first test: stop, drain the group, then clear tables and close
  // the pool.
  void stop(corvane_test::Runtime& rt) {
    s.ctx.stop.request_stop();
    s.group->shutdown();
    rt.run([&]() { return s.group->wait_stopped(); });
    plugin->clear_tables(s.ctx);
    endpoint->pool->close();
  }
};

// One punch from end to end over loopback: node A learns B's description
// (as from a PunchStart2), its puncher fires the sealed PunchReq at B's LAN
// address, B records a direct route and answers with a PunchRes, and A
// records its direct route from that answer.
TEST(PunchWiring, OnePunchOverLoopbackOpensRoutesBothWays) {
  corvane_test::Runtime rt{2};
  LoopbackNode a(rt, kOwn), b(rt, kA);
  ASSERT_TRUE(a.plugin->spawn_peer_tasks(a.s));
  ASSERT_TRUE(b.plugin->spawn_peer_tasks(b.s));
  // Loopback counts as a LAN address only for this test's puncher.
  corvane::punch::Puncher::Options options;
  options.caps.loopback_allowed = true;
  auto puncher = corvane::punch::Puncher::create(a.endpoint->pool, a.endpoint->config,
                                                 a.s.ctx.stop.token(), options);
  // The plug-in's own dispatcher is replaced before gossip and acceptor tasks start; it reuses A's
  // sealer, so the PunchReq is sealed as the plug-in seals.
  transport::PunchDispatcherDeps deps;
  deps.net = a.s.ctx.virtual_net;
  deps.nat = a.s.ctx.nat;
  deps.sealer = a.s.ctx.peer->sender->sealer;
  deps.settings = a.s.settings;
  deps.engine = transport::make_puncher_engine(puncher);
  deps.network_code = "code";
  deps.executor = rt.executor();
  deps.stop = a.s.ctx.stop.token();
  a.s.ctx.peer->punch = std::make_shared<transport::PunchDispatcher>(std::move(deps));
  for (LoopbackNode* n : {&a, &b}) {
    n->plugin->spawn_gossip_tasks(n->s);
    n->plugin->spawn_tunnel_acceptor(n->s);
  }

  // B's only candidate is its endpoint: one loopback local address and B's port.
  transport::PunchInfoRecord peer;
  peer.nat_info.local_ipv4 = base::Ipv4(127, 0, 0, 1);
  peer.nat_info.local_ipv4s = {base::Ipv4(127, 0, 0, 1)};
  peer.nat_info.local_udp_ports = {b.port()};
  peer.punch_modes = protocol::kAllPunchModes;
  // Without this recorded request, a PunchStart2 answers nothing of A's and sends no datagram, as
  // the namespace test counts.
  ASSERT_TRUE(a.s.ctx.nat->try_punch(kA));  // A asked B first
  ASSERT_TRUE(a.s.ctx.peer->punch->on_punch_start2(kA, peer));

  // B records its route on receiving the PunchReq; A records its route only from the PunchRes.
  ASSERT_TRUE(
      eventually([&] { return b.s.ctx.peer->routes->best_direct_route(kOwn).has_value(); }));
  ASSERT_TRUE(eventually([&] { return a.s.ctx.peer->routes->best_direct_route(kA).has_value(); }));
  auto at_a = a.s.ctx.peer->routes->best_direct_route(kA);
  // The route must point at B's endpoint over UDP.
  EXPECT_EQ(at_a->key.protocol, ConnectProtocol::UDP);
  EXPECT_EQ(at_a->key.peer_addr.port(), b.port());
  // The back-off of a peer with a direct route is forgotten.
  EXPECT_FALSE(a.s.ctx.nat->backoff(kA));
  // Waiting for all four permits ensures the punch has ended before the nodes stop.
  ASSERT_TRUE(eventually([&] { return a.s.ctx.peer->punch->permits_available() == 4; }));
  a.stop(rt);
  b.stop(rt);
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p
