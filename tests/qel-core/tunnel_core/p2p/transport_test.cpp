/*
 * Drives the peer transport over loopback: the fixture starts a loopback endpoint service and
 * builds a shared PeerTasks from it, with an inbound handler, a sender, a relay, a route table,
 * path counters, an identity table and a broadcast dedup. The tests play the other nodes through
 * RawPeer (UDP) and TcpPeer (length-prefixed TCP), which send overlay frames built by overlay().
 * Each test then checks either the frames that come back or the state left in the route table,
 * counters, identities, NAT context or STUN table. Most tests call start_acceptor() first, and
 * many call connect() to introduce a peer before sending traffic. TearDown stops and awaits the
 * task group before it closes the socket pool.
 */
#include "qel_core/tunnel_core/p2p/transport/task.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "corvane-core/runtime.h"
#include "corvane/endpoint/service.h"
#include "corvane/socket/config.h"
#include "corvane/stun/stun.h"
#include "qel-core/tunnel_core/p2p/loopback_endpoint.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core/task_group.h"
#include "qel_core/tunnel_core/server/broadcast_dedup.h"
#include "qel_core/tunnel_core/server/inbound.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/tcp_black_hole.h"

namespace qel_core::tunnel_core::p2p::transport {
namespace {

using namespace std::chrono_literals;

// kOwn is this node's overlay address, set with a /24 in SetUp; kA and kB are the peers the tests
// play.
const base::Ipv4 kOwn(10, 0, 0, 1);
const base::Ipv4 kA(10, 0, 0, 2);
const base::Ipv4 kB(10, 0, 0, 3);

// A node of the test: a plain UDP socket on loopback that speaks the overlay
// by hand.
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The 5 s receive timeout makes recv() return -1 instead of blocking forever when the service
    // stays silent.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = base::SocketAddr(boost::asio::ip::make_address_v4(ntohl(a.sin_addr.s_addr)),
                             ntohs(a.sin_port));
  }
  ~RawPeer() { ::close(fd_); }
  const base::SocketAddr& addr() const { return addr_; }

  void send(std::span<const uint8_t> bytes, const base::SocketAddr& to) {
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    d.sin_port = htons(to.port());
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
  }
  // The next datagram; empty after 5 s of silence.
  std::vector<uint8_t> recv() {
    std::vector<uint8_t> buf(2048);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // A timeout or error (n < 0) gives an empty vector, and so does a zero-length datagram, so
    // callers treat empty as "nothing usable arrived".
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
  // The next datagram of type `type`, skipping others.
  std::vector<uint8_t> recv_type(MsgType type) {
    // The loop reads at most 50 datagrams. The top bit of byte 0 is masked off so only the 7-bit
    // message type is compared; for example, a Ping arrives as 0x85 in the checks below.
    for (int i = 0; i < 50; ++i) {
      auto b = recv();
      if (b.empty()) return b;
      if ((b[0] & 0x7F) == uint8_t(type)) return b;
    }
    return {};
  }

 private:
  int fd_ = -1;
  base::SocketAddr addr_;
};

// Byte 1 packs the initial TTL into the high nibble and the remaining TTL into the low nibble, so
// (5, 5) gives 0x55 and (1, 1) gives 0x11. The tests read the source at offset 8, the destination
// at 12 and the payload from 16.
std::vector<uint8_t> overlay(MsgType type, uint8_t initial, uint8_t remaining, base::Ipv4 src,
                             base::Ipv4 dst, std::span<const uint8_t> payload, uint32_t seq = 0) {
  NetPacket p = NetPacket::with_payload_len(payload.size(), 0);
  p.set_msg_type(type);
  p.data_mut()[1] = uint8_t(initial << 4 | remaining);
  p.set_source(src);
  p.set_destination(dst);
  p.set_sequence(seq);
  std::copy(payload.begin(), payload.end(), p.payload_mut().begin());
  return {p.data().begin(), p.data().end()};
}

// Relays over peer routes only (the forwarding layer adds servers).
class PeerOnlyRelay : public PacketRelay {
 public:
  PeerOnlyRelay(std::shared_ptr<RouteTable> routes, std::shared_ptr<TunnelTable> tunnels)
      : routes_(std::move(routes)), tunnels_(std::move(tunnels)) {}
  // Looks up a relay route toward the packet's destination, passing the arrival key along. It
  // returns false when there is none, and the relay test expects that case to be answered with
  // DestinationUnreachable. A failed send is passed up as an error.
  boost::asio::awaitable<base::Result<bool>> route_packet(NetPacket packet, VirtualNetInfo,
                                                          RouteKey arrival) override {
    auto route = routes_->relay_route(packet.destination(), &arrival);
    if (!route) co_return false;
    auto sending = p2p_send(*tunnels_, route->key, std::move(packet).into_buffer());
    auto sent = co_await std::move(sending);
    if (!sent) co_return base::fail(std::move(sent.error()));
    co_return true;
  }

 private:
  std::shared_ptr<RouteTable> routes_;
  std::shared_ptr<TunnelTable> tunnels_;
};

// Counts delivered Broadcast and Turn frames. The counters are atomic because handle() runs on the
// runtime while the test thread polls them.
class CountingDelivery : public server::InboundDelivery {
 public:
  boost::asio::awaitable<base::Result<void>> handle(NetPacket, MsgType type, base::Ipv4,
                                                    VirtualNetInfo) override {
    if (type == MsgType::Broadcast) ++broadcasts;
    if (type == MsgType::Turn) ++turns;
    co_return base::Result<void>();
  }
  std::atomic<int> broadcasts{0};
  std::atomic<int> turns{0};
};

class P2pTransport : public ::testing::Test {
 protected:
  // Outlives the runtime: tunnels closing at the end still log.
  test_support::LogCapture logs;
  corvane_test::Runtime rt{2};
  std::shared_ptr<PeerTasks> tasks = std::make_shared<PeerTasks>();
  std::shared_ptr<corvane::endpoint::EndpointService> service;
  std::shared_ptr<CountingDelivery> delivery = std::make_shared<CountingDelivery>();
  InboundContext ctx;

  void SetUp() override {
    // Port 0 asks for a TCP listener on any free port; the TCP test relies on tcp_v4_local_addr
    // being set.
    auto config = test::loopback_config();
    config.tcp_port = 0;
    auto started = test::start_loopback_endpoint(rt, config);
    ASSERT_TRUE(started) << started.error().full();
    service = std::move(*started);

    ctx.routes = std::make_shared<RouteTable>();
    ctx.counters = std::make_shared<PathCounters>();
    ctx.identities = std::make_shared<PeerIdentityTable>();
    // The sender below is given this same sealer, so both share one SequenceCounter that starts
    // from 100; the closed-key test reads it through ctx.
    ctx.sealer = PacketSealer{nullptr, std::make_shared<crypto::SequenceCounter>(100)};
    ctx.identity = std::make_shared<core::SharedLocalIdentity>(
        core::LocalIdentity{"node", "2.0.11", "code", {}});
    ctx.dedup = std::make_shared<server::BroadcastDedup>();
    ctx.delivery = delivery;
    // The handler is built from ctx once every field is filled in; the STUN test rebuilds it after
    // adding a NAT context.
    tasks->inbound = std::make_shared<P2pInboundHandler>(ctx);
    tasks->sender =
        P2pSender{service->pool, std::make_shared<corvane::socket::Config>(service->config),
                  std::make_shared<TunnelTable>(), ctx.sealer};
    tasks->net = core::new_shared_virtual_net_slot();
    tasks->net->set(VirtualNetInfo::make(kOwn, 24));
    tasks->group = core::TaskGroup::create(rt.executor());
    // The relay shares the route table and the sender's tunnel table, so relayed frames leave
    // through the same tunnels the handshakes created.
    tasks->relay = std::make_shared<PeerOnlyRelay>(ctx.routes, tasks->sender.tunnels);
    // A 60 s idle limit keeps tunnels open for the length of a test; the idle test lowers it to
    // 200 ms.
    tasks->timings.idle = 60s;
  }

  void TearDown() override {
    // The group and the service are null if SetUp stopped at its assertion. The group is stopped
    // and awaited before the pool closes, so no task is still using it.
    if (tasks->group) {
      tasks->group->shutdown();
      rt.run([&]() { return tasks->group->wait_stopped(); });
    }
    if (service) service->pool->close();
  }

  void start_acceptor() {
    // The service's incoming-tunnel source is moved into the acceptor, so a test can start the
    // acceptor only once.
    tasks->group->spawn(tunnel_acceptor_task(tasks, std::move(service->tunnel_incoming)));
  }

  // Polls every 10 ms for up to about 10 s, then makes one last check, so a slow runtime still
  // passes.
  static bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  // The peer introduces itself with a handshake and gets the answer.
  void connect(RawPeer& peer, base::Ipv4 ip) {
    // The handshake carries request id 5 and goes to destination 0.0.0.0. The route and the
    // identity are recorded asynchronously, so they are polled for after the answer arrives.
    core::LocalIdentity id{"peer", "2.0.11", "code", {}};
    auto hs = encode_handshake(id, ip, 5);
    peer.send(overlay(MsgType::DirectConnectReq, 1, 1, ip, base::Ipv4(), hs),
              service->udp_v4_local_addr);
    auto answer = peer.recv_type(MsgType::DirectConnectRes);
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(eventually([&] {
      return ctx.routes->best_direct_route(ip).has_value() && ctx.identities->get(ip).has_value();
    }));
  }

  RouteKey key_of(const RawPeer& peer) const {
    // The key is (protocol, the service's local UDP address, the peer's address), the form the
    // route table and counters use for a tunnel to this peer.
    return RouteKey{ConnectProtocol::UDP, service->udp_v4_local_addr, peer.addr()};
  }
};

// Three probe rounds send three Pings and only the first is answered, so 2 of 3 are lost; on a
// scale of 10000 that gives 6667.
TEST_F(P2pTransport, ThreeProbesOnePongGiveLoss6667) {
  start_acceptor();
  RawPeer a;
  connect(a, kA);
  for (int i = 0; i < 3; ++i) rt.run([&]() { return probe_round(*tasks, 0ms); });
  std::vector<std::vector<uint8_t>> pings;
  for (int i = 0; i < 3; ++i) pings.push_back(a.recv_type(MsgType::Ping));
  for (const auto& p : pings) {
    // 24 bytes is the 16-byte header plus an 8-byte payload; 0x11 is a TTL of 1 initial and 1
    // remaining.
    ASSERT_EQ(p.size(), 24u);
    EXPECT_EQ(p[0], 0x85);
    EXPECT_EQ(p[1], 0x11);
    EXPECT_EQ(base::Ipv4::from_bytes(p.data() + 8), kOwn);
    EXPECT_EQ(base::Ipv4::from_bytes(p.data() + 12), kA);
  }
  // The Pong echoes the first Ping's payload, taken from offset 16.
  auto pong = overlay(MsgType::Pong, 1, 1, kA, kOwn, std::span(pings[0]).subspan(16));
  a.send(pong, service->udp_v4_local_addr);
  EXPECT_TRUE(eventually([&] {
    auto list = ctx.routes->routes_of(kA);
    return list && list->at(0).loss == 6667;
  }));
  // All three probes are counted as sent on A's path, even though only one was answered.
  EXPECT_EQ(ctx.counters->entry(kA, key_of(a))->sent, 3u);
}

TEST_F(P2pTransport, RelaysWithTtlDecrementAndAnswersSpentTtl) {
  start_acceptor();
  RawPeer a, b;
  connect(a, kA);
  connect(b, kB);
  const std::vector<uint8_t> data = {9, 8, 7};
  // Initial and remaining TTL are both 5; the relayed copy shows 0x54, so remaining dropped to 4
  // and initial stayed. Its 19 bytes are the 16-byte header plus the 3 data bytes.
  a.send(overlay(MsgType::Turn, 5, 5, kA, kB, data, 77), service->udp_v4_local_addr);
  auto relayed = b.recv_type(MsgType::Turn);
  ASSERT_EQ(relayed.size(), 19u);
  EXPECT_EQ(relayed[1], 0x54);
  EXPECT_EQ(std::vector<uint8_t>(relayed.begin() + 16, relayed.end()), data);

  // TTL spent here: the sender hears that the destination is unreachable.
  a.send(overlay(MsgType::Turn, 5, 1, kA, kB, data), service->udp_v4_local_addr);
  auto du = a.recv_type(MsgType::DestinationUnreachable);
  // The 20-byte answer is the header plus the 4-byte unreachable address at offset 16; it comes
  // from kOwn and is addressed to kA.
  ASSERT_EQ(du.size(), 20u);
  EXPECT_EQ(du[0], 0x9E);
  EXPECT_EQ(du[1], 0x11);
  EXPECT_EQ(base::Ipv4::from_bytes(du.data() + 8), kOwn);
  EXPECT_EQ(base::Ipv4::from_bytes(du.data() + 12), kA);
  EXPECT_EQ(base::Ipv4::from_bytes(du.data() + 16), kB);

  // No route to the destination: answered as unreachable too.
  a.send(overlay(MsgType::Turn, 5, 5, kA, base::Ipv4(10, 0, 0, 50), data),
         service->udp_v4_local_addr);
  du = a.recv_type(MsgType::DestinationUnreachable);
  ASSERT_EQ(du.size(), 20u);
  EXPECT_EQ(base::Ipv4::from_bytes(du.data() + 16), base::Ipv4(10, 0, 0, 50));

  // B reports that it cannot reach A's neighbour 10.0.0.60: suppressed.
  const uint8_t target[4] = {10, 0, 0, 60};
  b.send(overlay(MsgType::DestinationUnreachable, 1, 1, kB, kOwn, target),
         service->udp_v4_local_addr);
  EXPECT_TRUE(eventually([&] { return ctx.routes->is_suppressed(base::Ipv4(10, 0, 0, 60), kB); }));

  // Bad input leaves the tunnel working: short frames, unknown types, 9-byte Pings.
  const uint8_t short_frame[5] = {0x81, 0x11, 0, 0, 0};
  // Five bytes is shorter than the 16-byte header. Type 100 has no meaning here, and a 9-byte Ping
  // payload is not the 8 bytes a real Ping carries. The Turn with seq 78 that follows must still
  // reach B, which shows the tunnel survived all three.
  a.send(short_frame, service->udp_v4_local_addr);
  auto bad_type = overlay(MsgType::Turn, 1, 1, kA, kOwn, data);
  bad_type[0] = 0x80 | 100;
  a.send(bad_type, service->udp_v4_local_addr);
  const std::vector<uint8_t> nine(9, 1);
  a.send(overlay(MsgType::Ping, 1, 1, kA, kOwn, nine), service->udp_v4_local_addr);
  a.send(overlay(MsgType::Turn, 5, 5, kA, kB, data, 78), service->udp_v4_local_addr);
  relayed = b.recv_type(MsgType::Turn);
  ASSERT_EQ(relayed.size(), 19u);
}

// A node over TCP: frames of a 4-byte big-endian length and the packet.
class TcpPeer {
 public:
  // The connect happens in the constructor; connected() reports whether it succeeded, and the fd
  // is closed on destruction either way.
  explicit TcpPeer(const base::SocketAddr& to) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    d.sin_port = htons(to.port());
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0;
  }
  ~TcpPeer() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send_frame(std::span<const uint8_t> packet) {
    // The length prefix is big-endian: a 5-byte packet is framed as 00 00 00 05 followed by the
    // packet. MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising
    // SIGPIPE.
    std::vector<uint8_t> f = {uint8_t(packet.size() >> 24), uint8_t(packet.size() >> 16),
                              uint8_t(packet.size() >> 8), uint8_t(packet.size())};
    f.insert(f.end(), packet.begin(), packet.end());
    ASSERT_EQ(::send(fd_, f.data(), f.size(), MSG_NOSIGNAL), ssize_t(f.size()));
  }
  // The next frame; empty after 5 s of silence or at the end of the stream.
  std::vector<uint8_t> recv_frame() {
    uint8_t h[4];
    if (!read_exact(h, 4)) return {};
    // The frame length is rebuilt from the 4 header bytes in big-endian order.
    std::vector<uint8_t> p(size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3]);
    if (!read_exact(p.data(), p.size())) return {};
    return p;
  }

 private:
  // TCP may return fewer bytes than asked for, so reads repeat until n bytes arrive. r == 0 (end
  // of stream) or r < 0 (timeout or error) gives false.
  bool read_exact(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(P2pTransport, ShortFrameOverTcpIsReportedAndTheTunnelStaysOpen) {
  start_acceptor();
  ASSERT_TRUE(service->tcp_v4_local_addr);
  TcpPeer peer(*service->tcp_v4_local_addr);
  ASSERT_TRUE(peer.connected());
  const uint8_t short_frame[5] = {0x81, 0x11, 0, 0, 0};
  // The short frame must be logged as an error rather than close the connection; the rest of the
  // test proves the connection stays open.
  peer.send_frame(short_frame);
  ASSERT_TRUE(eventually([&] {
    return !logs.matching("Error while handling P2pInboundHandler: packet shorter than its header")
                .empty();
  }));
  // The same connection still carries a handshake and its answer.
  core::LocalIdentity id{"peer", "2.0.11", "code", {}};
  peer.send_frame(
      overlay(MsgType::DirectConnectReq, 1, 1, kA, base::Ipv4(), encode_handshake(id, kA, 5)));
  std::vector<uint8_t> answer;
  // Up to 10 frames are read, skipping any that are not DirectConnectRes.
  for (int i = 0;
       i < 10 && (answer.empty() || (answer[0] & 0x7F) != uint8_t(MsgType::DirectConnectRes)); ++i)
    answer = peer.recv_frame();
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0] & 0x7F, uint8_t(MsgType::DirectConnectRes));
  EXPECT_TRUE(eventually([&] { return ctx.identities->get(kA).has_value(); }));
}

// A binding answer (XOR-MAPPED-ADDRESS) to the request `request`.
std::vector<uint8_t> binding_answer(std::span<const uint8_t> request,
                                    const boost::asio::ip::address& ip, uint16_t port) {
  // Builds a STUN Binding success response (type 0x0101) holding one XOR-MAPPED-ADDRESS attribute
  // (0x0020). The response copies the request's magic cookie and 12-byte transaction id, from
  // bytes 4 to 19, so it matches that request.
  std::vector<uint8_t> attr;
  const uint8_t magic[4] = {0x21, 0x12, 0xA4, 0x42};
  std::vector<uint8_t> raw;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    raw.assign(b.begin(), b.end());
  } else {
    auto b = ip.to_v6().to_bytes();
    raw.assign(b.begin(), b.end());
  }
  // The address is XORed with the magic cookie and then the transaction id.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] ^= i < 4 ? magic[i] : request[8 + (i - 4)];
  // The port is XORed with the cookie's top 16 bits. For example, 40000 (0x9C40) becomes 0xBD52.
  const uint16_t xport = port ^ 0x2112;
  // Attribute header: type 0x0020 and a length of 8 for IPv4 or 20 for IPv6, then a zero byte, the
  // family (1 for IPv4, 2 for IPv6), the XORed port and the XORed address.
  attr = {0x00,
          0x20,
          0,
          uint8_t(4 + raw.size()),
          0,
          uint8_t(ip.is_v4() ? 1 : 2),
          uint8_t(xport >> 8),
          uint8_t(xport)};
  attr.insert(attr.end(), raw.begin(), raw.end());
  std::vector<uint8_t> m = {0x01, 0x01, uint8_t(attr.size() >> 8), uint8_t(attr.size())};
  m.insert(m.end(), request.begin() + 4, request.begin() + 20);
  m.insert(m.end(), attr.begin(), attr.end());
  return m;
}

TEST_F(P2pTransport, StunAnswerOfTheAskedServerSetsThePublicUdpAddress) {
  // The NAT context must exist before the handler is rebuilt, so the rebuilt handler can record
  // the public address.
  ctx.nat = std::make_shared<core::NatContext>();
  ctx.nat->set_nat_info(protocol::NatInfo{});
  tasks->inbound = std::make_shared<P2pInboundHandler>(ctx);
  tasks->stun = std::make_shared<corvane::stun::OutstandingRequests>();
  start_acceptor();
  RawPeer server, stranger;
  const auto global = boost::asio::ip::make_address("1.2.3.4");
  auto ask = [&] {
    auto req = corvane::stun::build_binding_request();
    // The request is registered with the address of the server it was sent to; an answer must
    // match both.
    tasks->stun->add(req, server.addr());
    return std::vector<uint8_t>(req.begin(), req.end());
  };
  auto ports = [&] { return ctx.nat->snapshot()->public_udp_ports; };
  connect(server, kA);
  connect(stranger, kB);
  // Each tunnel takes its frames in order: a Turn after a frame shows that
  // the frame was handled.
  const std::vector<uint8_t> data = {1};
  // count is the total number of Turns delivered so far, so each call waits for the turn counter
  // to reach it.
  auto then_turn = [&](RawPeer& from, base::Ipv4 ip, int count) {
    from.send(overlay(MsgType::Turn, 2, 2, ip, kOwn, data), service->udp_v4_local_addr);
    return eventually([&] { return delivery->turns.load() == count; });
  };

  // Not from the server asked, or not an answer to the request: not taken.
  auto req = ask();
  stranger.send(binding_answer(req, global, 40000), service->udp_v4_local_addr);
  ASSERT_TRUE(then_turn(stranger, kB, 1));
  auto other = binding_answer(req, global, 40001);
  // Byte 10 lies in the transaction id, so flipping it makes the answer match no outstanding
  // request.
  other[10] ^= 1;
  server.send(other, service->udp_v4_local_addr);
  ASSERT_TRUE(then_turn(server, kA, 2));
  EXPECT_TRUE(ports().empty());
  // Neither answer was taken, so the request is still outstanding.
  EXPECT_EQ(tasks->stun->size(), 1u);

  // The server's answer: taken, the request used up.
  server.send(binding_answer(req, global, 40002), service->udp_v4_local_addr);
  ASSERT_TRUE(eventually([&] { return ports() == std::vector<uint16_t>{40002}; }));
  EXPECT_EQ(ctx.nat->snapshot()->public_ips, std::vector<base::Ipv4>{base::Ipv4(1, 2, 3, 4)});
  EXPECT_EQ(tasks->stun->size(), 0u);

  // An IPv4-mapped IPv6 address counts as the IPv4 address; another IPv6
  // address is taken and ignored.
  req = ask();
  server.send(binding_answer(req, boost::asio::ip::make_address("::ffff:1.2.3.5"), 40003),
              service->udp_v4_local_addr);
  ASSERT_TRUE(eventually([&] { return ports() == std::vector<uint16_t>{40003}; }));
  req = ask();
  server.send(binding_answer(req, boost::asio::ip::make_address("2001:4860::1"), 40004),
              service->udp_v4_local_addr);
  // The plain IPv6 answer still uses up its request, but leaves the ports and the IPs unchanged.
  ASSERT_TRUE(eventually([&] { return tasks->stun->size() == 0u; }));
  EXPECT_EQ(ports(), std::vector<uint16_t>{40003});
  EXPECT_EQ(ctx.nat->snapshot()->public_ips.size(), 2u);
}

TEST_F(P2pTransport, BroadcastDeliveredOnce) {
  start_acceptor();
  RawPeer a;
  connect(a, kA);
  const std::vector<uint8_t> data = {1, 2, 3};
  // Both copies carry the same sequence 9 and the same source, so the dedup lets only one through.
  // The Turn after them shows both copies were handled.
  for (int i = 0; i < 2; ++i)
    a.send(overlay(MsgType::Broadcast, 2, 2, kA, base::Ipv4(0xFFFFFFFF), data, 9),
           service->udp_v4_local_addr);
  a.send(overlay(MsgType::Turn, 2, 2, kA, kOwn, data), service->udp_v4_local_addr);
  ASSERT_TRUE(eventually([&] { return delivery->turns.load() == 1; }));
  EXPECT_EQ(delivery->broadcasts.load(), 1);
}

TEST_F(P2pTransport, IdleTunnelTakesItsRoutesAlong) {
  // With a 200 ms idle limit, the tunnel closes soon after the handshake. The route, tunnel,
  // identity and route-key entries must all go with it.
  tasks->timings.idle = 200ms;
  start_acceptor();
  RawPeer a;
  connect(a, kA);
  ASSERT_TRUE(eventually([&] { return !ctx.routes->contains_peer(kA); }));
  EXPECT_TRUE(eventually([&] { return tasks->sender.tunnels->size() == 0; }));
  EXPECT_TRUE(eventually([&] { return !ctx.identities->get(kA).has_value(); }));
  EXPECT_FALSE(ctx.routes->peer_of_route_key(key_of(a)));
}

TEST_F(P2pTransport, UnconfirmedRoutesExpireWithTheirPeerState) {
  // The expiry task runs every 50 ms and drops routes older than 100 ms.
  tasks->timings.expiry_interval = 50ms;
  tasks->timings.route_max_age = 100ms;
  start_acceptor();
  RawPeer a;
  connect(a, kA);
  // A counter entry is created by hand, so the counters going empty shows the expiry task cleared
  // the peer's path state too.
  ctx.counters->entry(kA, key_of(a))->add_sent();
  ASSERT_TRUE(ctx.identities->get(kA));
  tasks->group->spawn(route_expiry_task(tasks));
  ASSERT_TRUE(eventually([&] { return !ctx.routes->contains_peer(kA); }));
  EXPECT_TRUE(eventually([&] { return !ctx.identities->get(kA).has_value(); }));
  EXPECT_TRUE(eventually([&] { return ctx.counters->size() == 0; }));
  // The tunnel itself stays until it goes idle or closes.
  EXPECT_EQ(tasks->sender.tunnels->size(), 1u);
}

// No acceptor is started and no handshake is made, so no tunnel exists for this key and the send
// must fail.
TEST_F(P2pTransport, SendOnAClosedKeyFailsAndUsesACounterValue) {
  RawPeer a;
  auto r = rt.run([&]() {
    return p2p_seal_and_send(tasks->sender, build_route_probe(kOwn, kA, 1, 1, 0), key_of(a));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tunnel not found for udp://" + base::to_string(a.addr()));
  // The failed send took one counter value.
  crypto::SequenceCounter fresh(100);
  // A fresh counter from 100 gives the first stamp; the shared counter being exactly one ahead
  // shows the failed send took one value.
  EXPECT_EQ(ctx.sealer.counter->next_stamp(), uint32_t(fresh.next_stamp() + 1));
}

TEST_F(P2pTransport, DirectProbesIntroduceThisNode) {
  start_acceptor();
  const core::LocalIdentity local{"node", "2.0.11", "code", {}};
  RawPeer a;
  // Each probe sends a DirectConnectReq to A's address with no tunnel set up beforehand.
  for (int i = 0; i < 2; ++i)
    rt.run([&]() {
      return direct_peer_probe(tasks->sender, a.addr(), ConnectProtocol::UDP, local, kOwn);
    });
  std::vector<uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto req = a.recv_type(MsgType::DirectConnectReq);
    ASSERT_GT(req.size(), 16u);
    EXPECT_EQ(req[0], 0x94);
    EXPECT_EQ(req[1], 0x11);
    EXPECT_EQ(base::Ipv4::from_bytes(req.data() + 8), kOwn);
    EXPECT_EQ(base::Ipv4::from_bytes(req.data() + 12), base::Ipv4());
    auto v =
        validate_handshake(std::span(req).subspan(16), kOwn, base::Ipv4Net(kA, 24), "code", false);
    ASSERT_TRUE(v) << v.error().text();
    ids.push_back((*v)->request_id);
  }
  // The two probes must carry different request ids, so an answer can be matched to its probe.
  EXPECT_NE(ids[0], ids[1]);
  // The peer's answer records the route and its identity here.
  core::LocalIdentity peer_id{"peer-a", "2.0.11", "code", {}};
  // The answer echoes the first probe's request id.
  a.send(overlay(MsgType::DirectConnectRes, 1, 1, kA, kOwn, encode_handshake(peer_id, kA, ids[0])),
         service->udp_v4_local_addr);
  ASSERT_TRUE(eventually([&] { return ctx.identities->get(kA).has_value(); }));
  EXPECT_TRUE(ctx.routes->best_direct_route(kA));
  EXPECT_EQ(ctx.identities->get(kA)->identity.name, "peer-a");

  // TCP: the probe is the first frame of a new connection, which becomes a tunnel.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const base::SocketAddr tcp_peer(listener.local_endpoint().address(),
                                  listener.local_endpoint().port());
  const size_t before = tasks->sender.tunnels->size();
  rt.run([&]() {
    return direct_peer_probe(tasks->sender, tcp_peer, ConnectProtocol::TCP, local, kOwn);
  });
  boost::asio::ip::tcp::socket conn = listener.accept();
  uint8_t len_bytes[4];
  boost::asio::read(conn, boost::asio::buffer(len_bytes));
  // The length prefix is read big-endian, as in TcpPeer::recv_frame.
  const size_t len = size_t(len_bytes[0]) << 24 | size_t(len_bytes[1]) << 16 |
                     size_t(len_bytes[2]) << 8 | len_bytes[3];
  std::vector<uint8_t> frame(len);
  boost::asio::read(conn, boost::asio::buffer(frame));
  ASSERT_GT(frame.size(), 16u);
  EXPECT_EQ(frame[0], 0x94);
  EXPECT_TRUE(eventually([&] { return tasks->sender.tunnels->size() == before + 1; }));

  // A refused connection leaves nothing behind.
  listener.close();
  // With the listener closed, the connect is refused; the tunnel count stays where it was.
  rt.run([&]() {
    return direct_peer_probe(tasks->sender, tcp_peer, ConnectProtocol::TCP, local, kOwn);
  });
  EXPECT_EQ(tasks->sender.tunnels->size(), before + 1);
}

TEST(P2pDynamicPeers, TargetsPerTransportAndSources) {
  const std::vector<base::SocketAddr> addrs = {
      base::SocketAddr(boost::asio::ip::make_address("10.0.0.2"), 900)};
  auto bare = targets_of(*context::PeerAddress::from_str("10.0.0.2:900"), addrs);
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].protocol, ConnectProtocol::TCP);
  EXPECT_EQ(bare[1].protocol, ConnectProtocol::UDP);
  auto tcp_only = targets_of(*context::PeerAddress::from_str("tcp://10.0.0.2:900"), addrs);
  ASSERT_EQ(tcp_only.size(), 1u);
  EXPECT_EQ(tcp_only[0].protocol, ConnectProtocol::TCP);

  corvane_test::Runtime rt{1};
  auto r = rt.run([&]() {
    // With no dynamic source installed (nullptr), resolving a dynamic address fails with the text
    // below.
    return resolve_dynamic_source(nullptr, context::PeerAddress::dynamic("example.net"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no dynamic peer source is installed");
  auto literal = rt.run(
      [&]() { return resolve_probe_targets(*context::PeerAddress::from_str("udp://[::1]:7000")); });
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, (std::vector{base::SocketAddr(boost::asio::ip::make_address("::1"), 7000)}));
}

TEST_F(P2pTransport, ConfiguredPeerAddressIsProbedUntilConnected) {
  start_acceptor();
  RawPeer a;
  core::RuntimeSettings rs;
  rs.peer_address = std::make_shared<const std::vector<context::PeerAddress>>(
      std::vector{*context::PeerAddress::from_str("udp://" + base::to_string(a.addr()))});
  auto settings = std::make_shared<core::RuntimeSettingsHandle>(rs);
  DynamicPeerTimings timings;
  // A 50 ms pass interval makes the task probe the configured address quickly; the first probe is
  // answered here.
  timings.pass_interval = 50ms;
  tasks->group->spawn(dynamic_peer_task(tasks, ctx.identity, settings, nullptr, timings));
  auto req = a.recv_type(MsgType::DirectConnectReq);
  ASSERT_GT(req.size(), 16u);
  auto v =
      validate_handshake(std::span(req).subspan(16), kOwn, base::Ipv4Net(kA, 24), "code", false);
  ASSERT_TRUE(v) << v.error().text();
  core::LocalIdentity peer_id{"peer-a", "2.0.11", "code", {}};
  // The answer echoes the probe's own request id, so the task records a direct UDP route to a's
  // address.
  a.send(overlay(MsgType::DirectConnectRes, 1, 1, kA, kOwn,
                 encode_handshake(peer_id, kA, (*v)->request_id)),
         service->udp_v4_local_addr);
  EXPECT_TRUE(
      eventually([&] { return ctx.routes->has_direct_route_via(ConnectProtocol::UDP, a.addr()); }));
}

// Connections of this network namespace still waiting for an answer to
// their SYN (state SYN-SENT) toward `port` of 127.0.0.1.
size_t syn_sent_to(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  size_t n = 0;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == want && state == "02") ++n;
  }
  return n;
}

// The instance stops while a probe waits on a TCP connect that is never
// answered: the stop ends the probe at once, its connection with it.
TEST_F(P2pTransport, StopEndsADirectProbeWaitingOnItsConnect) {
  test_support::TcpBlackHole hole;
  ASSERT_TRUE(hole.ok());
  core::RuntimeSettings rs;
  rs.peer_address = std::make_shared<const std::vector<context::PeerAddress>>(
      std::vector{*context::PeerAddress::from_str("tcp://" + base::to_string(hole.addr()))});
  auto settings = std::make_shared<core::RuntimeSettingsHandle>(rs);
  tasks->group->spawn(dynamic_peer_task(tasks, ctx.identity, settings, nullptr, {}));
  // The pass task and its probe, whose connect is under way.
  ASSERT_TRUE(eventually(
      [&] { return tasks->group->task_count() == 2 && syn_sent_to(hole.addr().port()) == 1; }));
  // Stopping the group must end both tasks, and wait_stopped() returns only after they have ended.
  tasks->group->shutdown();
  rt.run([&]() { return tasks->group->wait_stopped(); });
  EXPECT_EQ(tasks->group->task_count(), 0u);
  // The aborted probe's frame, and its socket with it, goes on the executor
  // right after the stop (later under the sanitizers). Left to itself the
  // connect would wait out its 10 s limit, so half of that tells the two apart.
  EXPECT_TRUE(support::eventually([&] { return syn_sent_to(hole.addr().port()) == 0; },
                                  std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qel_core::tunnel_core::p2p::transport
