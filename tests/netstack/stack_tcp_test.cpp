// TCP through whole stacks: scripted segments in virtual time (limits,
// resets, addresses), and two stacks joined by a lossy pump.

#include <cerrno>
#include <random>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/deadline.h"
#include "netstack/checksum.h"
#include "netstack/ipv4_header.h"
#include "netstack/stack.h"
#include "netstack/tcp_segment.h"
#include "support/addr_literals.h"
#include "support/io_runner.h"
#include "tcp_sim.h"
#include "test_packets.h"

namespace netstack {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::run;
using testing::settle;

using support::ip;
// Builds an IPv4 socket address from dotted text and a port, in the form that `local_addr`,
// `peer_addr` and accept results are compared against.
base::SocketAddr sa(const char* text, uint16_t port) {
  return base::SocketAddr(asio::ip::make_address_v4(text), port);
}

// One TCP segment the stack sent, with the source and destination taken from the IPv4 header that
// carried it; `seg` is parsed out of `bytes`, so the two belong together.
struct Seg {
  base::Ipv4 src, dst;
  TcpSegment seg;
  std::vector<uint8_t> bytes;  // keeps `seg.payload` valid
};

// Builds a complete IPv4/TCP packet as a scripted peer would send it, with a fixed 65535 window.
// The result is copied into a vector so it can be passed to `input()` and kept after the built
// packet goes away.
std::vector<uint8_t> tcp_packet(base::Ipv4 src, uint16_t sport, base::Ipv4 dst, uint16_t dport,
                                uint32_t seq, uint32_t ack, uint8_t flags,
                                std::span<const uint8_t> payload = {}) {
  TcpTuple t{src, sport, dst, dport};
  TcpHeaderOut h;
  h.seq = seq;
  h.ack = ack;
  h.flags = flags;
  h.window = 65535;
  auto pkt = build_tcp_packet(t, h, payload, {}, 1);
  auto s = pkt.as_slice();
  return {s.begin(), s.end()};
}

// Fixture driving one Stack on a single io_context with a ManualClock, so TCP timers fire only
// when a test calls `clock->advance`. `taken` counts the output packets already pulled, which lets
// `drain` read exactly what is new.
class StackTcpTest : public ::testing::Test {
 protected:
  // Replaces any earlier stack. Tests that call it again inside a loop must also reset `taken`,
  // because `drain` compares it with the new stack's `tx_packets`.
  void make(StackConfig cfg = {}) {
    auto s = Stack::create(ctx.get_executor(), cfg, clock);
    ASSERT_TRUE(s);
    stack = *s;
  }
  void SetUp() override { make(); }
  // Asserts only that the send completed without error. A packet the stack then drops still passes
  // here: the half-open test feeds 1100 SYNs this way although 76 of them are discarded.
  void input(const std::vector<uint8_t>& pkt) { ASSERT_TRUE(*run(ctx, stack->input().send(pkt))); }
  // Every packet the stack sent since the last call.
  std::vector<Seg> drain() {
    // Settling first lets the stack react to the last input, so every reply is already counted in
    // `tx_packets` before the loop reads it.
    settle(ctx);
    std::vector<Seg> out;
    // Reads only as many packets as the counter shows beyond `taken`, so `recv` is called only
    // when a packet should be waiting and the test does not hang on an empty output.
    while (stack->stats().tx_packets > taken) {
      auto pkt = run(ctx, stack->output().recv());
      // An empty or failed receive ends the drain early and leaves `taken` behind the counter.
      if (!pkt || !*pkt) break;
      ++taken;
      auto bytes = (*pkt)->as_slice();
      Seg s;
      s.bytes.assign(bytes.begin(), bytes.end());
      auto h = parse_ipv4_header(s.bytes, true);
      // Packets that are not TCP, or do not parse, are still counted in `taken` but are not
      // returned.
      if (!h || h->proto != kProtoTcp) continue;
      s.src = h->src;
      s.dst = h->dst;
      auto seg = parse_tcp(std::span<const uint8_t>(s.bytes).subspan(h->header_len));
      if (!seg) continue;
      s.seg = *seg;
      out.push_back(std::move(s));
    }
    return out;
  }
  // Completes the handshake of a scripted client; false when no SYN-ACK came.
  bool handshake(base::Ipv4 src, uint16_t sport, base::Ipv4 dst, uint16_t dport) {
    input(tcp_packet(src, sport, dst, dport, 1000, 0, tcp_flags::kSyn));
    std::optional<uint32_t> isn;
    for (auto& s : drain()) {
      // Matching on the client's port picks this handshake's SYN-ACK out of packets that answer
      // earlier clients.
      if (s.seg.flags == (tcp_flags::kSyn | tcp_flags::kAck) && s.seg.dst_port == sport) {
        isn = s.seg.seq;
      } else {
        stray.push_back(std::move(s));
      }
    }
    if (!isn) return false;
    input(tcp_packet(src, sport, dst, dport, 1001, *isn + 1, tcp_flags::kAck));
    return true;
  }

  asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Stack> stack;
  uint64_t taken = 0;
  std::vector<Seg> stray;  // what `handshake` saw besides its SYN-ACK
};

TEST_F(StackTcpTest, ListenerAcceptsAnyDestinationWithBothAddresses) {
  auto l = stack->listen_tcp();
  ASSERT_TRUE(l);
  // The two clients aim at unrelated addresses and ports, and the listener takes both, so it is
  // not bound to one destination.
  ASSERT_TRUE(handshake(ip("10.26.0.2"), 50000, ip("10.26.0.3"), 80));
  ASSERT_TRUE(handshake(ip("172.16.1.1"), 1234, ip("8.8.8.8"), 443));
  // `has_tcp` takes the tuple in the order the peer sent it, remote side first; the reversed tuple
  // names no connection.
  EXPECT_TRUE(stack->has_tcp(ip("10.26.0.2"), 50000, ip("10.26.0.3"), 80));
  EXPECT_FALSE(stack->has_tcp(ip("10.26.0.3"), 80, ip("10.26.0.2"), 50000));
  // Connections come out of `accept` in handshake order. Each one reports, as its local address,
  // the address the client aimed at.
  auto a = run(ctx, l->accept());
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->stream.local_addr(), sa("10.26.0.3", 80));
  EXPECT_EQ((*a)->stream.peer_addr(), sa("10.26.0.2", 50000));
  EXPECT_EQ((*a)->addr, sa("10.26.0.2", 50000));
  auto b = run(ctx, l->accept());
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->stream.local_addr(), sa("8.8.8.8", 443));
  EXPECT_EQ(stack->tcp_connection_count(), 2u);
}

TEST_F(StackTcpTest, HalfOpenLimitDropsFurtherSyns) {
  auto l = stack->listen_tcp();
  ASSERT_TRUE(l);
  // 1100 SYNs from distinct source ports: 1024 become half-open and get a SYN-ACK each, and the
  // other 76 are counted in `tcp_syn_dropped` without any reply.
  for (uint16_t i = 0; i < 1100; ++i) {
    input(
        tcp_packet(ip("10.1.0.1"), uint16_t(10000 + i), ip("10.2.0.1"), 80, 7, 0, tcp_flags::kSyn));
  }
  auto out = drain();
  EXPECT_EQ(out.size(), 1024u);  // one SYN-ACK each, the rest silently dropped
  EXPECT_EQ(stack->tcp_half_open(), 1024u);
  EXPECT_EQ(stack->stats().tcp_syn_dropped, 76u);
  // Half-open connections that never complete give up and free their places.
  for (int i = 0; i < 200; ++i) {
    // Stepping one second at a time for 200 s, with a settle after each step, lets each timer that
    // falls due run in turn rather than all at once.
    clock->advance(1s);
    settle(ctx);
  }
  (void)drain();
  EXPECT_EQ(stack->tcp_half_open(), 0u);
  EXPECT_EQ(stack->tcp_connection_count(), 0u);
}

TEST_F(StackTcpTest, AcceptQueueHoldsOneHundredTwentyEight) {
  auto l = stack->listen_tcp();
  ASSERT_TRUE(l);
  for (uint16_t i = 0; i < 130; ++i) {
    // 130 completed handshakes against a queue of 128, and nothing accepted meanwhile.
    ASSERT_TRUE(handshake(ip("10.1.0.1"), uint16_t(20000 + i), ip("10.2.0.1"), 80));
  }
  auto out = drain();
  // The resets for refused clients can show up in a later handshake's drain, so `stray` is merged
  // in before counting.
  out.insert(out.begin(), stray.begin(), stray.end());
  // The two beyond the queue were refused.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].seg.has(tcp_flags::kRst));
  EXPECT_EQ(stack->stats().tcp_accept_dropped, 2u);
  // All 128 queued connections can still be accepted.
  for (int i = 0; i < 128; ++i) {
    auto a = run(ctx, l->accept());
    ASSERT_TRUE(a && *a) << i;
  }
}

TEST_F(StackTcpTest, SegmentsForNoConnectionGetReset) {
  struct Case {
    const char* what;
    uint8_t flags;
    bool listen;
    bool reset;
  };
  // A SYN with no listener and an ACK that matches no connection are both refused with an RST. An
  // RST for no connection gets no reply.
  const Case cases[] = {
      {"SYN without a listener", tcp_flags::kSyn, false, true},
      {"ACK for no connection", tcp_flags::kAck, true, true},
      {"RST for no connection", tcp_flags::kRst, true, false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh stack, so earlier cases leave no connections or counted packets
    // behind; `taken` is reset to match.
    make();
    taken = 0;
    std::optional<TcpListener> l;
    if (c.listen) l = *stack->listen_tcp();
    input(tcp_packet(ip("10.1.0.1"), 999, ip("10.2.0.1"), 80, 5, 77, c.flags));
    auto out = drain();
    ASSERT_EQ(out.size(), c.reset ? 1u : 0u) << c.what;
    if (c.reset) {
      EXPECT_TRUE(out[0].seg.has(tcp_flags::kRst)) << c.what;
      EXPECT_EQ(out[0].src, ip("10.2.0.1")) << c.what;
      EXPECT_EQ(out[0].seg.dst_port, 999) << c.what;
    }
  }
}

TEST_F(StackTcpTest, ClosedListenerResetsLaterSynsAndPendingConnections) {
  auto l = stack->listen_tcp();
  ASSERT_TRUE(l);
  ASSERT_TRUE(handshake(ip("10.1.0.1"), 3000, ip("10.2.0.1"), 80));
  (void)drain();
  l->close();
  auto out = drain();
  ASSERT_EQ(out.size(), 1u);  // the connection nobody accepted
  EXPECT_TRUE(out[0].seg.has(tcp_flags::kRst));
  // A new SYN from port 3001 after the close is refused with an RST instead of starting a
  // half-open connection.
  input(tcp_packet(ip("10.1.0.1"), 3001, ip("10.2.0.1"), 80, 1, 0, tcp_flags::kSyn));
  out = drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].seg.has(tcp_flags::kRst));
  EXPECT_EQ(stack->tcp_connection_count(), 0u);
  // A new listener may be opened.
  EXPECT_TRUE(stack->listen_tcp());
}

TEST_F(StackTcpTest, ActiveOpenRefusesImpossibleAddresses) {
  struct Case {
    const char* what;
    base::SocketAddr local, remote;
  };
  const Case cases[] = {
      {"unspecified source", sa("0.0.0.0", 5000), sa("10.99.0.1", 80)},
      {"multicast source", sa("224.0.0.1", 5000), sa("10.99.0.1", 80)},
      {"broadcast source", sa("255.255.255.255", 5000), sa("10.99.0.1", 80)},
      {"source port 0", sa("10.26.0.9", 0), sa("10.99.0.1", 80)},
      {"destination port 0", sa("10.26.0.9", 5000), sa("10.99.0.1", 0)},
  };
  // Each impossible address fails with EADDRNOTAVAIL; `run` returns a result at once, so no
  // handshake is waited for.
  for (const auto& c : cases) {
    auto r = run(ctx, stack->connect_tcp(c.local, c.remote));
    ASSERT_TRUE(r) << c.what;
    ASSERT_FALSE(*r) << c.what;
    EXPECT_TRUE(r->error().is_os(EADDRNOTAVAIL)) << c.what;
  }
  // The same 4-tuple twice: the second is refused while the first waits.
  bool first_done = false;
  std::optional<base::Result<TcpStream>> first;
  // The first connect is spawned so it can wait for a reply while the test keeps control;
  // `run_into` stores its result in `first` and sets `first_done`.
  asio::co_spawn(ctx,
                 testing::run_into(stack->connect_tcp(sa("10.26.0.9", 5000), sa("10.99.0.1", 80)),
                                   &first, &first_done),
                 asio::detached);
  settle(ctx);
  // Exactly one SYN left, from the requested local address, offering a window shift of 4.
  auto syn = drain();
  ASSERT_EQ(syn.size(), 1u);
  EXPECT_EQ(syn[0].src, ip("10.26.0.9"));
  EXPECT_EQ(syn[0].seg.options.window_shift, 4);
  auto second = run(ctx, stack->connect_tcp(sa("10.26.0.9", 5000), sa("10.99.0.1", 80)));
  ASSERT_TRUE(second && !*second);
  EXPECT_TRUE(second->error().is_os(EADDRNOTAVAIL));
  // RST to the SYN: refused.
  input(tcp_packet(ip("10.99.0.1"), 80, ip("10.26.0.9"), 5000, 0, syn[0].seg.seq + 1,
                   tcp_flags::kRst | tcp_flags::kAck));
  settle(ctx);
  ASSERT_TRUE(first_done);
  ASSERT_FALSE(*first);
  EXPECT_TRUE(first->error().is_os(ECONNREFUSED));
}

TEST_F(StackTcpTest, ClosedStackEndsConnectionsAndOperations) {
  auto l = stack->listen_tcp();
  ASSERT_TRUE(l);
  ASSERT_TRUE(handshake(ip("10.1.0.1"), 3000, ip("10.2.0.1"), 80));
  auto a = run(ctx, l->accept());
  ASSERT_TRUE(a && *a);
  auto stream = (*a)->stream;
  std::vector<uint8_t> buf(100);
  bool done = false;
  std::optional<base::Result<size_t>> r;
  // The spawned read stays pending because the peer sent no data.
  asio::co_spawn(ctx, testing::run_into(stream.read(buf), &r, &done), asio::detached);
  settle(ctx);
  EXPECT_FALSE(done);
  // Closing the stack completes the pending read with "ip stack close" and removes every
  // connection. Later writes and accepts on the old handles fail as well.
  stack->close();
  settle(ctx);
  ASSERT_TRUE(done);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text(), "ip stack close");
  EXPECT_EQ(stack->tcp_connection_count(), 0u);
  auto w = run(ctx, stream.write(buf));
  ASSERT_TRUE(w && !*w);
  auto acc = run(ctx, l->accept());
  ASSERT_TRUE(acc && !*acc);
  EXPECT_EQ(acc->error().text(), "ip stack close");
}

// Random TCP segments (valid checksums, random flags, numbers, windows and
// options, some of them malformed) at a listener with live connections:
// nothing crashes, memory stays bounded, and everything is freed in time.
TEST_F(StackTcpTest, RandomSegmentsFuzz) {
  auto l = stack->listen_tcp();
  ASSERT_TRUE(l);
  // A fixed seed makes every run send the same 30000 segments.
  std::mt19937 rng(777);
  auto rnd = [&](uint32_t n) { return uint32_t(rng() % n); };
  const auto src = ip("10.1.0.1");
  const auto dst = ip("10.2.0.1");
  // A few real connections to aim at.
  for (uint16_t p = 0; p < 4; ++p) {
    ASSERT_TRUE(handshake(src, uint16_t(40000 + p), dst, 80));
  }
  std::vector<TcpStream> held;
  for (int i = 0; i < 4; ++i) {
    auto a = run(ctx, l->accept());
    ASSERT_TRUE(a && *a);
    held.push_back((*a)->stream);
  }
  const int kSegments = 30000;
  for (int i = 0; i < kSegments; ++i) {
    // One segment in four carries 0 to 40 option bytes in steps of 4, and one in three carries a
    // payload under 1400 bytes. All bytes start random before the fields below are set.
    size_t opt_len = rnd(4) == 0 ? 4 * rnd(11) : 0;
    size_t pay = rnd(3) == 0 ? rnd(1400) : 0;
    std::vector<uint8_t> seg(20 + opt_len + pay);
    for (auto& b : seg) b = uint8_t(rng());
    // Source ports 40000 to 40007 overlap the four live connections on 40000 to 40003, so many
    // segments land on existing state.
    uint16_t sport = uint16_t(40000 + rnd(8));
    seg[0] = uint8_t(sport >> 8);
    seg[1] = uint8_t(sport);
    seg[2] = 0;
    // Half the segments go to port 80, where the listener is; the rest go to a random port below
    // 256.
    seg[3] = uint8_t(rnd(2) ? 80 : rnd(256));
    // The data offset nibble is set to the real header length, 5 to 15 words, so option parsing is
    // reached instead of the segment being rejected on length.
    seg[12] = uint8_t(((20 + opt_len) / 4) << 4);
    // Half the time the two top bits of the flags byte are cleared.
    if (rnd(2)) seg[13] &= 0x3F;
    if (rnd(2)) {  // plausible options: right kinds, sometimes wrong lengths
      for (size_t k = 20; k + 4 <= 20 + opt_len; k += 4) {
        // At each 4-byte step the kind is 1 to 8 and the length is 0 to 11.
        seg[k] = uint8_t(1 + rnd(8));
        seg[k + 1] = uint8_t(rnd(12));
      }
    }
    // The checksum field is zeroed, the pseudo-header and segment are summed in ones' complement,
    // and the complement is stored high byte first. Valid checksums mean most segments reach TCP
    // processing.
    seg[16] = seg[17] = 0;
    uint16_t sum =
        ones_add(pseudo_header_sum(src, dst, kProtoTcp, uint32_t(seg.size())), ones_sum(seg));
    seg[16] = uint8_t(~sum >> 8);
    seg[17] = uint8_t(~sum);
    testing::IpSpec s;
    s.src = src;
    s.dst = dst;
    s.proto = kProtoTcp;
    auto pkt = testing::ip_packet(s, seg);
    if (rnd(20) == 0) pkt[rnd(uint32_t(pkt.size()))] ^= 0x10;  // and a bad checksum now and then
    input(pkt);
    // Every 500 segments the clock moves 1 s. The connection count must stay within the 1024
    // half-open places plus the four established connections.
    if (i % 500 == 0) {
      clock->advance(1s);
      (void)drain();
      ASSERT_LE(stack->tcp_connection_count(), size_t(1024 + 4));
    }
    // Dropping the accepted handles halfway lets the second half hit connections whose handles are
    // gone.
    if (i == kSegments / 2) held.clear();  // released in the middle of it
  }
  (void)drain();
  // Everything ends: handshakes time out, closing states end at 60 s.
  for (int i = 0; i < 300; ++i) {
    clock->advance(1s);
    settle(ctx);
    (void)drain();
  }
  EXPECT_EQ(stack->tcp_connection_count(), 0u);
  EXPECT_EQ(stack->tcp_half_open(), 0u);
  // Shows that the corrupted packets did reach the stack's transport checks and were counted
  // there.
  EXPECT_GT(stack->stats().rx_bad_transport, 0u);
}

// ---- two stacks over a lossy pump, real time ----

struct PumpConfig {
  // Per-packet probabilities; `chance` treats zero as never. `seed` is overwritten by
  // `TwoStacks::start`.
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;
  uint32_t seed = 1;
};

// Moves packets from one stack's output into the other's input. A lost packet is skipped; a
// duplicate is sent as a clone before the original; a reordered packet is held until the next one
// has passed. At most one packet is held at a time. The loop ends when either side fails, and any
// held packet is dropped.
asio::awaitable<void> pump(StackOutput from, StackInput to, PumpConfig cfg) {
  std::mt19937 rng(cfg.seed);
  // A random number is drawn only when p > 0, so with all probabilities zero the pump forwards
  // every packet in order.
  auto chance = [&](double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(rng) < p; };
  std::optional<base::TransmissionBuffer> held;
  while (true) {
    auto pkt = co_await from.recv();
    if (!pkt) co_return;
    if (chance(cfg.loss)) continue;
    if (chance(cfg.duplicate)) {
      auto copy = pkt->clone();
      auto sent = co_await to.send(std::move(copy));
      if (!sent) co_return;
    }
    if (!held && chance(cfg.reorder)) {
      held = std::move(*pkt);
      continue;
    }
    auto sent = co_await to.send(std::move(*pkt));
    if (!sent) co_return;
    // The held packet is sent right after the next packet, so it arrives one place late.
    if (held) {
      auto h = std::move(*held);
      held.reset();
      auto s2 = co_await to.send(std::move(h));
      if (!s2) co_return;
    }
  }
}

// Futures need results that can be built empty.
template <class T>
asio::awaitable<std::optional<T>> opt(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Fixture joining two stacks, created without the test clock, on a two-thread IoRunner, with a
// pump in each direction.
class TwoStacks : public ::testing::Test {
 protected:
  void start(PumpConfig ab = {}, PumpConfig ba = {}, StackConfig cfg = {}) {
    a = *Stack::create(io.io().get_executor(), cfg);
    b = *Stack::create(io.io().get_executor(), cfg);
    // Fixed seeds, one per direction, make loss patterns repeatable and different each way. Any
    // seed passed in is replaced.
    ab.seed = 11;
    ba.seed = 12;
    asio::co_spawn(io.io(), pump(a->output(), b->input(), ab), asio::detached);
    asio::co_spawn(io.io(), pump(b->output(), a->input(), ba), asio::detached);
  }
  // Closing both stacks makes their outputs fail, which ends the two pumps.
  void TearDown() override {
    if (a) a->close();
    if (b) b->close();
  }
  test_support::IoRunner io{2};
  std::shared_ptr<Stack> a;  // listens
  std::shared_ptr<Stack> b;  // opens
};

// Writes `total` bytes in chunks of up to 50000. Each byte is `TcpSim::pattern` of its absolute
// offset, so the receiver's digest can be compared with the one returned here. The write shutdown
// afterwards lets the peer's `read_and_hash` see end of stream and finish.
asio::awaitable<base::Result<std::array<uint8_t, 32>>> send_and_hash(TcpStream s, size_t total) {
  std::vector<uint8_t> buf(50000);
  testing::Sha256 sha;
  size_t sent = 0;
  while (sent < total) {
    size_t n = std::min(buf.size(), total - sent);
    for (size_t i = 0; i < n; ++i) buf[i] = testing::TcpSim::pattern(sent + i);
    auto w = co_await s.write_all({buf.data(), n});
    if (!w) co_return base::fail(std::move(w.error()));
    sha.update(buf.data(), n);
    sent += n;
  }
  auto sh = s.shutdown_write();
  if (!sh) co_return base::fail(std::move(sh.error()));
  co_return sha.digest();
}

// Reads until a zero-length read, hashing and counting as it goes. `got` is updated live so a
// timed-out test can print how far it got.
asio::awaitable<base::Result<std::array<uint8_t, 32>>> read_and_hash(TcpReadHalf s, size_t* got) {
  std::vector<uint8_t> buf(30000);
  testing::Sha256 sha;
  while (true) {
    auto r = co_await s.read(buf);
    if (!r) co_return base::fail(std::move(r.error()));
    if (*r == 0) break;
    sha.update(buf.data(), *r);
    *got += *r;
  }
  co_return sha.digest();
}

struct Digests {
  std::array<uint8_t, 32> sent, received;
};

// Sends `total` bytes on `w` while reading everything from `r`.
asio::awaitable<base::Result<Digests>> exchange(TcpStream s, size_t total, size_t* got) {
  // `split` gives the read half, and the write goes through a copy of the stream. `&&` runs
  // sending and reading concurrently and waits for both, so each side keeps draining the peer's
  // data while its own writes wait.
  auto [r, w] = s.split();
  auto reading = read_and_hash(r, got);
  auto sending = send_and_hash(TcpStream(s), total);
  auto both = std::move(sending) && std::move(reading);
  auto [sent, received] = co_await std::move(both);
  if (!sent) co_return base::fail(std::move(sent.error()));
  if (!received) co_return base::fail(std::move(received.error()));
  co_return Digests{*sent, *received};
}

asio::awaitable<base::Result<Digests>> accept_and_exchange(TcpListener l, size_t total,
                                                           size_t* got) {
  auto acc = co_await l.accept();
  if (!acc) co_return base::fail(std::move(acc.error()));
  co_return co_await exchange(acc->stream, total, got);
}

asio::awaitable<base::Result<Digests>> connect_and_exchange(std::shared_ptr<Stack> s, size_t total,
                                                            size_t* got) {
  auto c = co_await s->connect_tcp(sa("10.26.0.9", 50000), sa("192.168.77.5", 80));
  if (!c) co_return base::fail(std::move(c.error()));
  co_return co_await exchange(*c, total, got);
}

TEST_F(TwoStacks, LossyLinkCarriesFourMegabytesEachWay) {
  // Each direction loses 2%, duplicates 1% and reorders 3% of packets. The seed field here is
  // replaced in `start`.
  PumpConfig lossy{0.02, 0.01, 0.03, 0};
  start(lossy, lossy);
  auto l = *a->listen_tcp();
  // 4 << 20 is 4194304 bytes each way.
  const size_t total = 4 << 20;
  size_t got_a = 0, got_b = 0;
  auto fa = asio::co_spawn(io.io(), accept_and_exchange(l, total, &got_a), asio::use_future);
  auto fb = asio::co_spawn(io.io(), connect_and_exchange(b, total, &got_b), asio::use_future);
  // On timeout the message shows the bytes received so far, plus packet, drop and connection
  // counts from both stacks.
  ASSERT_EQ(fa.wait_for(120s), std::future_status::ready)
      << got_a << " " << got_b << " out a " << a->stats().tx_packets << " b "
      << b->stats().tx_packets << " drops " << a->stats().tcp_out_dropped << " "
      << b->stats().tcp_out_dropped << " conns " << a->tcp_connection_count();
  ASSERT_EQ(fb.wait_for(120s), std::future_status::ready);
  auto ra = fa.get();
  auto rb = fb.get();
  ASSERT_TRUE(ra) << ra.error().full();
  ASSERT_TRUE(rb) << rb.error().full();
  EXPECT_EQ(got_a, total);
  EXPECT_EQ(got_b, total);
  // Each side's received digest must equal the other's sent digest: the data arrived whole and in
  // order despite loss, duplication and reordering.
  EXPECT_EQ(ra->received, rb->sent);
  EXPECT_EQ(rb->received, ra->sent);
}

struct Pairs {
  std::vector<TcpStream> opened, accepted;
};

// Opens `n` connections from `s` and accepts each on `l` before the next, so
// the accept queue never overflows however slowly this task runs.
asio::awaitable<base::Result<Pairs>> open_many(std::shared_ptr<Stack> s, TcpListener l, int n) {
  Pairs out;
  for (int i = 0; i < n; ++i) {
    // Client ports 20000 to 20499 give each of the 500 connections its own tuple.
    auto c = co_await s->connect_tcp(sa("10.26.0.9", uint16_t(20000 + i)), sa("192.168.77.5", 80));
    if (!c) co_return base::fail(std::move(c.error()));
    out.opened.push_back(*c);
    auto a = co_await l.accept();
    if (!a) co_return base::fail(std::move(a.error()));
    out.accepted.push_back(a->stream);
  }
  co_return out;
}

asio::awaitable<base::Result<size_t>> read_one(TcpStream s) {
  std::vector<uint8_t> buf(10);
  co_return co_await s.read(buf);
}

TEST_F(TwoStacks, DroppingAStackEndsItsFiveHundredConnections) {
  start();
  auto l = *a->listen_tcp();
  auto f = asio::co_spawn(io.io(), opt(open_many(b, l, 500)), asio::use_future);
  ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
  auto pairs = f.get();
  ASSERT_TRUE(pairs && *pairs);
  auto* accepted = &(*pairs)->accepted;
  auto* opened = &(*pairs)->opened;
  EXPECT_EQ(a->tcp_connection_count(), 500u);
  EXPECT_EQ(b->tcp_connection_count(), 500u);
  // A read waits on one of them when the stack goes.
  auto pending = asio::co_spawn(io.io(), read_one((*accepted)[7]), asio::use_future);
  // Resetting the test's only pointer to `a` fails the pending read with "ip stack close".
  // `TearDown` then skips `a`.
  a.reset();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ip stack close");
  accepted->clear();
  // The other side closes its handles: their FINs go nowhere, and the
  // connections end by the closing time limit (not waited for here).
  opened->clear();
  // `close()` removes b's connections at once, so the count is zero without waiting for the
  // closing limit.
  b->close();
  EXPECT_EQ(b->tcp_connection_count(), 0u);
}

asio::awaitable<bool> read_with_deadline(TcpStream s, std::vector<uint8_t>* buf) {
  // `with_deadline` yields no value when the 20 ms pass before the read completes.
  auto r = co_await base::async::with_deadline(20ms, s.read(*buf));
  co_return r.has_value();
}

TEST_F(TwoStacks, CancelledReadLosesNothing) {
  start();
  auto l = *a->listen_tcp();
  auto fb = asio::co_spawn(io.io(), opt(b->connect_tcp(sa("10.26.0.9", 4000), sa("1.2.3.4", 80))),
                           asio::use_future);
  auto accepted = io.run([&] { return opt(l.accept()); });
  ASSERT_TRUE(accepted && *accepted);
  auto acc = &**accepted;
  auto connected = fb.get();
  ASSERT_TRUE(connected && *connected);
  auto c = &**connected;
  std::vector<uint8_t> buf(64);
  // Nothing has been written yet, so the read must time out and be abandoned.
  EXPECT_FALSE(io.run([&] { return read_with_deadline(acc->stream, &buf); }));
  auto msg = testing::pattern(40);
  auto w = io.run([&] { return c->write_all(msg); });
  ASSERT_TRUE(w);
  size_t have = 0;
  // The 40 bytes may arrive in pieces, each placed at offset `have`. The full message must arrive
  // although a read was abandoned before it was written.
  while (have < msg.size()) {
    auto r = io.run([&] { return acc->stream.read(std::span(buf).subspan(have)); });
    ASSERT_TRUE(r && *r > 0);
    have += *r;
  }
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 40), msg);
}

}  // namespace
}  // namespace netstack
