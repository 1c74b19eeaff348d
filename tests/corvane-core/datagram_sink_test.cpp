/*
 * Tests that a datagram sink set on the endpoint pool sees received UDP datagrams in batches
 * before tunnels do, and that only the datagrams it marks taken are kept from the tunnel. The
 * fixture starts an EndpointService on IPv4 loopback with a system-chosen UDP port and opens a
 * plain UDP socket as the only peer. Every test sends from that socket, so all datagrams share one
 * source and one tunnel. Setting the sink back to null restores plain delivery. A block sent with
 * UDP segmentation offload must come out as separate datagrams, each with the payload's head and
 * tail room.
 */
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/endpoint/service.h"
#include "endpoint_values.h"
#include "runtime.h"
#include "support/eventually.h"

namespace {

namespace asio = boost::asio;
using base::SocketAddr;
using corvane::endpoint::DatagramSink;
using corvane::endpoint::EndpointService;
using corvane::endpoint::Payload;
using corvane::endpoint::ReceivedDatagram;
using corvane::socket::Config;

using corvane_test::kLo4;
using corvane_test::text;

// Takes the datagrams that start with "take" and records them with the
// thread they were seen on.
class TakingSink final : public DatagramSink {
 public:
  // rfind with position 0 only checks for a match at the start, so it tests for a prefix: "take 1"
  // yields 0 and is taken, while "keep 1" yields npos and is left for the tunnel.
  void on_batch(std::span<ReceivedDatagram> batch) override {
    std::lock_guard lock(mu);
    for (auto& d : batch) {
      const std::string s = text(d.payload);
      if (s.rfind("take", 0) != 0) continue;
      taken.push_back(s);
      sources.push_back(d.key.peer_addr);
      threads.push_back(std::this_thread::get_id());
      // The test expects a datagram marked taken never to reach the tunnel, while unmarked ones
      // keep their place in the order.
      d.payload = Payload(0);
      d.taken = true;
    }
  }
  // mu guards the three vectors because the sink runs on the receive thread while the test reads
  // them; entry i of each vector describes the same taken datagram.
  std::mutex mu;
  std::vector<std::string> taken;
  std::vector<SocketAddr> sources;
  std::vector<std::thread::id> threads;
};

class DatagramSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c;
    c.udp_port = 0;
    c.bind_ipv4 = kLo4;
    c.enable_ipv6 = false;
    c.udp_recv_buffer_size = 4096;
    auto r = rt.run([&]() { return EndpointService::start(c); });
    ASSERT_TRUE(r) << r.error().full();
    svc = std::move(*r);
    // Binding to loopback port 0 gives the peer a fixed source address, so every datagram sent
    // from it maps to the same route key.
    peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    SocketAddr any(kLo4, 0);
    ::bind(peer, any.data(), static_cast<socklen_t>(any.size()));
  }
  void TearDown() override {
    ::close(peer);
    // svc stays null when SetUp's ASSERT failed, so the pool is closed only if it was started.
    if (svc) svc->pool->close();
  }
  void send(const std::string& s) {
    const auto& to = svc->udp_v4_local_addr;
    ::sendto(peer, s.data(), s.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }

  corvane_test::Runtime rt{2};
  std::unique_ptr<EndpointService> svc;
  int peer = -1;
};

TEST_F(DatagramSinkTest, TakenDatagramsStayOnTheReceiveThreadAndTheRestKeepTheirOrder) {
  auto sink = std::make_shared<TakingSink>();
  svc->pool->set_datagram_sink(sink);
  const std::vector<std::string> sent = {"take 1", "keep 1", "take 2",
                                         "keep 2", "keep 3", "take 3"};
  for (const auto& s : sent) send(s);

  // Of the six datagrams, the three "keep" ones must reach the single tunnel in send order, with
  // the taken ones between them simply missing.
  auto tunnel = rt.run([&]() { return svc->tunnel_incoming.receive_for(std::chrono::seconds(5)); });
  ASSERT_TRUE(tunnel) << tunnel.error().full();
  std::vector<std::string> kept;
  for (int i = 0; i < 3; ++i) {
    auto p = rt.run([&]() { return tunnel->recv_for(std::chrono::seconds(5)); });
    ASSERT_TRUE(p) << p.error().full();
    kept.push_back(text(*p));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"keep 1", "keep 2", "keep 3"}));

  // The sink records on another thread, so the test waits until all three entries are there before
  // locking to compare them.
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard lock(sink->mu);
    return sink->taken.size() == 3;
  }));
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(sink->taken, (std::vector<std::string>{"take 1", "take 2", "take 3"}));
  // Each taken datagram must carry the same peer address as the tunnel's route key.
  for (const auto& s : sink->sources) EXPECT_EQ(s, tunnel->route_key().peer_addr);
  // One socket, one receive thread: never the test's, and the same each time.
  for (const auto& t : sink->threads) {
    EXPECT_NE(t, std::this_thread::get_id());
    EXPECT_EQ(t, sink->threads.front());
  }
}

TEST_F(DatagramSinkTest, WithoutASinkEveryDatagramReachesItsTunnel) {
  auto sink = std::make_shared<TakingSink>();
  svc->pool->set_datagram_sink(sink);
  // Replacing the sink with null removes it, so even a datagram starting with "take" reaches its
  // tunnel, and the old sink records nothing.
  svc->pool->set_datagram_sink(nullptr);
  send("take me anyway");
  auto tunnel = rt.run([&]() { return svc->tunnel_incoming.receive_for(std::chrono::seconds(5)); });
  ASSERT_TRUE(tunnel) << tunnel.error().full();
  auto p = rt.run([&]() { return tunnel->recv_for(std::chrono::seconds(5)); });
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_EQ(text(*p), "take me anyway");
  std::lock_guard lock(sink->mu);
  EXPECT_TRUE(sink->taken.empty());
}

// A sender's segmentation offload (UDP_SEGMENT) reaches a socket that takes
// coalesced receives as one block; each datagram comes out on its own.
TEST_F(DatagramSinkTest, CoalescedDatagramsArriveOneByOneInOrder) {
  std::string block;
  // The block holds 1200 'a', 1200 'b', 1200 'c' and 50 'd', 3650 bytes in all; with a 1200-byte
  // segment size it is cut into four datagrams, the last one 50 bytes.
  for (char c : std::string("abcd")) block += std::string(c == 'd' ? 50 : 1200, c);
  const uint16_t segment = 1200;
  // The control buffer has room for exactly one message of level SOL_UDP and type UDP_SEGMENT
  // carrying a uint16_t segment size.
  char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  iovec iov{block.data(), block.size()};
  msghdr msg{};
  const auto& to = svc->udp_v4_local_addr;
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof segment);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  // The test is skipped when sendmsg rejects the UDP_SEGMENT control message.
  if (::sendmsg(peer, &msg, 0) < 0) GTEST_SKIP() << "no UDP segmentation offload here";
  // "after" is sent separately, so five payloads are expected, and it must come after all four
  // segments.
  send("after");

  auto tunnel = rt.run([&]() { return svc->tunnel_incoming.receive_for(std::chrono::seconds(5)); });
  ASSERT_TRUE(tunnel) << tunnel.error().full();
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    auto p = rt.run([&]() { return tunnel->recv_for(std::chrono::seconds(5)); });
    ASSERT_TRUE(p) << p.error().full();
    got.push_back(text(*p));
    EXPECT_EQ(p->head_room(), corvane::codec::kPayloadHeadRoom);
    EXPECT_GE(p->tail_room(), corvane::codec::kPayloadTailRoom);
  }
  EXPECT_EQ(got, (std::vector<std::string>{std::string(1200, 'a'), std::string(1200, 'b'),
                                           std::string(1200, 'c'), std::string(50, 'd'), "after"}));
}

}  // namespace
