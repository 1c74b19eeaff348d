/*
 * Exercises a Stack's IPv4 packet path: raw packets go in through `input()`, datagrams come out of
 * UDP, ICMP and raw endpoints, and packets leave through `output()`. The tests check routing,
 * fragmentation and reassembly, drop counters, error texts, queue limits, cancellation and
 * closing. The StackTest fixture runs one stack on a single io_context with a ManualClock, so
 * reassembly timeouts fire only when a test advances the clock. Its `output()` helper pulls one
 * packet only when `tx_packets` shows one beyond those already taken. Later sections add a
 * four-thread context and a helper that cancels operations through a cancellation slot.
 */
#include "netstack/stack.h"

#include <cerrno>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "base/transmission_buffer.h"
#include "netstack/errors.h"
#include "netstack/ipv4_header.h"
#include "support/addr_literals.h"
#include "support/eventually.h"
#include "test_packets.h"

namespace netstack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::udp;
using testing::run;
using testing::settle;

// UDP endpoint from address text, in the form UDP receive results report their source and
// destination.
udp::endpoint ep(const char* ip, uint16_t port) {
  return udp::endpoint(asio::ip::make_address(ip), port);
}
using support::ip;

class StackTest : public ::testing::Test {
 protected:
  void make(StackConfig cfg = {}) {
    auto s = Stack::create(ctx.get_executor(), cfg, clock);
    ASSERT_TRUE(s);
    stack = *s;
  }
  void SetUp() override { make(); }

  // Returns the send's result rather than asserting on it, so tests can check that malformed
  // packets are still accepted without error.
  base::Result<void> input(const std::vector<uint8_t>& pkt) {
    return *run(ctx, stack->input().send(pkt));
  }
  // The next output packet, or nothing when none is queued.
  std::optional<std::vector<uint8_t>> output() {
    settle(ctx);
    // Comparing `tx_packets` with `taken` avoids a receive that would wait forever on an empty
    // output.
    if (stack->stats().tx_packets == taken) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    // The packet is written after 16 bytes of head room in `buf`, so bytes 16 up to 16+n are
    // returned.
    auto n = run(ctx, stack->output().recv(buf, 16));
    if (!n || !*n) return std::nullopt;
    ++taken;
    return std::vector<uint8_t>(buf.begin() + 16, buf.begin() + 16 + long(**n));
  }

  asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Stack> stack;
  uint64_t taken = 0;
};

TEST_F(StackTest, UdpToAnyDestinationAndBack) {
  auto udp_ep = stack->open_udp();
  ASSERT_TRUE(udp_ep);
  auto payload = testing::pattern(100);
  ASSERT_TRUE(input(testing::udp_packet(ip("10.99.0.1"), 40000, ip("192.168.77.53"), 53, payload)));
  std::vector<uint8_t> buf(65536);
  auto r = *run(ctx, udp_ep->recv(buf));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->length, 100u);
  EXPECT_EQ(r->src, ep("10.99.0.1", 40000));
  EXPECT_EQ(r->dst, ep("192.168.77.53", 53));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));

  auto reply = testing::pattern(300, 9);
  // Replying from the datagram's destination to its source makes the stack send from the address
  // the peer aimed at.
  ASSERT_TRUE(*run(ctx, udp_ep->send_from_to(reply, r->dst, r->src)));
  auto pkt = output();
  ASSERT_TRUE(pkt);
  auto h = parse_ipv4_header(*pkt, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->src, ip("192.168.77.53"));
  EXPECT_EQ(h->dst, ip("10.99.0.1"));
  EXPECT_EQ(h->proto, kProtoUdp);
  EXPECT_EQ(h->ttl, 64);
  EXPECT_FALSE(h->is_fragment());
  // The header and checksum are those an independent builder produces.
  auto want = testing::udp_segment(h->src, 53, h->dst, 40000, reply);
  // The bytes after the 20-byte header must equal the independently built UDP segment, checksum
  // included.
  EXPECT_EQ(std::vector<uint8_t>(pkt->begin() + 20, pkt->end()), want);
}

TEST_F(StackTest, LargeDatagramsFragmentedBothWays) {
  auto udp_ep = *stack->open_udp();
  auto payload = testing::pattern(4000);
  testing::IpSpec s;
  s.src = ip("10.99.0.1");
  s.dst = ip("192.168.77.53");
  auto seg = testing::udp_segment(s.src, 5000, s.dst, 53, payload);
  auto frags = testing::fragment(s, seg, 1480);
  // Fragments arrive last first, so reassembly must cope with out-of-order arrival.
  for (auto it = frags.rbegin(); it != frags.rend(); ++it) ASSERT_TRUE(input(*it));
  std::vector<uint8_t> buf(65536);
  auto r = *run(ctx, udp_ep.recv(buf));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->length, 4000u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));

  // Two datagrams out: every packet within the MTU, IDs incrementing.
  ASSERT_TRUE(*run(ctx, udp_ep.send_from_to(payload, r->dst, r->src)));
  ASSERT_TRUE(*run(ctx, udp_ep.send_from_to(payload, r->dst, r->src)));
  std::vector<std::vector<uint8_t>> pkts;
  while (auto p = output()) pkts.push_back(*p);
  // At the default MTU of 1380 each fragment carries (1380-20)/8*8 = 1360 bytes. 4000 payload
  // bytes plus the 8-byte UDP header make 4008, split 1360, 1360 and 1288: three packets per
  // datagram.
  ASSERT_EQ(pkts.size(), 6u);  // 4008 bytes in 1360-byte pieces, twice
  std::vector<uint16_t> ids;
  for (auto& p : pkts) {
    EXPECT_LE(p.size(), stack->config().mtu);
    ids.push_back(parse_ipv4_header(p, true)->id);
  }
  // Packets 0 to 2 share one ID. Packet 3 starts the second datagram with the next ID, compared as
  // 16 bits so it may wrap.
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_EQ(uint16_t(ids[0] + 1), ids[3]);
  EXPECT_EQ(stack->stats().tx_fragmented, 2u);
  // Fed back in, they reassemble into the datagram sent.
  auto udp_back = r->dst;
  // Only the first datagram's three fragments are fed back, again in reverse order.
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(input(pkts[2 - i]));
  auto back = *run(ctx, udp_ep.recv(buf));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->length, 4000u);
  EXPECT_EQ(back->src, udp_back);
}

TEST_F(StackTest, ReassemblyStateFreedAtTenSecondsOfVirtualTime) {
  auto udp_ep = *stack->open_udp();
  testing::IpSpec s;
  auto frags =
      testing::fragment(s, testing::udp_segment(s.src, 1, s.dst, 2, testing::pattern(3000)), 1000);
  // Only the first fragment arrives, so the datagram can never complete.
  ASSERT_TRUE(input(frags[0]));
  settle(ctx);
  EXPECT_EQ(stack->reassembly_pending(), 1u);
  EXPECT_GT(stack->reassembly_memory(), 1000u);
  // 9999 ms is 1 ms short of the default 10 s reassembly timeout, so the entry survives. The next
  // 1 ms frees it and its memory and counts one timeout.
  clock->advance(9999ms);
  settle(ctx);
  EXPECT_EQ(stack->reassembly_pending(), 1u);
  clock->advance(1ms);
  settle(ctx);
  EXPECT_EQ(stack->reassembly_pending(), 0u);
  EXPECT_EQ(stack->reassembly_memory(), 0u);
  EXPECT_EQ(stack->stats().frag_timeouts, 1u);
  // The remaining fragments no longer make a datagram.
  ASSERT_TRUE(input(frags[1]));
  ASSERT_TRUE(input(frags[2]));
  settle(ctx);
  EXPECT_EQ(stack->stats().rx_delivered, 0u);
}

TEST_F(StackTest, BadPacketsDroppedAndCounted) {
  auto udp_ep = *stack->open_udp();
  auto good = testing::udp_packet(ip("10.0.0.1"), 1000, ip("8.8.8.8"), 53, testing::pattern(40));
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
  };
  // Offsets are those of the standard IPv4 header: byte 0 version and IHL, 2-3 total length, 10-11
  // header checksum. The UDP header follows at 20, with its length at 24-25, so byte 30 is payload
  // and flipping it breaks only the UDP checksum.
  std::vector<Case> cases = {
      {"empty", [](auto& p) { p.clear(); }},
      {"truncated header", [](auto& p) { p.resize(12); }},
      {"version 6", [](auto& p) { p[0] = 0x60; }},
      {"ihl 3", [](auto& p) { p[0] = 0x43; }},
      {"total length past buffer", [](auto& p) { p[2] = 0x10; }},
      {"header checksum", [](auto& p) { p[10] ^= 0x40; }},
      {"udp checksum", [](auto& p) { p[30] ^= 1; }},
      {"udp truncated",
       [](auto& p) {
         // Keeps 6 bytes after the IP header, fewer than a UDP header holds, and sets the total
         // length to 26. The header checksum is recomputed so the IP checks pass and only the
         // transport check fails.
         p.resize(26);
         p[2] = 0;
         p[3] = 26;
         p[10] = p[11] = 0;
         uint16_t c = testing::reference_checksum({p.data(), 20});
         p[10] = uint8_t(c >> 8);
         p[11] = uint8_t(c);
       }},
      {"udp length past packet", [](auto& p) { p[25] = 200; }},
  };
  for (auto& c : cases) {
    auto p = good;
    c.mutate(p);
    auto r = input(p);
    // Every bad packet is accepted without error; the drop shows only in the counters.
    EXPECT_TRUE(r) << c.name;
  }
  auto st = stack->stats();
  // The first five cases fail header checks, the flipped header checksum is the one checksum
  // failure, and the last three fail at the UDP layer.
  EXPECT_EQ(st.rx_bad_header, 5u);
  EXPECT_EQ(st.rx_bad_checksum, 1u);
  EXPECT_EQ(st.rx_bad_transport, 3u);
  // Nothing was queued: the next datagram received is the good one.
  ASSERT_TRUE(input(good));
  std::vector<uint8_t> buf(100);
  auto r = *run(ctx, udp_ep.recv(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 40u);
  EXPECT_EQ(stack->stats().rx_delivered, 1u);
}

TEST_F(StackTest, UdpEndpointErrorTexts) {
  auto udp_ep = *stack->open_udp();
  auto small = testing::pattern(10);
  struct Case {
    const char* name;
    size_t len;
    udp::endpoint src, dst;
    std::string_view want;
  };
  // 65528 bytes plus the 8-byte UDP header exceed the 16-bit UDP length of 65535. 65508 bytes fit
  // there, but with 20 + 8 header bytes they exceed the IPv4 total length, so 65507 is the largest
  // payload accepted.
  std::vector<Case> cases = {
      {"src port 0", 10, ep("1.2.3.4", 0), ep("5.6.7.8", 53), errors::kInvalidPort},
      {"dst port 0", 10, ep("1.2.3.4", 9), ep("5.6.7.8", 0), errors::kInvalidPort},
      {"too long", 65528, ep("1.2.3.4", 9), ep("5.6.7.8", 53), errors::kBufTooLong},
      {"more than IPv4 carries", 65508, ep("1.2.3.4", 9), ep("5.6.7.8", 53), errors::kBufTooLong},
      {"ipv6", 10, ep("::1", 9), ep("::2", 53), errors::kAddressError},
      {"mixed", 10, ep("1.2.3.4", 9), ep("::2", 53), errors::kAddressError},
  };
  for (auto& c : cases) {
    auto payload = testing::pattern(c.len);
    auto r = *run(ctx, udp_ep.send_from_to(payload, c.src, c.dst));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    // Every refused send is classed as invalid input, whatever its text.
    EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidInput) << c.name;
  }
  // The largest datagram one IPv4 packet can carry goes out.
  auto biggest = testing::pattern(65507);
  EXPECT_TRUE(*run(ctx, udp_ep.send_from_to(biggest, ep("1.2.3.4", 9), ep("5.6.7.8", 53))));

  ASSERT_TRUE(input(testing::udp_packet(ip("1.1.1.1"), 7, ip("2.2.2.2"), 8, small)));
  // The 10-byte datagram does not fit the 9-byte buffer and is reported as too short.
  std::vector<uint8_t> tiny(9);
  auto r = *run(ctx, udp_ep.recv(tiny));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), errors::kBufTooShort);

  // A second UDP endpoint is refused until the first is gone.
  EXPECT_FALSE(stack->open_udp());
  { auto gone = std::move(udp_ep); }
  EXPECT_TRUE(stack->open_udp());
}

TEST_F(StackTest, ClosedStackErrors) {
  auto udp_ep = *stack->open_udp();
  auto icmp_ep = *stack->open_icmp();
  auto raw_ep = *stack->open_raw();
  auto in = stack->input();
  auto out = stack->output();
  std::vector<uint8_t> buf(2048);
  // A receive that waits when the stack goes away fails too.
  std::optional<base::Result<UdpRecv>> pending;
  bool done = false;
  asio::co_spawn(ctx, testing::run_into(udp_ep.recv(buf), &pending, &done), asio::detached);
  settle(ctx);
  EXPECT_FALSE(done);
  stack.reset();  // dropping the stack closes it
  settle(ctx);
  ASSERT_TRUE(done);
  ASSERT_FALSE(*pending);
  EXPECT_EQ(pending->error().kind(), base::ErrorKind::Closed);
  // The receive that was already waiting reports end of stream. So does a UDP receive started
  // after the close, while every other operation below reports the stack closed.
  EXPECT_EQ(pending->error().text(), errors::kUnexpectedEof);

  auto expect_closed = [](const base::Error& e, std::string_view text) {
    EXPECT_EQ(e.kind(), base::ErrorKind::Closed);
    EXPECT_EQ(e.text(), text);
  };
  expect_closed(run(ctx, udp_ep.recv(buf))->error(), errors::kUnexpectedEof);
  auto p = testing::pattern(10);
  expect_closed(run(ctx, udp_ep.send_from_to(p, ep("1.2.3.4", 1), ep("5.6.7.8", 2)))->error(),
                errors::kStackClosed);
  expect_closed(run(ctx, icmp_ep.recv(buf))->error(), errors::kStackClosed);
  expect_closed(run(ctx, icmp_ep.send(p, ip("1.2.3.4"), ip("5.6.7.8")))->error(),
                errors::kStackClosed);
  expect_closed(run(ctx, raw_ep.recv(buf))->error(), errors::kStackClosed);
  expect_closed(run(ctx, raw_ep.send(p, 47, ip("1.2.3.4"), ip("5.6.7.8")))->error(),
                errors::kStackClosed);
  expect_closed(run(ctx, out.recv(buf, 16))->error(), errors::kStackClosed);
  auto pkt = testing::udp_packet(ip("1.1.1.1"), 7, ip("2.2.2.2"), 8, p);
  expect_closed(run(ctx, in.send(pkt))->error(), errors::kStackClosed);
  expect_closed(run(ctx, in.deliver_transport(17, ip("1.1.1.1"), ip("2.2.2.2"), p))->error(),
                errors::kStackClosed);
}

TEST_F(StackTest, InjectionRules) {
  auto in = stack->input();
  auto seven = testing::pattern(7);
  // 7 bytes cannot hold an 8-byte UDP header and 19 cannot hold a 20-byte TCP header, so both
  // injections fail as invalid data instead of being dropped silently.
  auto r = *run(ctx, in.deliver_transport(kProtoUdp, ip("1.1.1.1"), ip("2.2.2.2"), seven));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidData);
  auto nineteen = testing::pattern(19);
  r = *run(ctx, in.deliver_transport(kProtoTcp, ip("1.1.1.1"), ip("2.2.2.2"), nineteen));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidData);

  // No endpoint: dropped without error.
  auto seg = testing::udp_segment(ip("10.26.0.9"), 4000, ip("10.0.0.5"), 53, testing::pattern(30));
  EXPECT_TRUE(*run(ctx, in.deliver_transport(kProtoUdp, ip("10.26.0.9"), ip("10.0.0.5"), seg)));
  EXPECT_EQ(stack->stats().rx_no_endpoint, 1u);

  // The destination was rewritten after the checksum was computed: still
  // delivered, with the ports read from the payload.
  auto udp_ep = *stack->open_udp();
  EXPECT_TRUE(*run(ctx, in.deliver_transport(kProtoUdp, ip("10.26.0.9"), ip("192.168.1.5"), seg)));
  std::vector<uint8_t> buf(100);
  auto got = *run(ctx, udp_ep.recv(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->length, 30u);
  EXPECT_EQ(got->src, ep("10.26.0.9", 4000));
  EXPECT_EQ(got->dst, ep("192.168.1.5", 53));

  // ICMP goes to the ICMP endpoint, unchanged.
  auto icmp_ep = *stack->open_icmp();
  auto echo = testing::icmp_echo(8, 77, 1, testing::pattern(16));
  EXPECT_TRUE(*run(ctx, in.deliver_transport(kProtoIcmp, ip("10.26.0.9"), ip("1.1.1.1"), echo)));
  auto m = *run(ctx, icmp_ep.recv(buf));
  ASSERT_TRUE(m);
  // The ICMP message reaches the endpoint byte for byte, with no check or rewrite by the stack.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(m->length)), echo);
}

TEST_F(StackTest, InjectionWaitsForRoomInTheEndpointQueue) {
  StackConfig cfg;
  // A queue of two: the first two injections fill it.
  cfg.udp_queue = 2;
  make(cfg);
  auto udp_ep = *stack->open_udp();
  auto in = stack->input();
  auto seg = testing::udp_segment(ip("1.1.1.1"), 1, ip("2.2.2.2"), 2, testing::pattern(8));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(*run(ctx, in.deliver_transport(kProtoUdp, ip("1.1.1.1"), ip("2.2.2.2"), seg)));
  }
  std::optional<base::Result<void>> third;
  bool done = false;
  // The third injection is spawned because it must wait. It completes only after the receive frees
  // a place, and all three count as delivered.
  asio::co_spawn(
      ctx,
      testing::run_into(in.deliver_transport(kProtoUdp, ip("1.1.1.1"), ip("2.2.2.2"), seg), &third,
                        &done),
      asio::detached);
  settle(ctx);
  EXPECT_FALSE(done);
  std::vector<uint8_t> buf(64);
  ASSERT_TRUE(*run(ctx, udp_ep.recv(buf)));
  settle(ctx);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*third);
  EXPECT_EQ(stack->stats().rx_delivered, 3u);
}

TEST_F(StackTest, InputDropsWhenAnEndpointQueueIsFull) {
  StackConfig cfg;
  cfg.udp_queue = 4;
  make(cfg);
  auto udp_ep = *stack->open_udp();
  // Ten datagrams from source ports 1 to 10, with IP IDs 0 to 9, into a queue of four. The first
  // four are delivered and six are counted in `rx_queue_full`, while every input still succeeds.
  for (uint16_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(
        input(testing::udp_packet(ip("1.1.1.1"), i + 1, ip("2.2.2.2"), 9, testing::pattern(8), i)));
  }
  settle(ctx);
  EXPECT_EQ(stack->stats().rx_delivered, 4u);
  EXPECT_EQ(stack->stats().rx_queue_full, 6u);
  std::vector<uint8_t> buf(64);
  for (uint16_t i = 0; i < 4; ++i) {
    auto r = *run(ctx, udp_ep.recv(buf));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->src.port(), i + 1);  // in order, the first four
  }
}

TEST_F(StackTest, IcmpEchoGoesToTheEndpointAndIsNeverAnswered) {
  auto icmp_ep = *stack->open_icmp();
  auto echo = testing::icmp_echo(8, 0x1234, 1, testing::pattern(56));
  testing::IpSpec s;
  s.proto = kProtoIcmp;
  s.src = ip("10.99.0.1");
  s.dst = ip("192.168.77.9");
  // The echo request is handed to the endpoint with its addresses, and the stack sends no reply of
  // its own.
  ASSERT_TRUE(input(testing::ip_packet(s, echo)));
  std::vector<uint8_t> buf(2048);
  auto m = *run(ctx, icmp_ep.recv(buf));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->src, s.src);
  EXPECT_EQ(m->dst, s.dst);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(m->length)), echo);
  EXPECT_FALSE(output());  // the stack itself sent nothing

  // Without an endpoint the request is dropped, still unanswered.
  { auto gone = std::move(icmp_ep); }
  // With no endpoint open the request is dropped, and still nothing is sent.
  ASSERT_TRUE(input(testing::ip_packet(s, echo)));
  EXPECT_FALSE(output());

  // What the endpoint sends leaves unchanged, bytes and checksum as given.
  auto icmp2 = *stack->open_icmp();
  auto reply = testing::icmp_echo(0, 0x1234, 1, testing::pattern(56));
  reply[2] ^= 0xFF;  // deliberately wrong: not the stack's business
  ASSERT_TRUE(*run(ctx, icmp2.send(reply, s.dst, s.src)));
  auto pkt = output();
  ASSERT_TRUE(pkt);
  auto h = parse_ipv4_header(*pkt, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->proto, kProtoIcmp);
  EXPECT_EQ(h->src, s.dst);
  EXPECT_EQ(std::vector<uint8_t>(pkt->begin() + 20, pkt->end()), reply);
}

TEST_F(StackTest, RawEndpointGetsWhatNothingElseServes) {
  auto raw_ep = *stack->open_raw();
  testing::IpSpec gre;
  gre.proto = 47;
  auto body = testing::pattern(64);
  // Protocol 47 has no endpoint of its own, so it goes to the raw endpoint. The UDP packet that
  // follows goes there too, since no UDP endpoint is open.
  ASSERT_TRUE(input(testing::ip_packet(gre, body)));
  auto seg = testing::udp_segment(gre.src, 5, gre.dst, 6, testing::pattern(20));
  ASSERT_TRUE(input(testing::udp_packet(gre.src, 5, gre.dst, 6, testing::pattern(20))));
  std::vector<uint8_t> buf(2048);
  auto a = *run(ctx, raw_ep.recv(buf));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->proto, 47);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(a->length)), body);
  auto b = *run(ctx, raw_ep.recv(buf));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->proto, kProtoUdp);  // no UDP endpoint: the whole segment, header included
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(b->length)), seg);

  auto big = testing::pattern(3000);
  // 3000 bytes at MTU 1380 split into 1360, 1360 and 280, so three packets, each keeping protocol
  // 99.
  ASSERT_TRUE(*run(ctx, raw_ep.send(big, 99, ip("10.26.0.9"), ip("10.99.0.1"))));
  size_t n = 0;
  while (auto p = output()) {
    ++n;
    EXPECT_LE(p->size(), stack->config().mtu);
    EXPECT_EQ(parse_ipv4_header(*p, true)->proto, 99);
  }
  EXPECT_EQ(n, 3u);
  auto too_long = testing::pattern(65528);
  // 65528 bytes plus a 20-byte header exceed the IPv4 total length of 65535.
  auto r = *run(ctx, raw_ep.send(too_long, 99, ip("1.1.1.1"), ip("2.2.2.2")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), errors::kBufTooLong);
}

TEST_F(StackTest, OutputBufferTooShort) {
  auto udp_ep = *stack->open_udp();
  auto p = testing::pattern(100);
  ASSERT_TRUE(*run(ctx, udp_ep.send_from_to(p, ep("1.2.3.4", 1), ep("5.6.7.8", 2))));
  std::vector<uint8_t> buf(140);
  // The packet is 100 + 8 + 20 = 128 bytes. 140 - 16 leaves 124, too short; 144 - 16 leaves
  // exactly 128.
  auto r = *run(ctx, stack->output().recv(buf, 16));  // 128 bytes needed behind 16
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), errors::kBufTooShort);
  // The packet is dropped, and counted as such.
  EXPECT_EQ(stack->stats().tx_buf_too_short, 1u);
  ASSERT_TRUE(*run(ctx, udp_ep.send_from_to(p, ep("1.2.3.4", 1), ep("5.6.7.8", 2))));
  std::vector<uint8_t> enough(144);
  auto n = *run(ctx, stack->output().recv(enough, 16));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 128u);
  EXPECT_EQ(stack->stats().tx_buf_too_short, 1u);
}

TEST(StackConfigTest, RefusesUnusableSettings) {
  asio::io_context ctx;
  StackConfig bad_mtu = StackConfig::with_mtu(100);
  // An MTU of 100 and a zero UDP queue both make `create` fail.
  EXPECT_FALSE(Stack::create(ctx.get_executor(), bad_mtu));
  StackConfig no_queue;
  no_queue.udp_queue = 0;
  EXPECT_FALSE(Stack::create(ctx.get_executor(), no_queue));
  EXPECT_EQ(StackConfig::with_mtu(1280).mtu, 1280);
  StackConfig defaults;
  EXPECT_EQ(defaults.mtu, 1380);
  EXPECT_EQ(defaults.timings.reassembly_timeout, 10s);
  EXPECT_EQ(defaults.main_queue, 1024u);
  EXPECT_EQ(defaults.udp_queue, 1024u);
  EXPECT_EQ(defaults.icmp_queue, 128u);
  EXPECT_EQ(defaults.raw_queue, 128u);
  EXPECT_TRUE(defaults.verify_checksums);
}

TEST(StackInstances, IndependentStacksInOneProcess) {
  asio::io_context ctx;
  auto a = *Stack::create(ctx.get_executor(), StackConfig::with_mtu(1280));
  auto b = *Stack::create(ctx.get_executor(), StackConfig::with_mtu(1500));
  auto ua = *a->open_udp();
  auto ub = *b->open_udp();  // each stack has its own endpoint slots
  auto pkt = testing::udp_packet(ip("1.1.1.1"), 1, ip("2.2.2.2"), 2, testing::pattern(10));
  ASSERT_TRUE(*run(ctx, a->input().send(pkt)));
  std::vector<uint8_t> buf(64);
  ASSERT_TRUE(*run(ctx, ua.recv(buf)));
  settle(ctx);
  EXPECT_EQ(b->stats().rx_packets, 0u);
  // 1400 + 8 + 20 = 1428 bytes fit MTU 1500 in one packet. At 1280 each fragment carries 1256
  // bytes, so 1408 bytes take two.
  auto big = testing::pattern(1400);
  ASSERT_TRUE(*run(ctx, ub.send_from_to(big, ep("1.1.1.1", 1), ep("2.2.2.2", 2))));
  EXPECT_EQ(b->stats().tx_packets, 1u);  // fits 1500
  ASSERT_TRUE(*run(ctx, ua.send_from_to(big, ep("1.1.1.1", 1), ep("2.2.2.2", 2))));
  EXPECT_EQ(a->stats().tx_packets, 2u);  // fragmented at 1280
  a.reset();
  // Dropping `a` leaves `b` fully working.
  EXPECT_TRUE(*run(ctx, b->input().send(pkt)));  // b is unaffected
}

// Random and mutated packets: nothing crashes, every packet is accounted for,
// and reassembly memory stays under its bound.
TEST_F(StackTest, RandomInputFuzz) {
  StackConfig cfg;
  // Reassembly memory is capped at 256 KiB, and the cap is checked after every packet.
  cfg.reassembly_memory = 256 * 1024;
  make(cfg);
  auto udp_ep = *stack->open_udp();
  auto icmp_ep = *stack->open_icmp();
  auto raw_ep = *stack->open_raw();
  std::mt19937 rng(12345);
  auto rnd = [&](uint32_t n) { return uint32_t(rng() % n); };
  const int kPackets = 20000;
  for (int i = 0; i < kPackets; ++i) {
    std::vector<uint8_t> p;
    switch (rnd(4)) {
      case 0: {  // pure noise, sometimes with a plausible first byte
        p.resize(rnd(120));
        for (auto& b : p) b = uint8_t(rng());
        if (!p.empty() && rnd(2)) p[0] = 0x45;
        break;
      }
      case 1: {  // valid packet, then a few bytes flipped
        p = testing::udp_packet(ip("10.0.0.1"), 1 + rnd(100), ip("10.0.0.2"), 53,
                                testing::pattern(rnd(1400)), uint16_t(rnd(65536)));
        for (uint32_t k = rnd(4); k > 0; --k) p[rnd(uint32_t(p.size()))] ^= uint8_t(1 + rnd(255));
        break;
      }
      default: {  // fragments with random offsets, lengths, flags and ids
        testing::IpSpec s;
        // One packet in three uses protocol 47, the rest UDP or ICMP. IDs 0 to 63 and four source
        // addresses make fragments of different packets collide in reassembly.
        s.proto = uint8_t(rnd(3) == 0 ? 47 : (rnd(2) ? 17 : 1));
        s.id = uint16_t(rnd(64));
        s.src = base::Ipv4(10, 0, 0, uint8_t(rnd(4)));
        s.mf = rnd(3) != 0;
        // Offsets up to 65528 are divided by 64 half the time to keep them small, then rounded
        // down to a multiple of 8. For example, 1000 * 8 / 64 = 125 becomes 120.
        s.offset = size_t(rnd(8192)) * 8 / (rnd(2) ? 64 : 1);
        s.offset -= s.offset % 8;
        p = testing::ip_packet(s, testing::pattern(rnd(1480)));
        break;
      }
    }
    ASSERT_TRUE(input(p));
    ASSERT_LE(stack->reassembly_memory(), cfg.reassembly_memory);
    // Every 256 packets the clock moves 1 s, so old reassemblies expire during the run.
    if (i % 256 == 0) clock->advance(1s);
  }
  settle(ctx);
  auto st = stack->stats();
  EXPECT_EQ(st.rx_packets, uint64_t(kPackets));
  EXPECT_GT(st.rx_bad_header + st.rx_bad_checksum + st.rx_bad_transport, 0u);
  EXPECT_GT(st.rx_fragments, 0u);
  EXPECT_LE(stack->reassembly_memory(), cfg.reassembly_memory);
  // Ten more seconds, the default reassembly timeout, free everything left.
  clock->advance(10s);
  settle(ctx);
  EXPECT_EQ(stack->reassembly_pending(), 0u);
  EXPECT_EQ(stack->reassembly_memory(), 0u);
}

}  // namespace
}  // namespace netstack

namespace netstack {
namespace {

asio::awaitable<void> feed_many(StackInput in, uint16_t sport, int n) {
  // Each feeder's payload pattern is seeded from its source port, and its IP IDs count up from
  // zero.
  auto payload = testing::pattern(200, uint8_t(sport));
  for (int i = 0; i < n; ++i) {
    auto pkt = testing::udp_packet(ip("10.0.0.1"), sport, ip("10.0.0.2"), 7, payload, uint16_t(i));
    // A failed send, as after a close, ends the feeder.
    if (!co_await in.send(pkt)) co_return;
  }
}

// Echoes each datagram back from its destination to its source until a receive or send fails.
// `echoed` counts only after the send has returned.
asio::awaitable<void> echo_all(UdpEndpoint ep, std::atomic<int>* echoed) {
  std::vector<uint8_t> buf(2048);
  while (true) {
    auto r = co_await ep.recv(buf);
    if (!r) co_return;
    if (!co_await ep.send_from_to({buf.data(), r->length}, r->dst, r->src)) co_return;
    ++*echoed;
  }
}

// Counts every packet the stack sends, with 16 bytes of head room, until the output fails.
asio::awaitable<void> drain_all(StackOutput out, std::atomic<int>* drained) {
  std::vector<uint8_t> buf(2048);
  while (co_await out.recv(buf, 16)) ++*drained;
}

// Feeders, echo and output reader on a four-thread context: every datagram is
// either delivered and echoed or counted as dropped.
TEST(StackThreads, ConcurrentCallersOnAMultiThreadContext) {
  // Four threads run the context, so the stack is called concurrently from all of them.
  asio::io_context ctx(4);
  // The work guard keeps `run()` from returning while the coroutines are idle.
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  auto stack = *Stack::create(ctx.get_executor(), StackConfig{});
  auto ep = *stack->open_udp();
  std::atomic<int> echoed{0}, drained{0};
  asio::co_spawn(ctx, echo_all(ep, &echoed), asio::detached);
  asio::co_spawn(ctx, drain_all(stack->output(), &drained), asio::detached);
  const int kFeeders = 4, kEach = 2000;
  std::vector<std::future<void>> feeders;
  for (int f = 0; f < kFeeders; ++f) {
    feeders.push_back(asio::co_spawn(ctx, feed_many(stack->input(), uint16_t(1000 + f), kEach),
                                     asio::use_future));
  }
  // All 8000 datagrams have been handed to the input once every feeder's future is ready.
  for (auto& f : feeders) f.get();
  // The echo is counted once its send has returned, and the output reader
  // may have drained it before that: each count is awaited.
  auto accounted = [&] {
    auto st = stack->stats();
    // Every datagram was either delivered or counted as a full queue, and each delivered one was
    // both echoed and drained.
    return st.rx_delivered + st.rx_queue_full == uint64_t(kFeeders * kEach) &&
           drained.load() == int(st.rx_delivered) && echoed.load() == int(st.rx_delivered);
  };
  EXPECT_TRUE(support::eventually(accounted));
  auto st = stack->stats();
  EXPECT_EQ(st.rx_delivered + st.rx_queue_full, uint64_t(kFeeders * kEach));
  EXPECT_EQ(drained.load(), int(st.rx_delivered));
  EXPECT_EQ(echoed.load(), int(st.rx_delivered));
  // Resetting the stack makes the receives in `echo_all` and `drain_all` fail. Releasing the work
  // guard then lets `run()` return on every thread so they can be joined.
  stack.reset();
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace netstack

namespace netstack {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<bool> recv_or_give_up(UdpEndpoint ep, std::vector<uint8_t>& buf) {
  // A real steady timer, not the ManualClock, so 5 ms of wall time decide the race.
  asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
  // `||` completes with whichever operation finishes first and cancels the other; index 0 means
  // the receive won.
  auto r = co_await (ep.recv(buf) || t.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

// A receive abandoned while it waits takes nothing with it.
TEST_F(StackTest, CancelledReceiveLosesNothing) {
  auto udp_ep = *stack->open_udp();
  std::vector<uint8_t> buf(64);
  auto got = run(ctx, recv_or_give_up(udp_ep, buf));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);  // the timer won
  // The datagram sent after the abandoned receive must be queued for the next receive, not taken
  // by the cancelled one.
  ASSERT_TRUE(input(testing::udp_packet(ip("1.1.1.1"), 3, ip("2.2.2.2"), 4, testing::pattern(5))));
  settle(ctx);
  EXPECT_EQ(stack->stats().rx_queue_full, 0u);  // the queue kept its room
  auto r = *run(ctx, udp_ep.recv(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 5u);
}

}  // namespace
}  // namespace netstack

namespace netstack {
namespace {

// A receive in progress holds its endpoint even when the handle that started
// it is gone.
TEST_F(StackTest, OperationKeepsItsEndpointAlive) {
  std::optional<base::Result<UdpRecv>> got;
  bool done = false;
  std::vector<uint8_t> buf(64);
  {
    auto udp_ep = *stack->open_udp();
    // The spawned receive holds the endpoint after `udp_ep` is destroyed at the end of the block.
    asio::co_spawn(ctx, testing::run_into(udp_ep.recv(buf), &got, &done), asio::detached);
  }
  settle(ctx);
  EXPECT_FALSE(stack->open_udp());  // still taken by the waiting receive
  ASSERT_TRUE(input(testing::udp_packet(ip("1.1.1.1"), 3, ip("2.2.2.2"), 4, testing::pattern(6))));
  settle(ctx);
  ASSERT_TRUE(done);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->length, 6u);
  EXPECT_TRUE(stack->open_udp());  // released with the finished receive
}

}  // namespace
}  // namespace netstack

namespace netstack {
namespace {

// An operation started on a context that the test cancels the way an `||` or
// a task abort does: a terminal cancellation through its slot.
template <class T>
struct Started {
  // Filled by `run_into` when the operation completes; `done` is set along with it.
  std::optional<T> result;
  bool done = false;
  asio::cancellation_signal signal;

  void start(asio::io_context& ctx, asio::awaitable<T> op) {
    // Binding the signal's slot to the completion token lets `cancel()` reach the operation that
    // is being awaited.
    asio::co_spawn(ctx, testing::run_into(std::move(op), &result, &done),
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));
  }
  // Terminal cancellation, the strongest kind.
  void cancel() { signal.emit(asio::cancellation_type::terminal); }
};

template <class T>
void expect_cancelled(const base::Result<T>& r, const char* what) {
  // The failure must be ECANCELED and not the closed-stack text, so a cancellation is not mistaken
  // for a closed stack.
  ASSERT_FALSE(r) << what;
  EXPECT_TRUE(r.error().is_os(ECANCELED)) << what << ": " << r.error().full();
  EXPECT_NE(r.error().text(), errors::kStackClosed) << what;
}

// Each fragment carries the MTU minus 20 header bytes, rounded down to a multiple of 8, because
// offsets count 8-byte units. The 8 added bytes are the UDP header. At MTU 1280: 1256 per
// fragment, so 4008 bytes need 4.
size_t fragment_count(size_t payload, size_t mtu) {
  size_t per = (mtu - 20) / 8 * 8;
  return (payload + 8 + per - 1) / per;
}

// A send that waits for room in a full output and is cancelled queues
// nothing: no packet, and no fragment of a datagram.
TEST_F(StackTest, CancelledSendQueuesNothing) {
  // Both a one-packet datagram and a four-fragment one. Each pass gets a fresh stack whose single
  // output place the small datagram fills.
  for (size_t len : {size_t(10), size_t(4000)}) {
    StackConfig cfg = StackConfig::with_mtu(1280);
    cfg.output_queue = 1;
    make(cfg);
    taken = 0;
    auto udp_ep = *stack->open_udp();
    auto small = testing::pattern(10);
    ASSERT_TRUE(*run(ctx, udp_ep.send_from_to(small, ep("1.2.3.4", 1), ep("5.6.7.8", 2))));
    auto big = testing::pattern(len);
    Started<base::Result<void>> send;
    send.start(ctx, udp_ep.send_from_to(big, ep("1.2.3.4", 1), ep("5.6.7.8", 2)));
    settle(ctx);
    ASSERT_FALSE(send.done) << len;  // the output is full
    send.cancel();
    settle(ctx);
    ASSERT_TRUE(send.done) << len;
    expect_cancelled(*send.result, "send_from_to");
    // Only the small datagram was ever queued; its 38 bytes are 20 + 8 + 10.
    EXPECT_EQ(stack->stats().tx_packets, 1u) << len;
    auto first = output();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 20u + 8 + 10);
    EXPECT_FALSE(output()) << len;
    // The stack still works: the next datagram goes out whole.
    ASSERT_TRUE(*run(ctx, udp_ep.send_from_to(small, ep("1.2.3.4", 1), ep("5.6.7.8", 2))));
    EXPECT_TRUE(output());
  }
}

// Once the first fragment of a datagram is queued, a cancellation no longer
// stops the send: the rest follows as room appears, and the datagram is whole.
TEST_F(StackTest, CancelledFragmentedSendCompletesItsDatagram) {
  StackConfig cfg = StackConfig::with_mtu(1280);
  // Two output places: the small datagram and the first fragment fill them, which commits the send
  // before the cancellation.
  cfg.output_queue = 2;
  make(cfg);
  auto udp_ep = *stack->open_udp();
  auto small = testing::pattern(10);
  ASSERT_TRUE(*run(ctx, udp_ep.send_from_to(small, ep("1.2.3.4", 1), ep("5.6.7.8", 2))));
  auto big = testing::pattern(4000);
  const size_t frags = fragment_count(big.size(), 1280);
  ASSERT_EQ(frags, 4u);
  Started<base::Result<void>> send;
  send.start(ctx, udp_ep.send_from_to(big, ep("10.0.0.1", 7), ep("10.0.0.2", 9)));
  settle(ctx);
  ASSERT_FALSE(send.done);
  EXPECT_EQ(stack->stats().tx_packets, 2u);  // the small one and the first fragment
  send.cancel();
  settle(ctx);
  EXPECT_FALSE(send.done);  // committed: waits for room for the rest
  std::vector<std::vector<uint8_t>> pkts;
  // Reading all five packets, with zero head room, makes room for the three remaining fragments in
  // turn.
  for (size_t i = 0; i < 1 + frags; ++i) {
    std::vector<uint8_t> buf(2048);
    auto n = run(ctx, stack->output().recv(buf, 0));
    ASSERT_TRUE(n && *n);
    pkts.emplace_back(buf.begin(), buf.begin() + long(**n));
  }
  settle(ctx);
  ASSERT_TRUE(send.done);
  EXPECT_TRUE(*send.result);
  EXPECT_EQ(stack->stats().tx_packets, 1u + frags);
  // Fed back in, the fragments make the datagram that was sent.
  for (size_t i = 1; i < pkts.size(); ++i) ASSERT_TRUE(input(pkts[i]));
  std::vector<uint8_t> buf(65536);
  auto r = *run(ctx, udp_ep.recv(buf));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->length, big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), buf.begin()));
}

// Input and injection that wait for room and are cancelled report it and
// deliver nothing.
TEST_F(StackTest, CancelledInputAndInjectionDeliverNothing) {
  auto pkt = testing::udp_packet(ip("1.1.1.1"), 3, ip("2.2.2.2"), 4, testing::pattern(5));
  {
    // The stack's tasks run on a context of their own that the test runs only
    // when it wants the input processed, so the main queue stays full.
    asio::io_context stack_ctx;
    StackConfig cfg;
    // One place in the main queue, which stays filled because `stack_ctx` is not run yet.
    cfg.main_queue = 1;
    auto s = *Stack::create(stack_ctx.get_executor(), cfg, clock);
    auto udp_ep = *s->open_udp();
    ASSERT_TRUE(*run(ctx, s->input().send(pkt)));
    Started<base::Result<void>> send;
    send.start(ctx, s->input().send(pkt));
    settle(ctx);
    ASSERT_FALSE(send.done);
    send.cancel();
    settle(ctx);
    ASSERT_TRUE(send.done);
    expect_cancelled(*send.result, "StackInput::send");
    // Running `stack_ctx` processes the one queued packet. The cancelled one never arrives, so
    // exactly one is delivered.
    settle(stack_ctx);
    EXPECT_EQ(s->stats().rx_delivered, 1u);
    // Closing and settling lets the stack's tasks finish before `stack_ctx` is destroyed at the
    // end of the block.
    s->close();
    settle(stack_ctx);
  }
  StackConfig cfg;
  // One place in the UDP queue: the first injection fills it and the second must wait.
  cfg.udp_queue = 1;
  make(cfg);
  auto udp_ep = *stack->open_udp();
  auto seg = testing::udp_segment(ip("1.1.1.1"), 3, ip("2.2.2.2"), 4, testing::pattern(5));
  auto in = stack->input();
  ASSERT_TRUE(*run(ctx, in.deliver_transport(kProtoUdp, ip("1.1.1.1"), ip("2.2.2.2"), seg)));
  Started<base::Result<void>> inject;
  inject.start(ctx, in.deliver_transport(kProtoUdp, ip("1.1.1.1"), ip("2.2.2.2"), seg));
  settle(ctx);
  ASSERT_FALSE(inject.done);
  inject.cancel();
  settle(ctx);
  ASSERT_TRUE(inject.done);
  expect_cancelled(*inject.result, "deliver_transport");
  std::vector<uint8_t> buf(64);
  ASSERT_TRUE(*run(ctx, udp_ep.recv(buf)));
  EXPECT_EQ(stack->stats().rx_delivered, 1u);
  // Nothing else is queued: the next receive waits.
  Started<base::Result<UdpRecv>> recv;
  recv.start(ctx, udp_ep.recv(buf));
  settle(ctx);
  EXPECT_FALSE(recv.done);
  // Cancelling the last receive leaves no operation pending when the test ends.
  recv.cancel();
  settle(ctx);
}

// Receives cancelled while they wait report cancellation, not a closed stack,
// and take nothing with them.
TEST_F(StackTest, CancelledReceivesReportCancellation) {
  auto udp_ep = *stack->open_udp();
  auto icmp_ep = *stack->open_icmp();
  auto raw_ep = *stack->open_raw();
  std::vector<uint8_t> buf(2048);
  struct Case {
    const char* name;
    std::function<void(Started<base::Result<size_t>>&)> start;
  };
  // Maps each receive's result to `Result<size_t>` (1 on success), so one Started type serves all
  // five cases.
  auto sized = [](auto op) -> asio::awaitable<base::Result<size_t>> {
    auto r = co_await std::move(op);
    if (!r) co_return base::fail(std::move(r.error()));
    co_return size_t(1);
  };
  std::vector<Case> cases = {
      {"output recv into a span", [&](auto& s) { s.start(ctx, stack->output().recv(buf, 16)); }},
      {"output recv of a buffer", [&](auto& s) { s.start(ctx, sized(stack->output().recv())); }},
      {"udp recv", [&](auto& s) { s.start(ctx, sized(udp_ep.recv(buf))); }},
      {"icmp recv", [&](auto& s) { s.start(ctx, sized(icmp_ep.recv(buf))); }},
      {"raw recv", [&](auto& s) { s.start(ctx, sized(raw_ep.recv(buf))); }},
  };
  for (auto& c : cases) {
    Started<base::Result<size_t>> op;
    c.start(op);
    settle(ctx);
    // Nothing is queued anywhere, so each receive must still be waiting when it is cancelled.
    ASSERT_FALSE(op.done) << c.name;
    op.cancel();
    settle(ctx);
    ASSERT_TRUE(op.done) << c.name;
    expect_cancelled(*op.result, c.name);
  }
  // Nothing was lost: what comes next is received.
  ASSERT_TRUE(
      *run(ctx, udp_ep.send_from_to(testing::pattern(10), ep("1.2.3.4", 1), ep("5.6.7.8", 2))));
  // The datagram sent after the five cancellations still reaches the output.
  EXPECT_TRUE(output());
}

// A packet handed over in a buffer travels on in it; output packets come in
// buffers with room for a header in front.
TEST_F(StackTest, PacketsInTransmissionBuffers) {
  auto udp_ep = *stack->open_udp();
  auto payload = testing::pattern(100);
  auto pkt = testing::udp_packet(ip("10.99.0.1"), 40000, ip("192.168.77.53"), 53, payload);
  // As a device read leaves it: head room in front, link padding behind.
  base::TransmissionBuffer b(base::kOutboundBufferSize, base::kOutboundHeadRoom,
                             base::kOutboundHeadRoom + pkt.size() + 6);
  std::copy(pkt.begin(), pkt.end(), b.as_mut_slice().begin());
  // The buffer runs past the end of the packet, so the stack must take the packet's length from
  // the IP header.
  ASSERT_TRUE(*run(ctx, stack->input().send(std::move(b))));
  std::vector<uint8_t> buf(2048);
  auto r = *run(ctx, udp_ep.recv(buf));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->length, payload.size());  // the padding is not part of the datagram
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
  EXPECT_EQ(r->src, ep("10.99.0.1", 40000));

  ASSERT_TRUE(*run(ctx, udp_ep.send_from_to(payload, r->dst, r->src)));
  auto out = *run(ctx, stack->output().recv());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->head_room(), base::kOutboundHeadRoom);
  auto h = parse_ipv4_header(out->as_slice(), true);
  ASSERT_TRUE(h);
  // The output buffer holds exactly the packet, with no padding beyond the IP total length.
  EXPECT_EQ(h->total_len, out->len());
  EXPECT_EQ(h->src, ip("192.168.77.53"));
  auto want = testing::udp_segment(h->src, 53, h->dst, 40000, payload);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out->as_slice().begin() + 20));
  ASSERT_TRUE(out->retreat_head(base::kOutboundHeadRoom));  // the room is there to use
}

}  // namespace
}  // namespace netstack
