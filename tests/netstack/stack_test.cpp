#include "netstack/stack.h"

#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "netstack/errors.h"
#include "netstack/ipv4_header.h"
#include "test_packets.h"

namespace netstack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::udp;
using testing::run;
using testing::settle;

udp::endpoint ep(const char* ip, uint16_t port) {
  return udp::endpoint(asio::ip::make_address(ip), port);
}
base::Ipv4 ip(const char* text) { return *base::Ipv4::parse(text); }

class StackTest : public ::testing::Test {
 protected:
  void make(StackConfig cfg = {}) {
    auto s = Stack::create(ctx.get_executor(), cfg, clock);
    ASSERT_TRUE(s);
    stack = *s;
  }
  void SetUp() override { make(); }

  base::Result<void> input(const std::vector<uint8_t>& pkt) {
    return *run(ctx, stack->input().send(pkt));
  }
  // The next output packet, or nothing when none is queued.
  std::optional<std::vector<uint8_t>> output() {
    settle(ctx);
    if (stack->stats().tx_packets == taken) return std::nullopt;
    std::vector<uint8_t> buf(2048);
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
  ASSERT_EQ(pkts.size(), 6u);  // 4008 bytes in 1360-byte pieces, twice
  std::vector<uint16_t> ids;
  for (auto& p : pkts) {
    EXPECT_LE(p.size(), stack->config().mtu);
    ids.push_back(parse_ipv4_header(p, true)->id);
  }
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_EQ(uint16_t(ids[0] + 1), ids[3]);
  EXPECT_EQ(stack->stats().tx_fragmented, 2u);
  // Fed back in, they reassemble into the datagram sent.
  auto udp_back = r->dst;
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
  ASSERT_TRUE(input(frags[0]));
  settle(ctx);
  EXPECT_EQ(stack->reassembly_pending(), 1u);
  EXPECT_GT(stack->reassembly_memory(), 1000u);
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
    EXPECT_TRUE(r) << c.name;
  }
  auto st = stack->stats();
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
    EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidInput) << c.name;
  }
  // The largest datagram one IPv4 packet can carry goes out.
  auto biggest = testing::pattern(65507);
  EXPECT_TRUE(*run(ctx, udp_ep.send_from_to(biggest, ep("1.2.3.4", 9), ep("5.6.7.8", 53))));

  ASSERT_TRUE(input(testing::udp_packet(ip("1.1.1.1"), 7, ip("2.2.2.2"), 8, small)));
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
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(m->length)), echo);
}

TEST_F(StackTest, InjectionWaitsForRoomInTheEndpointQueue) {
  StackConfig cfg;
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
  ASSERT_TRUE(*run(ctx, raw_ep.send(big, 99, ip("10.26.0.9"), ip("10.99.0.1"))));
  size_t n = 0;
  while (auto p = output()) {
    ++n;
    EXPECT_LE(p->size(), stack->config().mtu);
    EXPECT_EQ(parse_ipv4_header(*p, true)->proto, 99);
  }
  EXPECT_EQ(n, 3u);
  auto too_long = testing::pattern(65528);
  auto r = *run(ctx, raw_ep.send(too_long, 99, ip("1.1.1.1"), ip("2.2.2.2")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), errors::kBufTooLong);
}

TEST_F(StackTest, OutputBufferTooShort) {
  auto udp_ep = *stack->open_udp();
  auto p = testing::pattern(100);
  ASSERT_TRUE(*run(ctx, udp_ep.send_from_to(p, ep("1.2.3.4", 1), ep("5.6.7.8", 2))));
  std::vector<uint8_t> buf(140);
  auto r = *run(ctx, stack->output().recv(buf, 16));  // 128 bytes needed behind 16
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), errors::kBufTooShort);
}

TEST(StackConfigTest, RefusesUnusableSettings) {
  asio::io_context ctx;
  StackConfig bad_mtu = StackConfig::with_mtu(100);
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
  auto big = testing::pattern(1400);
  ASSERT_TRUE(*run(ctx, ub.send_from_to(big, ep("1.1.1.1", 1), ep("2.2.2.2", 2))));
  EXPECT_EQ(b->stats().tx_packets, 1u);  // fits 1500
  ASSERT_TRUE(*run(ctx, ua.send_from_to(big, ep("1.1.1.1", 1), ep("2.2.2.2", 2))));
  EXPECT_EQ(a->stats().tx_packets, 2u);  // fragmented at 1280
  a.reset();
  EXPECT_TRUE(*run(ctx, b->input().send(pkt)));  // b is unaffected
}

// Random and mutated packets: nothing crashes, every packet is accounted for,
// and reassembly memory stays under its bound.
TEST_F(StackTest, RandomInputFuzz) {
  StackConfig cfg;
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
        s.proto = uint8_t(rnd(3) == 0 ? 47 : (rnd(2) ? 17 : 1));
        s.id = uint16_t(rnd(64));
        s.src = base::Ipv4(10, 0, 0, uint8_t(rnd(4)));
        s.mf = rnd(3) != 0;
        s.offset = size_t(rnd(8192)) * 8 / (rnd(2) ? 64 : 1);
        s.offset -= s.offset % 8;
        p = testing::ip_packet(s, testing::pattern(rnd(1480)));
        break;
      }
    }
    ASSERT_TRUE(input(p));
    ASSERT_LE(stack->reassembly_memory(), cfg.reassembly_memory);
    if (i % 256 == 0) clock->advance(1s);
  }
  settle(ctx);
  auto st = stack->stats();
  EXPECT_EQ(st.rx_packets, uint64_t(kPackets));
  EXPECT_GT(st.rx_bad_header + st.rx_bad_checksum + st.rx_bad_transport, 0u);
  EXPECT_GT(st.rx_fragments, 0u);
  EXPECT_LE(stack->reassembly_memory(), cfg.reassembly_memory);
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
  auto payload = testing::pattern(200, uint8_t(sport));
  for (int i = 0; i < n; ++i) {
    auto pkt = testing::udp_packet(ip("10.0.0.1"), sport, ip("10.0.0.2"), 7, payload, uint16_t(i));
    if (!co_await in.send(pkt)) co_return;
  }
}

asio::awaitable<void> echo_all(UdpEndpoint ep, std::atomic<int>* echoed) {
  std::vector<uint8_t> buf(2048);
  while (true) {
    auto r = co_await ep.recv(buf);
    if (!r) co_return;
    if (!co_await ep.send_from_to({buf.data(), r->length}, r->dst, r->src)) co_return;
    ++*echoed;
  }
}

asio::awaitable<void> drain_all(StackOutput out, std::atomic<int>* drained) {
  std::vector<uint8_t> buf(2048);
  while (co_await out.recv(buf, 16)) ++*drained;
}

// Feeders, echo and output reader on a four-thread context: every datagram is
// either delivered and echoed or counted as dropped.
TEST(StackThreads, ConcurrentCallersOnAMultiThreadContext) {
  asio::io_context ctx(4);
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
  for (auto& f : feeders) f.get();
  auto accounted = [&] {
    auto st = stack->stats();
    return st.rx_delivered + st.rx_queue_full == uint64_t(kFeeders * kEach) &&
           drained.load() == int(st.rx_delivered);
  };
  for (int i = 0; i < 1000 && !accounted(); ++i) std::this_thread::sleep_for(10ms);
  auto st = stack->stats();
  EXPECT_EQ(st.rx_delivered + st.rx_queue_full, uint64_t(kFeeders * kEach));
  EXPECT_EQ(drained.load(), int(st.rx_delivered));
  EXPECT_EQ(echoed.load(), int(st.rx_delivered));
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
  asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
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
