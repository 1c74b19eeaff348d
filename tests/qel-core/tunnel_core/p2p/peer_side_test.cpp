/*
 * Drives the peer plug-in through its start steps against a real loopback endpoint, with a plain
 * UDP socket acting as the other node. The StartState is filled in full before spawn_peer_tasks
 * runs, and init_side must run first so that ctx.peer exists. The socket sends a DirectConnectReq
 * and expects a reply. The test then waits for the direct route, sends bytes over the forwarding
 * view and reads them on the socket. It ends by stopping the task group before the tables are
 * cleared.
 */
#include "qel_core/tunnel_core/p2p/peer_side.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "corvane-core/runtime.h"
#include "corvane/endpoint/service.h"
#include "qel-core/tunnel_core/p2p/addresses.h"
#include "qel-core/tunnel_core/p2p/loopback_endpoint.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core/task_group.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/tunnel_core/server/broadcast_dedup.h"
#include "support/eventually.h"

namespace qel_core::tunnel_core::p2p {
namespace {

using namespace std::chrono_literals;

using p2p_test::kOwn;
const base::Ipv4 kA(10, 0, 0, 2);

using support::eventually;

// The peer plug-in through the start steps, a raw UDP socket as the other node.
TEST(P2pPeerPlugin, StartStepsMakeAWorkingPeerSide) {
  corvane_test::Runtime rt{2};
  auto started = test::start_loopback_endpoint(rt);
  ASSERT_TRUE(started) << started.error().full();
  std::unique_ptr<corvane::endpoint::EndpointService> endpoint = std::move(*started);

  auto plugin = make_peer_plugin();
  core::StartState s;
  s.ctx = core::CoreContext::make();
  plugin->init_side(s.ctx);
  ASSERT_TRUE(s.ctx.peer);
  ASSERT_TRUE(s.ctx.peer->dedup);
  s.group = core::TaskGroup::create(rt.executor());
  // Only the counter of the cipher state is set here.
  s.cipher.counter = std::make_shared<crypto::SequenceCounter>(1);
  // No NAT tests: they would ask the built-in public STUN servers.
  core::RuntimeSettings no_punch;
  // With no_punch set, the started tasks do not contact the public STUN servers.
  no_punch.no_punch = true;
  s.settings = std::make_shared<core::RuntimeSettingsHandle>(no_punch);
  s.identity = std::make_shared<core::SharedLocalIdentity>(
      core::LocalIdentity{"node", "2.0.11", "code", {}});
  s.endpoint = endpoint.get();
  s.ctx.virtual_net->set(protocol::VirtualNetInfo::make(kOwn, 24));
  ASSERT_TRUE(plugin->spawn_peer_tasks(s));
  plugin->spawn_gossip_tasks(s);
  plugin->spawn_tunnel_acceptor(s);
  ASSERT_TRUE(s.ctx.peer->tasks);

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  // With a five-second receive timeout, a missing reply makes recv fail instead of hanging the
  // test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The bind used port 0, so the system chose the port; getsockname reads it back so that
  // peer_addr matches the source the endpoint will see.
  socklen_t len = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  const base::SocketAddr peer_addr(boost::asio::ip::make_address("127.0.0.1"), ntohs(me.sin_port));

  // Uses the same network code as the node's own identity, so the handshake can be accepted.
  auto hs = encode_handshake(core::LocalIdentity{"peer", "2.0.11", "code", {}}, kA, 3);
  protocol::NetPacket req = protocol::NetPacket::with_payload_len(hs.size(), 0);
  req.set_msg_type(protocol::MsgType::DirectConnectReq);
  req.set_ttl(1);
  req.set_source(kA);
  std::copy(hs.begin(), hs.end(), req.payload_mut().begin());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(endpoint->udp_v4_local_addr.port());
  ::sendto(fd, req.data().data(), req.len(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<uint8_t> buf(2048);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  // The reply must be longer than 16 bytes, so it carries a payload beyond the fixed head.
  ASSERT_GT(n, 16);
  EXPECT_EQ(buf[0], 0x80 | 21);

  // The route is added by the spawned tasks after the reply, so it is polled rather than checked
  // once.
  ASSERT_TRUE(eventually([&] { return s.ctx.peer->routes->best_direct_route(kA).has_value(); }));
  // The forwarding view sees the route and sends on it.
  auto path = make_p2p_path(s.ctx.peer);
  auto best = path->best_direct_route(kA);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->key.peer_addr, peer_addr);
  auto collected = path->collect_peer_routes();
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].pairs.at(0).neighbour, kA);
  const uint8_t bytes[3] = {7, 7, 7};
  base::TransmissionBuffer out(3);
  std::copy(std::begin(bytes), std::end(bytes), out.as_mut_slice().begin());
  // p2p_send runs on the runtime, and exactly 3 bytes reach the socket, so this path sends the
  // buffer as given.
  auto sent = rt.run([&]() { return path->p2p_send(best->key, std::move(out)); });
  ASSERT_TRUE(sent) << sent.error().text();
  n = ::recv(fd, buf.data(), buf.size(), 0);
  EXPECT_EQ(n, 3);

  // Waits for every task to stop before clear_tables, so no task can add a route after the tables
  // are emptied.
  s.group->shutdown();
  rt.run([&]() { return s.group->wait_stopped(); });
  plugin->clear_tables(s.ctx);
  EXPECT_FALSE(s.ctx.peer->routes->contains_peer(kA));
  EXPECT_EQ(s.ctx.peer->tunnels->size(), 0u);
  endpoint->pool->close();
  ::close(fd);
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p
