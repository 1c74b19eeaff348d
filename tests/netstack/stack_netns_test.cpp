// The stack against the Linux kernel, through a TUN device in a namespace of
// the test's own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "netstack/checksum.h"
#include "netstack/ipv4_header.h"
#include "support/tun_harness.h"
#include "test_packets.h"

namespace netstack {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using support::sin_of;
using support::TunHarness;

// Waits (bounded) until `pred` holds; the stack runs on the harness thread.
template <class F>
bool eventually(F pred) {
  // Polls up to 500 times at 10 ms, about five seconds, then checks once more so a change in the
  // last interval still counts.
  for (int i = 0; i < 500 && !pred(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Echoes every datagram back with source and destination swapped.
asio::awaitable<void> echo(UdpEndpoint ep) {
  std::vector<uint8_t> buf(65536);
  while (true) {
    auto r = co_await ep.recv(buf);
    // A failed receive or send ends the coroutine instead of retrying.
    if (!r) co_return;
    // Replying from r->dst makes the answer come from whatever address the kernel wrote to.
    auto sent = co_await ep.send_from_to({buf.data(), r->length}, r->dst, r->src);
    if (!sent) co_return;
  }
}

TEST(StackKernel, UdpSeesSourceAndDestinationAndRepliesFromThem) {
  QEL_REQUIRE_NETNS();
  auto h = TunHarness::start_or_fail();
  ASSERT_TRUE(h);
  auto ep = h->stack().open_udp();
  ASSERT_TRUE(ep);
  int fd = h->udp_socket();
  ASSERT_GE(fd, 0);
  auto local = sin_of("10.99.0.1", 40001);
  // Binding fixes the kernel-side source so the stack's view of it can be compared.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  auto dns = sin_of("192.168.77.53", 53);
  const char query[] = "query";
  // Five bytes: the terminating zero of query is not sent.
  ASSERT_EQ(sendto(fd, query, 5, 0, reinterpret_cast<sockaddr*>(&dns), sizeof dns), 5);

  std::vector<uint8_t> buf(65536);
  auto r = h->await(ep->recv(buf));
  // The result is nested, so both levels are checked before got is read.
  ASSERT_TRUE(r && *r);
  auto got = **r;
  EXPECT_EQ(got.length, 5u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "query");
  EXPECT_EQ(got.src, udp::endpoint(asio::ip::make_address("10.99.0.1"), 40001));
  EXPECT_EQ(got.dst, udp::endpoint(asio::ip::make_address("192.168.77.53"), 53));

  std::vector<uint8_t> answer = {'a', 'n', 's', 'w', 'e', 'r'};
  auto sent = h->await(ep->send_from_to(answer, got.dst, got.src));
  ASSERT_TRUE(sent && *sent);
  char in[100];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_EQ(n, 6) << "no reply from the stack";
  EXPECT_EQ(std::string(in, 6), "answer");
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  EXPECT_EQ(std::string(ip), "192.168.77.53");
  EXPECT_EQ(ntohs(from.sin_port), 53);

  // Any source the routes lead back through the device works, not only the
  // address the kernel wrote to.
  auto other = udp::endpoint(asio::ip::make_address("10.26.0.9"), 50000);
  // The reply claims a source that was never a destination; the kernel must still accept it.
  sent = h->await(ep->send_from_to(answer, other, got.src));
  ASSERT_TRUE(sent && *sent);
  fl = sizeof from;
  n = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_EQ(n, 6);
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  EXPECT_EQ(std::string(ip), "10.26.0.9");
  EXPECT_EQ(ntohs(from.sin_port), 50000);
  close(fd);
}

TEST(StackKernel, FragmentedDatagramsBothWaysUnderReorderingAndDuplication) {
  QEL_REQUIRE_NETNS();
  TunHarness::Options opts;
  // Both directions duplicate 20% and reorder 30% of packets with fixed seeds, so a failing run
  // repeats.
  opts.to_stack = {.loss = 0, .duplicate = 0.2, .reorder = 0.3, .corrupt = 0, .seed = 11};
  opts.to_kernel = {.loss = 0, .duplicate = 0.2, .reorder = 0.3, .corrupt = 0, .seed = 12};
  auto h = TunHarness::start_or_fail(opts);
  ASSERT_TRUE(h);
  auto ep = h->stack().open_udp();
  ASSERT_TRUE(ep);
  // The echo coroutine runs detached on the harness context and answers every datagram below.
  asio::co_spawn(h->ctx(), echo(*ep), asio::detached);

  int fd = h->udp_socket();
  ASSERT_GE(fd, 0);
  auto peer = sin_of("192.168.77.53", 5353);
  const int kDatagrams = 40;
  for (int i = 0; i < kDatagrams; ++i) {
    auto d = testing::pattern(4000, uint8_t(i));
    // Byte 0 carries the index, so each reply can be matched to its expected pattern.
    d[0] = uint8_t(i);
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
              4000);
  }
  std::map<int, int> seen;
  std::vector<uint8_t> in(65536);
  // seen counts arrivals per index, so a datagram arriving twice does not count toward the total
  // twice.
  while (int(seen.size()) < kDatagrams) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // A short or failed read fails the test with the stack's counters and the kernel's
    // /proc/net/snmp, to show which side lost data.
    if (n != 4000) {
      auto st = h->stack().stats();
      std::string snmp;
      h->ns().exec({"cat", "/proc/net/snmp"}, &snmp);
      FAIL() << "after " << seen.size() << " datagrams: stack reassembled " << st.rx_reassembled
             << ", delivered " << st.rx_delivered << ", sent " << st.tx_packets << ", overlaps "
             << st.frag_overlaps << ", bad " << st.frag_bad << ", pumped to stack "
             << h->to_stack_count() << ", to kernel " << h->to_kernel_count() << "\n"
             << snmp;
    }
    int i = in[0];
    auto want = testing::pattern(4000, uint8_t(i));
    want[0] = uint8_t(i);
    ASSERT_TRUE(std::equal(want.begin(), want.end(), in.begin())) << i;
    EXPECT_EQ(ntohs(from.sin_port), 5353);
    ++seen[i];
  }
  auto st = h->stack().stats();
  // At least one reassembly and one fragmented send per datagram; duplicates may push the counts
  // higher.
  EXPECT_GE(st.rx_reassembled, uint64_t(kDatagrams));
  EXPECT_GE(st.tx_fragmented, uint64_t(kDatagrams));
  EXPECT_GT(st.frag_duplicates, 0u);  // the shim did repeat fragments
  EXPECT_EQ(st.frag_overlaps, 0u);
  // No packet the stack wrote was larger than its configured MTU.
  EXPECT_LE(h->max_output_len(), h->stack().config().mtu);
  close(fd);
}

TEST(StackKernel, CorruptedUdpDatagramIsNotDelivered) {
  QEL_REQUIRE_NETNS();
  TunHarness::Options opts;
  // Every packet toward the stack is corrupted, so its transport check must reject the datagram.
  opts.to_stack.corrupt = 1.0;
  auto h = TunHarness::start_or_fail(opts);
  ASSERT_TRUE(h);
  auto ep = h->stack().open_udp();
  ASSERT_TRUE(ep);
  int fd = h->udp_socket();
  auto peer = sin_of("192.168.77.53", 53);
  const char data[] = "corrupt me";
  ASSERT_EQ(sendto(fd, data, 10, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 10);
  // The stack runs on the harness thread, so the counter is awaited rather than read once.
  EXPECT_TRUE(eventually([&] { return h->stack().stats().rx_bad_transport >= 1; }));
  EXPECT_EQ(h->stack().stats().rx_delivered, 0u);
  close(fd);
}

// Answers echo requests the way the ICMP proxy will: the reply is built
// outside the stack and injected through the ICMP endpoint.
asio::awaitable<void> answer_pings(IcmpEndpoint ep, std::atomic<int>* requests) {
  std::vector<uint8_t> buf(65536);
  while (true) {
    auto m = co_await ep.recv(buf);
    if (!m) co_return;
    // Skips anything shorter than an 8-byte ICMP header or not an echo request, type 8.
    if (m->length < 8 || buf[0] != 8) continue;
    ++*requests;
    std::vector<uint8_t> reply(buf.begin(), buf.begin() + long(m->length));
    // Type 0 makes it a reply; the checksum bytes are zeroed, recomputed over the whole message
    // and stored high byte first.
    reply[0] = 0;
    reply[2] = reply[3] = 0;
    uint16_t c = internet_checksum(reply);
    reply[2] = uint8_t(c >> 8);
    reply[3] = uint8_t(c);
    // The reply goes from the pinged address back to the pinger by swapping the message's
    // endpoints.
    if (!co_await ep.send(reply, m->dst, m->src)) co_return;
  }
}

TEST(StackKernel, PingReachesTheIcmpEndpointAndOnlyInjectedRepliesAnswer) {
  QEL_REQUIRE_NETNS();
  auto h = TunHarness::start_or_fail();
  ASSERT_TRUE(h);
  auto ep = h->stack().open_icmp();
  ASSERT_TRUE(ep);
  // Nobody answers: the stack does not reply by itself.
  EXPECT_NE(h->ns().exec({"ping", "-c1", "-W1", "192.168.77.9"}), 0);
  // Ping gave up after its wait, which the stack's thread may have outlasted.
  EXPECT_TRUE(eventually([&] { return h->stack().stats().rx_delivered >= 1; }));
  // No packet was sent, so the stack did not answer the ping by itself.
  EXPECT_EQ(h->stack().stats().tx_packets, 0u);
  // Drain what is queued, then answer.
  std::vector<uint8_t> buf(2048);
  auto drained = h->await(ep->recv(buf));
  ASSERT_TRUE(drained && *drained);
  EXPECT_EQ((*drained)->dst, *base::Ipv4::parse("192.168.77.9"));
  EXPECT_EQ((*drained)->src, *base::Ipv4::parse("10.99.0.1"));
  std::atomic<int> requests{0};
  // Spawned only after the drain, so requests counts just the three pings of the next run.
  asio::co_spawn(h->ctx(), answer_pings(*ep, &requests), asio::detached);
  std::string out;
  EXPECT_EQ(h->ns().exec({"ping", "-c3", "-W1", "192.168.77.9"}, &out), 0) << out;
  // Ping ends well with one answer of three: a late request is counted later.
  EXPECT_TRUE(eventually([&] { return requests.load() >= 3; })) << requests.load();
}

}  // namespace
}  // namespace netstack
