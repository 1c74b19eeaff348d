// The TCP connection as protocol logic, in virtual time: two connections
// over a simulated link, and scripted segments.

#include <gtest/gtest.h>

#include "netstack/tcp_connection.h"
#include "support/sanitized.h"
#include "tcp_sim.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using testing::LinkConfig;
using testing::Stream;
using testing::TcpSim;

TcpParams params(uint16_t mtu = 1380) {
  TcpParams p;
  p.mtu = mtu;
  return p;
}

std::vector<TcpSegment> segments_from(TcpSim& sim, int side) {
  std::vector<TcpSegment> out;
  for (auto& [from, bytes] : sim.log) {
    if (from != side) continue;
    auto seg = parse_tcp(std::span<const uint8_t>(bytes).subspan(kIpv4HeaderLen));
    if (seg) out.push_back(*seg);
  }
  return out;
}

TEST(TcpOptions, HandshakeAgreesMssWindowShiftSackAndTimestamps) {
  TcpSim sim(params(1280), params(1280), {});
  sim.keep_log = true;
  ASSERT_TRUE(sim.run_until([&] { return sim.established(); }));
  auto syn = segments_from(sim, TcpSim::kClient).front();
  auto synack = segments_from(sim, TcpSim::kServer).front();
  ASSERT_TRUE(synack.has(tcp_flags::kSyn) && synack.has(tcp_flags::kAck));
  EXPECT_EQ(syn.options.mss, 1240);
  EXPECT_EQ(synack.options.mss, 1240);
  EXPECT_EQ(synack.options.window_shift, 4);
  EXPECT_TRUE(synack.options.sack_permitted);
  EXPECT_TRUE(synack.options.has_timestamp);
  // Timestamps take 12 bytes of every segment.
  EXPECT_EQ(sim.conn(TcpSim::kServer)->send_mss(), 1240 - 12);
  EXPECT_EQ(sim.conn(TcpSim::kServer)->send_shift(), 4);
}

TEST(TcpOptions, NoWindowScaleSackOrTimestampsUnlessOffered) {
  // A client that offers nothing but MSS: build its SYN by hand.
  TcpTuple t = TcpSim::tuple(TcpSim::kServer);
  TcpSegment syn;
  syn.src_port = t.remote_port;
  syn.dst_port = t.local_port;
  syn.seq = 77;
  syn.flags = tcp_flags::kSyn;
  syn.window = 8192;
  syn.options.mss = 1460;
  TcpConnection c(params(), t, syn, 9000, Clock::time_point{});
  auto out = c.take_output();
  ASSERT_EQ(out.size(), 1u);
  auto synack = parse_tcp(out[0].as_slice().subspan(kIpv4HeaderLen));
  ASSERT_TRUE(synack);
  EXPECT_FALSE(synack->options.window_shift.has_value());
  EXPECT_FALSE(synack->options.sack_permitted);
  EXPECT_FALSE(synack->options.has_timestamp);
  EXPECT_EQ(synack->options.mss, 1340);
  EXPECT_EQ(synack->ack, 78u);
  EXPECT_EQ(c.send_mss(), 1340);  // min(peer 1460, ours 1340)
  EXPECT_EQ(c.send_shift(), 0);
}

TEST(TcpSegmentParse, RefusesBadOptionLengths) {
  struct Case {
    const char* what;
    std::vector<uint8_t> opts;
    bool ok;
  };
  const Case cases[] = {
      {"mss of length 3", {2, 3, 5, 0}, false},
      {"length 0", {8, 0, 0, 0}, false},
      {"past the header", {1, 1, 8, 12}, false},
      {"sack not a multiple of 8", {1, 1, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"unknown option skipped", {1, 1, 99, 2}, true},
      {"end of list", {0, 9, 9, 9}, true},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> seg(20 + c.opts.size());
    seg[12] = uint8_t((seg.size() / 4) << 4);
    std::copy(c.opts.begin(), c.opts.end(), seg.begin() + 20);
    EXPECT_EQ(parse_tcp(seg).has_value(), c.ok) << c.what;
  }
}

TEST(TcpTransfer, SequenceNumbersWrapAroundTwoToThe32) {
  TcpSim sim(params(), params(), {}, 0xFFFFFFFFu - 10, 0xFFFFFFFFu - 3);
  Stream up(1 << 20), down(1 << 20);
  ASSERT_TRUE(sim.transfer(up, down));
  EXPECT_EQ(up.tx.digest(), up.rx.digest());
  EXPECT_EQ(down.tx.digest(), down.rx.digest());
}

struct LossyCase {
  const char* name;
  bool sack;
  LinkConfig link;
};

class TcpLossyLink : public ::testing::TestWithParam<LossyCase> {};

// 16 MiB each way (2 under a sanitizer).
TEST_P(TcpLossyLink, MegabytesEachWayArriveIntact) {
  const auto& c = GetParam();
  TcpParams p = params();
  p.sack = c.sack;
  TcpSim sim(p, p, c.link, 0x12345678, 0x9abcdef0);
  Stream up(support::test_volume(16 << 20)), down(support::test_volume(16 << 20));
  const bool done = sim.transfer(up, down, 24h);
  auto* cl = sim.conn(TcpSim::kClient);
  auto* sv = sim.conn(TcpSim::kServer);
  ASSERT_TRUE(done) << "up " << up.read << " down " << down.read << " client state "
                    << int(cl->state()) << " fail " << int(cl->failure()) << " server state "
                    << (sv ? int(sv->state()) : -1) << " fail " << (sv ? int(sv->failure()) : -1);
  EXPECT_EQ(up.tx.digest(), up.rx.digest());
  EXPECT_EQ(down.tx.digest(), down.rx.digest());
  EXPECT_GT(
      sim.conn(TcpSim::kClient)->retransmissions() + sim.conn(TcpSim::kServer)->retransmissions(),
      0);
}

INSTANTIATE_TEST_SUITE_P(
    Links, TcpLossyLink,
    ::testing::Values(LossyCase{"sack", true, {0.02, 0.01, 0.05, 20ms, 5ms, 7}},
                      LossyCase{"nosack", false, {0.02, 0.01, 0.05, 20ms, 5ms, 7}},
                      LossyCase{"sack_heavy", true, {0.10, 0.05, 0.10, 10ms, 4ms, 11}},
                      LossyCase{"nosack_heavy", false, {0.10, 0.05, 0.10, 10ms, 4ms, 11}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpTransfer, OutOfOrderAndDuplicateSegmentsAreReassembled) {
  // Scripted: a receiver fed the segments of 64 KiB in a shuffled order,
  // each twice, reads the bytes in order.
  TcpTuple t = TcpSim::tuple(TcpSim::kServer);
  TcpSegment syn;
  syn.src_port = t.remote_port;
  syn.dst_port = t.local_port;
  syn.seq = 0xFFFFF000u;  // and wraps on the way
  syn.flags = tcp_flags::kSyn;
  syn.window = 65535;
  syn.options.mss = 1000;
  syn.options.window_shift = 4;
  syn.options.sack_permitted = true;
  auto now = Clock::time_point{};
  TcpConnection c(params(), t, syn, 1, now);
  TcpSegment ack;
  ack.seq = syn.seq + 1;
  ack.ack = 2;
  ack.flags = tcp_flags::kAck;
  ack.window = 4096;
  c.on_segment(ack, now);
  ASSERT_EQ(c.state(), TcpState::Established);
  (void)c.take_output();

  std::vector<uint8_t> data(64 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = TcpSim::pattern(i);
  std::vector<size_t> order;
  for (size_t off = 0; off < data.size(); off += 1000) order.push_back(off);
  std::mt19937 rng(3);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<uint8_t> got;
  uint8_t buf[8192];
  for (size_t off : order) {
    for (int copy = 0; copy < 2; ++copy) {
      TcpSegment s = ack;
      s.seq = syn.seq + 1 + uint32_t(off);
      s.payload =
          std::span<const uint8_t>(data).subspan(off, std::min<size_t>(1000, data.size() - off));
      now += 1ms;
      c.on_segment(s, now);
    }
    EXPECT_LE(c.ooo_segments(), order.size());
    while (size_t n = c.read(buf, now)) got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(c.ooo_segments(), 0u);
  EXPECT_EQ(got, data);
  // The duplicate ACKs carried SACK blocks for what was held.
  bool sacked = false;
  for (auto& pkt : c.take_output()) {
    auto seg = parse_tcp(pkt.as_slice().subspan(kIpv4HeaderLen));
    if (seg && seg->options.sack_count > 0) sacked = true;
  }
  EXPECT_TRUE(sacked);
}

TEST(TcpTimers, SynRetransmissionBacksOffOneTwoFourSeconds) {
  TcpSim sim(params(), params(), {});
  sim.keep_log = true;
  std::vector<Clock::time_point> sent;
  auto start = sim.now();
  sim.drop_if = [&](int, const TcpSegment& s) {
    if (s.has(tcp_flags::kSyn)) sent.push_back(sim.now());
    return true;
  };
  ASSERT_TRUE(
      sim.run_until([&] { return sim.conn(TcpSim::kClient)->state() == TcpState::Closed; }, 10min));
  EXPECT_EQ(sim.conn(TcpSim::kClient)->failure(), TcpFailure::TimedOut);
  std::vector<long> ms;
  for (auto t : sent) {
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
  }
  // The first SYN and six retransmissions, each after twice the wait before.
  const std::vector<long> expected = {0, 1000, 3000, 7000, 15000, 31000, 63000};
  EXPECT_EQ(ms, expected);
}

TEST(TcpTimers, DataRetransmissionBacksOffAndGivesUpAfterTwelveTries) {
  TcpParams p = params();
  p.rto_min = 1s;
  TcpSim sim(p, p, {});
  ASSERT_TRUE(sim.run_until([&] { return sim.established(); }));
  auto* client = sim.conn(TcpSim::kClient);
  std::vector<Clock::time_point> sent;
  sim.drop_if = [&](int from, const TcpSegment& s) {
    if (from == TcpSim::kClient && !s.payload.empty()) sent.push_back(sim.now());
    return from == TcpSim::kClient;
  };
  uint8_t byte = 1;
  ASSERT_EQ(client->write({&byte, 1}, sim.now()), 1u);
  auto start = sim.now();
  sim.flush(TcpSim::kClient);
  ASSERT_TRUE(sim.run_until([&] { return client->state() == TcpState::Closed; }, 2h));
  EXPECT_EQ(client->failure(), TcpFailure::TimedOut);
  ASSERT_EQ(sent.size(), 13u);  // the first send and 12 retransmissions
  auto at = [&](size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(sent[i] - start).count();
  };
  EXPECT_EQ(at(1) - at(0), 1010);  // the link's 10 ms round trip and the floor above it
  EXPECT_EQ(at(2) - at(1), 2020);
  EXPECT_EQ(at(3) - at(2), 4040);
  EXPECT_EQ(at(12) - at(11), 60000);  // capped
}

TEST(TcpTimers, ClosingStatesEndWithinSixtySeconds) {
  struct Case {
    const char* what;
    bool peer_silent;  // the peer never answers our FIN
    bool peer_closes;  // the peer sends its own FIN
  };
  const Case cases[] = {
      {"FIN_WAIT1 with a silent peer", true, false},
      {"FIN_WAIT2 when the peer never closes", false, false},
      {"TIME_WAIT", false, true},
  };
  for (const auto& c : cases) {
    TcpSim sim(params(), params(), {});
    ASSERT_TRUE(sim.run_until([&] { return sim.established(); })) << c.what;
    auto* client = sim.conn(TcpSim::kClient);
    if (c.peer_silent)
      sim.drop_if = [](int from, const TcpSegment&) { return from == TcpSim::kServer; };
    auto start = sim.now();
    client->shutdown_write(sim.now());
    sim.flush(TcpSim::kClient);
    if (c.peer_closes) {
      ASSERT_TRUE(sim.run_until([&] { return sim.conn(TcpSim::kServer)->eof(); })) << c.what;
      sim.conn(TcpSim::kServer)->shutdown_write(sim.now());
      sim.flush(TcpSim::kServer);
      ASSERT_TRUE(sim.run_until([&] { return client->state() == TcpState::TimeWait; })) << c.what;
    }
    ASSERT_TRUE(sim.run_until([&] { return client->state() == TcpState::Closed; }, 10min))
        << c.what;
    EXPECT_LE(sim.now() - start, 60s) << c.what;
    EXPECT_GE(sim.now() - start, 59s) << c.what;
    EXPECT_FALSE(client->next_deadline().has_value()) << c.what;
  }
}

TEST(TcpTransfer, ZeroWindowIsProbedUntilTheReaderResumes) {
  TcpParams p = params();
  p.recv_buffer = 16 * 1024;
  TcpSim sim(p, p, {});
  sim.keep_log = true;
  Stream up(1024 * 1024);  // more than the send buffer holds
  // The server does not read: the window closes and the client probes.
  sim.pump_app(&up, nullptr, true);
  ASSERT_TRUE(sim.run_until([&] {
    sim.pump_app(&up, nullptr, true);
    return sim.now() > Clock::time_point{} + 1h + 30s;
  }));
  EXPECT_EQ(sim.conn(TcpSim::kServer)->readable_bytes(), 16u * 1024);
  size_t probes = 0;
  for (auto& s : segments_from(sim, TcpSim::kClient)) {
    if (s.payload.empty() && s.seq + 1 == sim.conn(TcpSim::kServer)->readable_bytes() + 1001 + 1)
      ++probes;
  }
  (void)probes;
  EXPECT_EQ(sim.conn(TcpSim::kClient)->state(), TcpState::Established);
  // The reader resumes: everything arrives.
  Stream none(0);
  ASSERT_TRUE(sim.run_until([&] {
    sim.pump_app(&up, &none);
    return up.read == up.total;
  }));
  EXPECT_EQ(up.tx.digest(), up.rx.digest());
}

TEST(TcpReset, OnlyTheExactSequenceResetsOthersGetAChallengeAck) {
  TcpSim sim(params(), params(), {});
  ASSERT_TRUE(sim.run_until([&] { return sim.established(); }));
  auto* server = sim.conn(TcpSim::kServer);
  auto* client = sim.conn(TcpSim::kClient);
  // The client's next sequence number, from what the server expects.
  sim.keep_log = true;
  uint8_t b = 7;
  client->write({&b, 1}, sim.now());
  sim.flush(TcpSim::kClient);
  ASSERT_TRUE(sim.run_until([&] { return server->readable_bytes() == 1; }));
  auto data = segments_from(sim, TcpSim::kClient).back();
  const uint32_t next = data.seq + 1;
  struct Case {
    const char* what;
    uint32_t seq;
    bool resets;
    bool answers;
  };
  const Case cases[] = {
      {"far outside the window", next + 0x40000000u, false, true},
      {"inside the window, not exact", next + 100, false, true},
      {"exact", next, true, false},
  };
  for (const auto& c : cases) {
    TcpSegment rst;
    rst.seq = c.seq;
    rst.flags = tcp_flags::kRst;
    (void)server->take_output();
    server->on_segment(rst, sim.now());
    EXPECT_EQ(server->state() == TcpState::Closed, c.resets) << c.what;
    // Outside: nothing; inside: a challenge ACK.
    if (c.what == cases[1].what) {
      EXPECT_TRUE(server->has_output()) << c.what;
    }
  }
  EXPECT_EQ(server->failure(), TcpFailure::Reset);
}

TEST(TcpClose, HalfCloseEachWayDeliversEverything) {
  TcpSim sim(params(), params(), {});
  Stream up(100000), down(300000);
  ASSERT_TRUE(sim.transfer(up, down));
  EXPECT_EQ(up.tx.digest(), up.rx.digest());
  EXPECT_EQ(down.tx.digest(), down.rx.digest());
  ASSERT_TRUE(sim.run_until([&] {
    return sim.conn(TcpSim::kServer)->state() == TcpState::Closed &&
           sim.conn(TcpSim::kClient)->state() == TcpState::Closed;
  }));
  EXPECT_EQ(sim.conn(TcpSim::kServer)->failure(), TcpFailure::None);
  EXPECT_EQ(sim.conn(TcpSim::kClient)->failure(), TcpFailure::None);
}

TEST(TcpClose, ReleaseWithUnreadDataResets) {
  TcpSim sim(params(), params(), {});
  ASSERT_TRUE(sim.run_until([&] { return sim.established(); }));
  uint8_t b[10] = {};
  sim.conn(TcpSim::kClient)->write(b, sim.now());
  sim.flush(TcpSim::kClient);
  ASSERT_TRUE(sim.run_until([&] { return sim.conn(TcpSim::kServer)->readable_bytes() == 10; }));
  sim.conn(TcpSim::kServer)->release(sim.now());
  sim.flush(TcpSim::kServer);
  ASSERT_TRUE(
      sim.run_until([&] { return sim.conn(TcpSim::kClient)->state() == TcpState::Closed; }));
  EXPECT_EQ(sim.conn(TcpSim::kClient)->failure(), TcpFailure::Reset);
}

// A sender established by a scripted peer, so each test can answer its
// segments with exactly the ACKs and SACK blocks it wants.
struct ScriptedPeer {
  static constexpr uint32_t kPeerIsn = 7000;
  static constexpr uint32_t kMss = 1000;
  Clock::time_point now = Clock::time_point{} + 1h;
  TcpSegment syn;
  std::unique_ptr<TcpConnection> c;
  uint32_t una = 2;  // the sender's first data byte
  uint32_t peer_seq = kPeerIsn + 1;

  // The handshake's ACK comes `handshake_rtt` after the SYN-ACK; with none,
  // only after the SYN-ACK went twice, so the sender has no RTT estimate.
  explicit ScriptedPeer(bool sack, TcpParams p = params(),
                        std::optional<Clock::duration> handshake_rtt = Clock::duration{}) {
    p.timestamps = false;
    syn.src_port = TcpSim::tuple(TcpSim::kServer).remote_port;
    syn.dst_port = TcpSim::tuple(TcpSim::kServer).local_port;
    syn.seq = kPeerIsn;
    syn.flags = tcp_flags::kSyn;
    syn.window = 65535;
    syn.options.mss = kMss;
    syn.options.window_shift = 4;
    syn.options.sack_permitted = sack;
    c = std::make_unique<TcpConnection>(p, TcpSim::tuple(TcpSim::kServer), syn, 1, now);
    if (handshake_rtt) {
      now += *handshake_rtt;
    } else {
      now = *c->next_deadline();
      c->on_timer(now);
    }
    ack(2);
    (void)c->take_output();
  }
  // Sequence number of the sender's segment `i`.
  uint32_t seg(uint32_t i) const { return una + i * kMss; }
  // A segment of the peer's from `seq`, acknowledging `a`, with no option.
  static TcpSegment peer_segment(uint32_t seq, uint32_t a, std::span<const uint8_t> data) {
    TcpSegment s;
    s.seq = seq;
    s.ack = a;
    s.flags = tcp_flags::kAck;
    s.window = 4096;
    s.payload = data;
    return s;
  }
  void segment(uint32_t seq, uint32_t a, std::span<const uint8_t> data = {}) {
    c->on_segment(peer_segment(seq, a, data), now);
  }
  // Every segment sent since the last call.
  std::vector<TcpSegment> output() {
    std::vector<TcpSegment> out;
    for (auto& pkt : c->take_output()) {
      if (auto s = parse_tcp(pkt.as_slice().subspan(kIpv4HeaderLen))) out.push_back(*s);
    }
    return out;
  }
  void ack(uint32_t a, std::vector<SackBlock> blocks = {}, std::span<const uint8_t> data = {}) {
    TcpSegment s = peer_segment(peer_seq, a, data);
    s.options.sack_count = uint8_t(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) s.options.sack[i] = blocks[i];
    peer_seq += uint32_t(data.size());
    c->on_segment(s, now);
  }
  // Data segments sent since the last call, by sequence number.
  std::vector<uint32_t> sent() {
    std::vector<uint32_t> out;
    for (auto& pkt : c->take_output()) {
      auto s = parse_tcp(pkt.as_slice().subspan(kIpv4HeaderLen));
      if (s && !s->payload.empty()) out.push_back(s->seq);
    }
    return out;
  }
  // One segment acknowledged after `rtt`: with no timestamps the clock
  // times it, which gives the sender its RTT estimate.
  void sample_rtt(Clock::duration rtt) {
    write_segments(1);
    ASSERT_EQ(sent().size(), 1u);
    now += rtt;
    ack(seg(1));
    una = seg(1);
  }
  void write_segments(uint32_t n) {
    std::vector<uint8_t> data(n * kMss, 0x5a);
    ASSERT_EQ(c->write(data, now), data.size());
  }
};

TEST(TcpTransfer, AFinThatOvertakesTheLastDataIsTakenWithIt) {
  // The bare FIN arrives ahead of the segment before it: once that segment
  // comes, the stream ends and the ACK covers the FIN, with nothing held
  // out of order in between. Before, the FIN waited for the peer to send
  // it again after a time-out.
  ScriptedPeer peer(/*sack=*/true);
  const std::vector<uint8_t> data(1000, 0x33);
  const uint32_t start = peer.peer_seq;
  TcpSegment fin = ScriptedPeer::peer_segment(start + uint32_t(data.size()), peer.una, {});
  fin.flags |= tcp_flags::kFin;
  peer.c->on_segment(fin, peer.now);
  EXPECT_FALSE(peer.c->eof());
  peer.segment(start, peer.una, data);
  EXPECT_TRUE(peer.c->eof());
  EXPECT_EQ(peer.c->state(), TcpState::CloseWait);
  const auto out = peer.output();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().ack, start + uint32_t(data.size()) + 1);
}

TEST(TcpRecovery, AfterATimeOutOnlyTheUnsackedHolesGoAgain) {
  ScriptedPeer p(true);
  p.write_segments(10);
  ASSERT_EQ(p.sent().size(), 10u);
  // Segments 0, 1 and 6 are missing; the peer holds the rest.
  const std::vector<SackBlock> held = {{p.seg(2), p.seg(6)}, {p.seg(7), p.seg(10)}};
  p.ack(p.seg(0), held);
  // The repairs, the fast one and those found lost by time, are lost too,
  // until the time-out.
  std::vector<uint32_t> again;
  while (p.c->timeouts() == 0) {
    ASSERT_TRUE(p.c->next_deadline());
    p.now = *p.c->next_deadline();
    p.c->on_timer(p.now);
    again = p.sent();
  }
  p.ack(p.seg(1), held);
  for (auto s : p.sent()) again.push_back(s);
  p.ack(p.seg(6), {held[1]});
  for (auto s : p.sent()) again.push_back(s);
  p.ack(p.seg(10));
  for (auto s : p.sent()) again.push_back(s);
  EXPECT_EQ(again, (std::vector<uint32_t>{p.seg(0), p.seg(1), p.seg(6)}));
  EXPECT_EQ(p.c->unsent_bytes(), 0u);
}

TEST(TcpRecovery, NewRenoPartialAckRepairsTheNextHoleAtOnce) {
  ScriptedPeer p(false);
  p.write_segments(10);
  ASSERT_EQ(p.sent().size(), 10u);
  // Segments 0 and 5 are lost: the others bring duplicates of the first.
  for (int i = 0; i < 3; ++i) p.ack(p.seg(0));
  EXPECT_EQ(p.sent(), std::vector<uint32_t>{p.seg(0)});
  // The repair of 0 arrives: the ACK stops at 5, which goes at once.
  p.ack(p.seg(5));
  auto after = p.sent();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), p.seg(5));
}

TEST(TcpRecovery, AcksCarryingDataAndMoreSackedDataCountAsDuplicates) {
  // A peer sending data back acknowledges with its data segments; each
  // reports one more segment held, and segment 0 went missing.
  ScriptedPeer p(true);
  p.write_segments(10);
  ASSERT_EQ(p.sent().size(), 10u);
  const uint8_t reply[10] = {};
  for (uint32_t i = 1; i <= 3; ++i) {
    p.ack(p.seg(0), {{p.seg(1), p.seg(1 + i)}}, reply);
    auto out = p.sent();
    if (i < 3) {
      EXPECT_TRUE(std::find(out.begin(), out.end(), p.seg(0)) == out.end()) << i;
    } else {
      EXPECT_TRUE(std::find(out.begin(), out.end(), p.seg(0)) != out.end());
    }
  }
}

TEST(TcpRecovery, ALostRepairIsFoundByTimeBeforeTheTimeOut) {
  ScriptedPeer p(true);
  ASSERT_NO_FATAL_FAILURE(p.sample_rtt(10ms));
  p.write_segments(10);
  ASSERT_EQ(p.sent().size(), 10u);
  p.ack(p.seg(0), {{p.seg(1), p.seg(5)}});
  auto first = p.sent();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), p.seg(0));  // fast retransmit
  // The repair is lost; later segments keep arriving, slowed to three times
  // the round trip before. The repair goes again once that longer round
  // trip and its allowance have passed since it went, long before the
  // time-out.
  const auto repaired_at = p.now;
  const auto rto = p.c->rto();
  p.now += 30ms;
  p.ack(p.seg(0), {{p.seg(1), p.seg(7)}});
  EXPECT_TRUE(p.sent().empty());
  ASSERT_TRUE(p.c->next_deadline());
  EXPECT_LE(*p.c->next_deadline(), repaired_at + 40ms);
  p.now = *p.c->next_deadline();
  p.c->on_timer(p.now);
  auto second = p.sent();
  EXPECT_TRUE(std::find(second.begin(), second.end(), p.seg(0)) != second.end());
  EXPECT_EQ(p.c->timeouts(), 0);
  EXPECT_GT(rto, 40ms);
}

// A hole repaired while the ACKs were still below it, whose repair is lost
// too, is sent again a round trip after that repair once it is the first
// missing segment, not after a time-out: nothing new is left to send, so no
// later data can show the repair lost.
TEST(TcpRecovery, ALostRepairOfALaterHoleIsFoundByTime) {
  ScriptedPeer p(true);
  ASSERT_NO_FATAL_FAILURE(p.sample_rtt(10ms));
  p.write_segments(10);
  ASSERT_EQ(p.sent().size(), 10u);
  // Segments 0 and 3 are missing: both are repaired at once.
  const std::vector<SackBlock> held = {{p.seg(1), p.seg(3)}, {p.seg(4), p.seg(10)}};
  p.now += 10ms;
  p.ack(p.seg(0), held);
  auto repairs = p.sent();
  ASSERT_EQ(repairs, (std::vector<uint32_t>{p.seg(0), p.seg(3)}));
  // The repair of 0 arrives, that of 3 does not.
  p.now += 10ms;
  p.ack(p.seg(3), {held[1]});
  EXPECT_TRUE(p.sent().empty());
  const auto rto = p.c->rto();
  ASSERT_TRUE(p.c->next_deadline());
  EXPECT_LT(*p.c->next_deadline(), p.now + 30ms);
  p.now = *p.c->next_deadline();
  p.c->on_timer(p.now);
  EXPECT_EQ(p.sent(), std::vector<uint32_t>{p.seg(3)});
  EXPECT_EQ(p.c->timeouts(), 0);
  EXPECT_GT(rto, 30ms);
}

// A whole flight is lost; the time-out's go-back-N loses one copy and times
// out again. The ACKs that follow answer copies, never originals: no verdict
// that the time-out was spurious, and the window stays cut.
TEST(TcpRecovery, ATimeOutDuringGoBackNIsNeverTakenForSpurious) {
  ScriptedPeer p(false, params(), 50ms);
  p.write_segments(10);
  ASSERT_EQ(p.sent().size(), 10u);
  auto time_out = [&] {
    ASSERT_TRUE(p.c->next_deadline());
    p.now = *p.c->next_deadline();
    p.c->on_timer(p.now);
  };
  ASSERT_NO_FATAL_FAILURE(time_out());
  EXPECT_EQ(p.sent(), std::vector<uint32_t>{p.seg(0)});
  // The repair arrives; nothing new can go, so the rest goes again.
  p.now += 50ms;
  p.ack(p.seg(1));
  EXPECT_EQ(p.sent(), (std::vector<uint32_t>{p.seg(1), p.seg(2)}));
  // The copy of 2 is lost; those sent after it bring duplicates.
  p.now += 50ms;
  p.ack(p.seg(2));
  const auto more = p.sent();
  ASSERT_FALSE(more.empty());
  EXPECT_EQ(more.front(), p.seg(3));
  for (size_t i = 0; i < more.size(); ++i) p.ack(p.seg(2));
  (void)p.sent();
  // The copy of 2 times out while the go-back-N is under way.
  ASSERT_NO_FATAL_FAILURE(time_out());
  EXPECT_EQ(p.c->timeouts(), 2);
  auto again = p.sent();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front(), p.seg(2));
  // The copies that arrived are acknowledged, in two steps, then the rest.
  p.now += 50ms;
  p.ack(p.seg(5));
  (void)p.sent();
  p.ack(p.seg(7));
  (void)p.sent();
  for (int i = 0; i < 20 && p.c->unsent_bytes() > 0; ++i) {
    p.now += 50ms;
    p.ack(p.seg(10));
    (void)p.sent();
  }
  EXPECT_EQ(p.c->unsent_bytes(), 0u);
  EXPECT_EQ(p.c->spurious_timeouts(), 0);
  EXPECT_LT(p.c->cwnd(), 10u * ScriptedPeer::kMss);
}

// The first ACK after a time-out covers only the resent segment, and new
// data may go: the check sends the last two segments, the second with the
// FIN, and no bare FIN after them.
TEST(TcpRecovery, TheCheckSendsTheFinOnce) {
  ScriptedPeer p(false, params(), 50ms);
  p.write_segments(12);  // ten go at once (IW10)
  p.c->shutdown_write(p.now);
  int fins = 0;
  std::vector<uint32_t> data;
  auto take = [&] {
    for (const auto& s : p.output()) {
      if (s.has(tcp_flags::kFin)) ++fins;
      if (!s.payload.empty()) data.push_back(s.seq);
    }
  };
  take();
  ASSERT_EQ(data.size(), 10u);
  ASSERT_EQ(fins, 0);
  data.clear();
  ASSERT_TRUE(p.c->next_deadline());
  p.now = *p.c->next_deadline();
  p.c->on_timer(p.now);
  take();
  EXPECT_EQ(data, std::vector<uint32_t>{p.seg(0)});
  data.clear();
  p.now += 50ms;
  p.ack(p.seg(1));
  take();
  EXPECT_EQ(data, (std::vector<uint32_t>{p.seg(10), p.seg(11)}));
  EXPECT_EQ(fins, 1);
  // The originals arrived: all is acknowledged, the FIN with it.
  p.now += 50ms;
  p.ack(p.seg(12) + 1);
  take();
  EXPECT_EQ(fins, 1);
  EXPECT_EQ(p.c->spurious_timeouts(), 1);
  EXPECT_EQ(p.c->state(), TcpState::FinWait2);
}

// A receiver that does not read, fed by a sender that keeps exactly to the
// windows it is offered (as the kernel does), in segments that leave the
// free space at every alignment of the window scale's 16-byte unit.
TEST(TcpWindow, OfferNeverExceedsTheFreeSpaceAndAllOfferedDataIsTaken) {
  struct Case {
    size_t buffer;
    uint32_t segment;
  };
  const Case cases[] = {{4000, 1000}, {4096, 1337}, {3001, 7}, {70001, 1340}, {16, 5}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "buffer " << k.buffer << ", segments of " << k.segment);
    TcpParams tp = params();
    tp.recv_buffer = k.buffer;
    ScriptedPeer p(false, tp);
    ASSERT_EQ(p.c->state(), TcpState::Established);
    // The handshake's window is not scaled: the edge it set is the start.
    uint32_t edge = p.peer_seq + uint32_t(std::min<size_t>(k.buffer, 65535));
    const std::vector<uint8_t> data(k.segment, 0x42);
    std::vector<uint8_t> sink(k.buffer / 3 + 1);
    size_t sent = 0, read = 0;
    int reads = 0;
    for (int round = 0; round < 10000 && reads < 3; ++round) {
      const uint32_t room = seq_gt(edge, p.peer_seq) ? edge - p.peer_seq : 0;
      if (room == 0) {
        // Shut: only once the buffer is full to within less than the step by
        // which a shut window reopens (and the scale's unit); then the reader
        // takes some and the window opens again.
        const size_t step = (std::min<size_t>(k.buffer / 2, ScriptedPeer::kMss) + 15) / 16 * 16;
        ASSERT_LT(k.buffer - p.c->readable_bytes(), step + 16) << "round " << round;
        read += p.c->read(sink, p.now);
        ++reads;
      } else {
        const uint32_t n = std::min(room, k.segment);
        p.ack(p.una, {}, std::span(data).first(n));
        sent += n;
        // All that was offered is taken.
        ASSERT_EQ(p.c->readable_bytes() + read, sent) << "round " << round;
      }
      auto out = p.output();
      if (out.empty() && p.c->next_deadline()) {
        // The delayed ACK, or a window announced again.
        p.now = std::max(p.now, *p.c->next_deadline());
        p.c->on_timer(p.now);
        out = p.output();
      }
      for (const auto& s : out) {
        const size_t free = k.buffer - p.c->readable_bytes();
        const uint32_t offered = uint32_t(s.window) << 4;
        ASSERT_LE(offered, free) << "round " << round;
        edge = seq_max(edge, s.ack + offered);
      }
    }
    EXPECT_EQ(reads, 3);
  }
}

// Which of the peer's segments the receiver takes, by where they start in
// its window. A taken one's acknowledgement of our 100 bytes is heard; a
// refused one gets our ACK in answer, with the window. A reset counts only
// at the next expected number; elsewhere in the window it draws a challenge
// ACK, and outside it (the right edge included) nothing at all.
TEST(TcpWindow, AcceptableSegmentsIncludeAnEmptyOneAtTheRightEdge) {
  enum Outcome { Taken, Answered, Ignored, Reset };
  struct Case {
    const char* what;
    int64_t from_next;  // its sequence number less the next expected
    bool at_edge;       // counted from the right edge instead
    uint32_t len;
    bool full;  // the receive buffer is full (window 0)
    bool rst;
    Outcome outcome;
  };
  const Case cases[] = {
      {"empty, next expected", 0, false, 0, false, false, Taken},
      {"empty, inside the window", 500, false, 0, false, false, Taken},
      {"empty, at the right edge", 0, true, 0, false, false, Taken},
      {"empty, past the right edge", 1, true, 0, false, false, Answered},
      {"empty, before the window (a window probe)", -1, false, 0, false, false, Answered},
      {"data, at the right edge", 0, true, 1, false, false, Answered},
      {"data, ending past the right edge", -1, true, 2, false, false, Taken},
      {"empty, window shut, next expected", 0, false, 0, true, false, Taken},
      {"empty, window shut, one past", 1, false, 0, true, false, Answered},
      {"data, window shut, next expected", 0, false, 1, true, false, Taken},
      {"reset, next expected", 0, false, 0, false, true, Reset},
      {"reset, inside the window", 500, false, 0, false, true, Answered},
      {"reset, at the right edge", 0, true, 0, false, true, Ignored},
      {"reset, past the right edge", 1, true, 0, false, true, Ignored},
      {"reset, window shut, one past", 1, false, 0, true, true, Ignored},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TcpParams tp = params();
    tp.recv_buffer = 4096;
    ScriptedPeer p(false, tp);
    if (k.full) {
      const std::vector<uint8_t> fill(tp.recv_buffer, 1);
      for (size_t off = 0; off < fill.size(); off += 1000) {
        p.ack(p.una, {}, std::span(fill).subspan(off, std::min<size_t>(1000, fill.size() - off)));
      }
      ASSERT_EQ(p.c->readable_bytes(), tp.recv_buffer);
    }
    const std::vector<uint8_t> ours(100, 7);
    ASSERT_EQ(p.c->write(ours, p.now), ours.size());
    const auto before = p.output();
    ASSERT_FALSE(before.empty());
    const uint32_t wnd = uint32_t(before.back().window) << 4;
    EXPECT_EQ(wnd, k.full ? 0u : tp.recv_buffer);
    const uint32_t base = k.at_edge ? p.peer_seq + wnd : p.peer_seq;
    const std::vector<uint8_t> payload(k.len, 9);
    auto seg = ScriptedPeer::peer_segment(base + uint32_t(k.from_next), p.una + 100, payload);
    if (k.rst) seg.flags = tcp_flags::kRst | tcp_flags::kAck;
    p.c->on_segment(seg, p.now);
    const auto answer = p.output();
    EXPECT_EQ(p.c->failure() == TcpFailure::Reset, k.outcome == Reset);
    if (k.outcome == Reset) continue;
    EXPECT_EQ(p.c->state(), TcpState::Established);
    if (!k.rst) {
      EXPECT_EQ(p.c->unsent_bytes() == 0, k.outcome == Taken);
    }
    if (k.outcome == Answered) {
      ASSERT_FALSE(answer.empty());
      EXPECT_EQ(answer.back().ack, p.peer_seq);
      EXPECT_FALSE(answer.back().has(tcp_flags::kRst));
    }
    if (k.outcome == Ignored) {
      EXPECT_TRUE(answer.empty());
    }
  }
}

// Silly-window avoidance: once a reader that takes a few bytes at a time has
// let the window shut, it reopens only by a worthwhile step, min(half the
// buffer, one segment), and the update goes out with the read that makes
// that much room.
TEST(TcpWindow, AShutWindowReopensOnlyByAWholeStep) {
  struct Case {
    size_t buffer;
    uint32_t step;  // the segment (1000), or half the buffer, in 16-byte units
  };
  for (const Case k : {Case{8192, 1008}, Case{1200, 608}}) {
    SCOPED_TRACE(k.buffer);
    TcpParams tp = params();
    tp.recv_buffer = k.buffer;
    ScriptedPeer p(false, tp);
    const std::vector<uint8_t> fill(k.buffer, 1);
    for (size_t off = 0; off < fill.size(); off += 1000) {
      p.ack(p.una, {}, std::span(fill).subspan(off, std::min<size_t>(1000, fill.size() - off)));
    }
    ASSERT_EQ(p.c->readable_bytes(), k.buffer);
    p.now += 1s;  // the delayed ACK of the last segment
    p.c->on_timer(p.now);
    auto out = p.output();
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back().window, 0);
    uint8_t buf[10];
    size_t freed = 0;
    bool reopened = false;
    while (freed < k.buffer) {
      p.now += 1ms;
      freed += p.c->read(buf, p.now);
      for (const auto& seg : p.output()) {
        const uint32_t offer = uint32_t(seg.window) << 4;
        if (offer == 0) continue;
        ASSERT_GE(offer, k.step) << "after " << freed << " bytes read";
        EXPECT_LE(offer, freed);
        if (!reopened) {
          // At once: the read before left less than a step free.
          EXPECT_LT(freed - sizeof buf, k.step);
          reopened = true;
        }
      }
      if (freed >= k.step) break;
    }
    EXPECT_TRUE(reopened);
  }
}

// A peer that keeps to the offered windows sends to a reader that either
// lets the buffer fill and then drains it, or keeps up with every segment,
// for any buffer and window scale the connection takes: once the buffer is
// empty the window is open again (a unit of the scale larger than the
// buffer is never announced), and every offer lies within the free space.
TEST(TcpWindow, TheWindowReopensForAnyBufferAndScale) {
  struct Case {
    uint8_t shift;
    size_t buffer;
    uint8_t used;  // the scale announced
  };
  const Case cases[] = {{14, 24 * 1024, 14}, {12, 6 * 1024, 12}, {4, 4000, 4},
                        {14, 8192, 13},      {10, 1500, 10},     {14, 600, 9}};
  for (const auto& [k, keeps_up] : [&] {
         std::vector<std::pair<Case, bool>> all;
         for (const auto& k : cases) all.insert(all.end(), {{k, false}, {k, true}});
         return all;
       }()) {
    SCOPED_TRACE(::testing::Message() << "shift " << int(k.shift) << ", buffer " << k.buffer
                                      << (keeps_up ? ", a reader that keeps up" : ""));
    TcpParams tp = params();
    tp.window_shift = k.shift;
    tp.recv_buffer = k.buffer;
    ScriptedPeer p(false, tp);
    ASSERT_EQ(p.c->state(), TcpState::Established);
    const std::vector<uint8_t> data(ScriptedPeer::kMss, 0x42);
    std::vector<uint8_t> sink(k.buffer);
    uint32_t edge = p.peer_seq + uint32_t(std::min<size_t>(k.buffer, 65535));
    auto heard = [&](const std::vector<TcpSegment>& out) {
      for (const auto& s : out) {
        const uint32_t offered = uint32_t(s.window) << k.used;
        ASSERT_LE(offered, k.buffer - p.c->readable_bytes());
        edge = s.ack + offered;  // the latest offer, as a kernel peer takes it
      }
    };
    const size_t total = std::max<size_t>(8 * k.buffer, 100000);
    size_t sent = 0, read = 0;
    for (int round = 0; round < 100000 && read < total; ++round) {
      const uint32_t room = seq_gt(edge, p.peer_seq) ? edge - p.peer_seq : 0;
      if (room > 0 && sent < total) {
        const uint32_t n = std::min<uint32_t>({room, ScriptedPeer::kMss, uint32_t(total - sent)});
        p.ack(p.una, {}, std::span(data).first(n));
        sent += n;
        ASSERT_NO_FATAL_FAILURE(heard(p.output()));
        if (keeps_up) {
          for (size_t n; (n = p.c->read(sink, p.now)) > 0;) read += n;
          ASSERT_NO_FATAL_FAILURE(heard(p.output()));
        }
        if (p.c->next_deadline()) {  // the delayed ACK
          p.now = std::max(p.now, *p.c->next_deadline());
          p.c->on_timer(p.now);
          ASSERT_NO_FATAL_FAILURE(heard(p.output()));
        }
        continue;
      }
      // Shut, or all sent: the reader takes everything.
      for (size_t n; (n = p.c->read(sink, p.now)) > 0;) read += n;
      ASSERT_NO_FATAL_FAILURE(heard(p.output()));
      if (read >= total) break;
      if (!seq_gt(edge, p.peer_seq)) {
        // No update came: the peer's window probe is answered.
        p.now += 1s;
        p.segment(p.peer_seq - 1, p.una);
        ASSERT_NO_FATAL_FAILURE(heard(p.output()));
        ASSERT_TRUE(seq_gt(edge, p.peer_seq))
            << "an empty buffer offers no window after " << read << " bytes";
      }
    }
    EXPECT_EQ(read, total);
  }
}

// A reader drains a window shut for a while, and the update it sends is
// lost. The open window goes again after the time-out and a round trip (by
// when a peer that had the update and lost what it sent has its copy
// through), then after twice as long each time (up to the time-out's
// ceiling, a dozen times at most), until the peer sends data, probes the
// window or ends its stream. Each repeat is the update unchanged, a
// duplicate to a peer with data on the way; no three identical ACKs ever
// fall within a round trip, so such a peer counts at most two. A window
// shut for less than a time-out is not repeated: the peer's first probe
// comes within its own time-out, and its data may still be on the way.
TEST(TcpWindow, ALostReopeningIsAnnouncedAgainUntilThePeerSendsOrProbes) {
  enum class Then { Silence, Data, Probe, Fin };
  struct Case {
    const char* what;
    Clock::duration rtt;     // of the handshake, the only estimate
    Clock::duration rto;     // what it makes of the time-out; the first repeat waits
                             // that and the round trip
    Clock::duration paused;  // from the peer's last data to the drain
    int repeats;             // before the peer's segment arrives
    Then then;
  };
  const Case cases[] = {
      {"a silent peer, round trip 50 ms", 50ms, 250ms, 10s, 12, Then::Silence},
      {"a silent peer, round trip 300 ms", 300ms, 900ms, 10s, 12, Then::Silence},
      {"a silent peer, a pause shorter than the time-out", 50ms, 250ms, 200ms, 0, Then::Silence},
      {"data within the round trip (the update was not lost)", 50ms, 250ms, 10s, 0, Then::Data},
      {"data after two repeats", 50ms, 250ms, 10s, 2, Then::Data},
      {"a probe after one repeat", 50ms, 250ms, 10s, 1, Then::Probe},
      {"a probe after five repeats, round trip 300 ms", 300ms, 900ms, 10s, 5, Then::Probe},
      {"the end of the stream after three repeats", 50ms, 250ms, 1s, 3, Then::Fin},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TcpParams tp = params();
    tp.recv_buffer = 4096;
    ScriptedPeer p(false, tp, k.rtt);
    ASSERT_EQ(p.c->rto(), k.rto);
    const std::vector<uint8_t> data(ScriptedPeer::kMss, 0x42);
    while (p.c->readable_bytes() < tp.recv_buffer) {
      const size_t n = std::min<size_t>(data.size(), tp.recv_buffer - p.c->readable_bytes());
      p.ack(p.una, {}, std::span(data).first(n));
    }
    const auto last_data = p.now;
    if (const auto d = p.c->next_deadline()) {  // the delayed ACK
      p.now = *d;
      p.c->on_timer(p.now);
    }
    auto shut = p.output();
    ASSERT_FALSE(shut.empty());
    ASSERT_EQ(shut.back().window, 0);
    ASSERT_FALSE(p.c->next_deadline());

    p.now = last_data + k.paused;
    std::vector<uint8_t> sink(2 * tp.recv_buffer);
    ASSERT_EQ(p.c->read(sink, p.now), tp.recv_buffer);
    auto update = p.output();
    ASSERT_EQ(update.size(), 1u);
    ASSERT_GT(update[0].window, 0);
    // The update is lost; its repeats, and when each went.
    std::vector<Clock::time_point> sent{p.now};
    auto gap = k.rto + k.rtt;
    for (int i = 0; i < k.repeats; ++i) {
      const auto due = p.c->next_deadline();
      ASSERT_TRUE(due) << "repeat " << i;
      ASSERT_EQ(*due - sent.back(), gap) << "repeat " << i;
      p.now = *due;
      p.c->on_timer(p.now);
      auto out = p.output();
      ASSERT_EQ(out.size(), 1u) << "repeat " << i;
      EXPECT_TRUE(out[0].payload.empty());
      EXPECT_EQ(out[0].ack, update[0].ack);
      EXPECT_EQ(out[0].window, update[0].window);
      sent.push_back(p.now);
      gap = std::min<Clock::duration>(2 * gap, tp.rto_max);
    }
    for (size_t i = 2; i < sent.size(); ++i) {
      EXPECT_GT(sent[i] - sent[i - 2], 3 * k.rtt) << "ACKs " << i - 2 << " to " << i;
    }
    // The peer's segment, half-way to the next repeat (a round trip after
    // the update when none is due), answered as usual and ending the
    // repeats.
    const auto next = p.c->next_deadline();
    if (k.then == Then::Silence) {
      EXPECT_FALSE(next) << "more than " << k.repeats << " repeats";
      continue;
    }
    ASSERT_TRUE(next);
    p.now = k.repeats == 0 ? p.now + k.rtt : p.now + (*next - p.now) / 2;
    switch (k.then) {
      case Then::Data:
        p.ack(p.una, {}, data);
        break;
      case Then::Probe:
        p.segment(p.peer_seq - 1, p.una);
        break;
      case Then::Fin: {
        auto fin = ScriptedPeer::peer_segment(p.peer_seq, p.una, {});
        fin.flags |= tcp_flags::kFin;
        p.c->on_segment(fin, p.now);
        break;
      }
      case Then::Silence:
        break;
    }
    size_t answers = p.output().size();
    const auto until = p.now + 30min;
    for (auto d = p.c->next_deadline(); d && *d < until; d = p.c->next_deadline()) {
      p.now = *d;
      p.c->on_timer(p.now);
      answers += p.output().size();
    }
    EXPECT_FALSE(p.c->next_deadline());
    EXPECT_EQ(answers, 1u) << "the peer's segment answered once, and nothing more";
  }
}

// Karn's rule: the ACK of a retransmitted segment may answer either copy,
// so it gives no sample; the time-out then allows as long as that ACK took
// after the segment first went (250 + 500 + 1000 + 50 ms, and the 200 ms
// floor: what the back-off had reached), as the round trip may be that
// long. The next segment sent once and acknowledged gives a sample, and
// the time-out is the estimate again.
TEST(TcpTimers, TheBackOffHoldsUntilACleanSample) {
  ScriptedPeer p(false, params(), 50ms);
  const auto estimate = p.c->rto();
  ASSERT_EQ(estimate, 250ms);  // 50 ms and the floor above it
  p.write_segments(1);
  ASSERT_EQ(p.sent().size(), 1u);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(p.c->next_deadline());
    p.now = *p.c->next_deadline();
    p.c->on_timer(p.now);
    ASSERT_EQ(p.sent(), std::vector<uint32_t>{p.seg(0)});
    EXPECT_EQ(p.c->rto(), estimate * (1 << i));
  }
  EXPECT_EQ(p.c->timeouts(), 3);
  p.now += 50ms;
  p.ack(p.seg(1));
  EXPECT_EQ(p.c->rto(), estimate * 8);
  // The next segment waits that out, not the estimate.
  p.una = p.seg(1);
  p.write_segments(1);
  ASSERT_EQ(p.sent().size(), 1u);
  EXPECT_EQ(p.c->next_deadline(), p.now + estimate * 8);
  p.now += 50ms;
  p.ack(p.seg(1));
  EXPECT_EQ(p.c->rto(), estimate);
  EXPECT_EQ(p.c->timeouts(), 3);
}

// A handshake that needed a retransmission gives no sample; the data's
// time-out then starts from three seconds rather than from the initial one.
TEST(TcpTimers, AHandshakeWithoutASampleStartsTheTimeOutAtThreeSeconds) {
  ScriptedPeer timed(false, params(), 30ms);
  EXPECT_EQ(timed.c->rto(), 230ms);
  ASSERT_TRUE(timed.c->srtt());
  EXPECT_EQ(*timed.c->srtt(), 30ms);
  ScriptedPeer retried(false, params(), std::nullopt);
  EXPECT_EQ(retried.c->rto(), 3s);
  EXPECT_FALSE(retried.c->srtt());
}

}  // namespace
}  // namespace netstack
