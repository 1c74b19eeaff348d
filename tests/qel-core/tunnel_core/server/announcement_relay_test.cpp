// Node announcements relayed by servers: node B's announcement reaches node
// A over both of A's servers; A passes it on to its own direct neighbours
// once, with the hop it took off, and one that A gets with no hop left is
// recorded but not passed on.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "base/async/channel.h"
#include "client.pb.h"
#include "qel_core/tunnel_core/p2p/gossip.h"
#include "qel_core/tunnel_core/p2p/transport/punch_packets.h"
#include "server_node.h"

namespace qel_core::tunnel_core::server::testing {
namespace {

using base::Ipv4;
using corvane::endpoint::ConnectProtocol;
using corvane::endpoint::UdpOut;
using protocol::MsgType;
using qel_test::TestServer;

const Ipv4 kA(10, 26, 0, 7);
const Ipv4 kB(10, 26, 0, 8);
const Ipv4 kNeighbour1(10, 26, 0, 21);
const Ipv4 kNeighbour2(10, 26, 0, 22);

// B's announcement sealed with the network key, with room for the frame
// header in front; `ttl` in both nibbles.
base::TransmissionBuffer announcement(const crypto::PacketCipher& cipher, uint8_t ttl) {
  qel::client::NodeAnnouncement msg;
  msg.mutable_identity()->set_name("node-b");
  msg.mutable_identity()->set_version("2.0.11");
  const std::string payload = msg.SerializeAsString();
  const size_t len = protocol::kHeaderLen + payload.size();
  base::TransmissionBuffer b(4 + len + 16, 4, 4 + len);
  std::fill(b.storage().begin(), b.storage().end(), uint8_t{0});
  auto p = *protocol::NetPacket::create(std::move(b));
  p.set_msg_type(MsgType::NodeAnnouncement);
  p.set_ttl(ttl);
  p.set_source(kB);
  p.set_destination(Ipv4(255, 255, 255, 255));
  std::copy(payload.begin(), payload.end(), p.payload_mut().begin());
  EXPECT_TRUE(crypto::PacketCipher::encrypt(cipher.counter(), &cipher, p));
  return std::move(p).into_buffer();
}

uint32_t sequence_of(std::span<const uint8_t> p) {
  return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
}

// A's direct neighbours: two peer connections whose queues the test reads.
struct Neighbours {
  std::shared_ptr<p2p::RouteTable> routes = std::make_shared<p2p::RouteTable>();
  std::shared_ptr<p2p::TunnelTable> tunnels = std::make_shared<p2p::TunnelTable>();
  std::map<Ipv4, base::async::Receiver<UdpOut>> queues;
  std::map<Ipv4, std::vector<std::vector<uint8_t>>> got;

  Neighbours() {
    uint16_t port = 5000;
    for (Ipv4 peer : {kNeighbour1, kNeighbour2}) {
      const p2p::RouteKey key{ConnectProtocol::UDP,
                              base::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 4000),
                              base::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), ++port)};
      auto [tx, rx] = base::async::channel<UdpOut>(16);
      tunnels->insert(p2p::TunnelSender(key, tx));
      routes->add_direct(peer, key);
      queues.emplace(peer, std::move(rx));
    }
  }
  // Takes what arrived; true when each neighbour has `n` packets.
  bool have(size_t n) {
    for (auto& [peer, rx] : queues)
      while (auto item = rx.try_receive()) {
        auto s = item->payload.as_slice();
        got[peer].emplace_back(s.begin(), s.end());
      }
    for (auto& [peer, rx] : queues)
      if (got[peer].size() < n) return false;
    return true;
  }
};

TEST(AnnouncementThroughServers, PassedOnOnceWhicheverServerBringsItFirst) {
  test_support::IoRunner runner{4};
  TestServer s0, s1;
  auto options = [&](Ipv4 ip, const char* device) {
    NodeOptions o;
    o.servers = {&s0, &s1};
    o.fixed = base::Ipv4Net(ip, 24);
    o.device_id = device;
    o.password = "secret password";
    return o;
  };
  ServerNode a(runner, options(kA, "dev-a"));
  ServerNode b(runner, options(kB, "dev-b"));

  Neighbours n;
  auto gossip = std::make_shared<p2p::GossipContext>();
  gossip->send =
      p2p::GossipSender{n.tunnels, n.routes, std::make_shared<p2p::AnnouncementSeenSet>()};
  gossip->cipher = a.cipher();
  p2p::transport::PunchSideDeps deps;
  deps.gossip = gossip;
  std::shared_ptr<PeerControl> control = std::make_shared<p2p::transport::ServerPunchControl>(deps);
  a.side()->peer.store(std::make_shared<const std::shared_ptr<PeerControl>>(control));

  a.start();
  b.start();
  ASSERT_TRUE(a.wait_online(0));
  ASSERT_TRUE(a.wait_online(1));
  ASSERT_TRUE(b.wait_online(0));
  ASSERT_TRUE(b.wait_online(1));
  const auto both_list = [&](ServerNode& node, Ipv4 peer) {
    return ServerNode::eventually([&] {
      auto set = node.servers();
      return collect_server_routes(*set->status, set->ids, peer).size() == 2;
    });
  };
  ASSERT_TRUE(both_list(b, kA));

  auto set = b.servers();
  const auto send = [&](uint32_t server, base::TransmissionBuffer packet) {
    EXPECT_TRUE(set->queue(server)->try_enqueue(packet, std::chrono::seconds(5)));
  };
  // One announcement over both servers, then one more over each: the later
  // ones come after the copies of the first on each connection.
  auto first = announcement(*b.cipher(), 15);
  const uint32_t first_seq = sequence_of(first.as_slice());
  send(0, first.clone());
  send(1, std::move(first));
  auto over0 = announcement(*b.cipher(), 15);
  auto over1 = announcement(*b.cipher(), 15);
  const uint32_t later[] = {sequence_of(over0.as_slice()), sequence_of(over1.as_slice())};
  send(0, std::move(over0));
  send(1, std::move(over1));
  // With one hop left, A's own decrement spends it: not passed on.
  auto spent = announcement(*b.cipher(), 1);
  send(0, std::move(spent));
  auto last = announcement(*b.cipher(), 15);
  const uint32_t last_seq = sequence_of(last.as_slice());
  send(0, std::move(last));

  ASSERT_TRUE(ServerNode::eventually([&] { return n.have(4); })) << n.got[kNeighbour1].size();
  for (Ipv4 peer : {kNeighbour1, kNeighbour2}) {
    std::multiset<uint32_t> seqs;
    for (const auto& p : n.got[peer]) {
      ASSERT_GE(p.size(), protocol::kHeaderLen);
      EXPECT_EQ(p[0], 0x9D);
      EXPECT_EQ(p[1], 0xFE);  // as received, less A's hop
      seqs.insert(sequence_of(p));
    }
    EXPECT_EQ(seqs, (std::multiset<uint32_t>{first_seq, later[0], later[1], last_seq}));
  }
}

}  // namespace
}  // namespace qel_core::tunnel_core::server::testing
