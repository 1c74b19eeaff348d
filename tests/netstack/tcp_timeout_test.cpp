// What a retransmission time-out costs: a loss at the tail of the data is
// repaired with one time-out, and the clock takes no sample from an ACK that
// may answer a copy.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <utility>

#include "netstack/retransmission_clock.h"
#include "netstack/tcp_connection.h"
#include "tcp_sim.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using testing::TcpSim;

constexpr auto kRtt = 50ms;
constexpr uint32_t kSeg = 1340;        // MSS at MTU 1380 without timestamps
constexpr uint32_t kFirstByte = 1001;  // the client's first data byte

std::chrono::milliseconds ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

struct TailCase {
  const char* name;
  bool sack;
  uint32_t segments;          // what the writer has
  uint32_t send_buffer;       // in segments; 0: the default
  uint32_t recv_buffer;       // in segments; 0: the default
  bool shut;                  // the data ends with the FIN
  bool reader_waits;          // the receiver reads only once the time-out fired
  bool acks_lost;             // the receiver's ACKs are lost until the time-out
  uint32_t first_lost = 8;    // it and the next segment of the first flight are lost
  bool writer_stops = false;  // offers everything in one write, taken in part, and no more
};

// A table row's name, for the test's and for failure messages.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}
void PrintTo(const TailCase& k, std::ostream* os) { *os << k.name; }

class TcpTailLoss : public ::testing::TestWithParam<TailCase> {};

// The first copies of two segments of the first flight are lost (8 and 9 of
// ten, unless a row says otherwise). Whatever limited the sender, after the
// time-out's repair is acknowledged the rest goes again within a round trip
// (two where new data must first show the hole), with one time-out in all
// and the estimate kept.
TEST_P(TcpTailLoss, TheRestIsResentSoonAfterTheFirstRepair) {
  const TailCase& k = GetParam();
  TcpParams sender;
  sender.timestamps = false;
  sender.sack = k.sack;
  if (k.send_buffer) sender.send_buffer = k.send_buffer * kSeg;
  TcpParams receiver = sender;
  receiver.delayed_ack = 0ms;
  receiver.send_buffer = TcpParams{}.send_buffer;
  if (k.recv_buffer) receiver.recv_buffer = k.recv_buffer * kSeg;
  TcpSim sim(sender, receiver, {.delay = kRtt / 2});
  auto* client = sim.conn(TcpSim::kClient);
  ASSERT_TRUE(sim.handshake());
  ASSERT_EQ(client->send_mss(), kSeg);
  ASSERT_EQ(client->srtt(), kRtt);

  const uint32_t lost[] = {kFirstByte + k.first_lost * kSeg,
                           kFirstByte + (k.first_lost + 1) * kSeg};
  std::set<uint32_t> dropped;
  uint32_t highest = kFirstByte;
  std::vector<std::pair<Clock::time_point, uint32_t>> resent;
  sim.drop_if = [&](int from, const TcpSegment& s) {
    if (from == TcpSim::kServer) return k.acks_lost && client->timeouts() == 0;
    if (s.payload.empty()) return false;
    if (seq_lt(s.seq, highest)) resent.emplace_back(sim.now(), s.seq);
    highest = seq_max(highest, s.seq + uint32_t(s.payload.size()));
    return (s.seq == lost[0] || s.seq == lost[1]) && dropped.insert(s.seq).second;
  };

  const std::vector<uint8_t> data(size_t(k.segments) * kSeg, 0x5a);
  size_t written = 0;
  size_t read = 0;
  bool offered = false;
  // What the writer leaves with the stack, all of which must arrive.
  const auto all_read = [&] {
    return k.writer_stops ? offered && read == written : read == data.size();
  };
  auto* server = sim.conn(TcpSim::kServer);
  const auto start = sim.now();
  const auto limit = start + 30s;
  while (!all_read() && sim.now() < limit) {
    if (k.writer_stops && !offered) {
      written = client->write(data, sim.now());
      ASSERT_LT(written, data.size());
    }
    while (!k.writer_stops && written < data.size()) {
      const size_t n = client->write(std::span(data).subspan(written), sim.now());
      if (n == 0) break;
      written += n;
    }
    offered = true;
    if (written == data.size() && k.shut) client->shutdown_write(sim.now());
    sim.flush(TcpSim::kClient);
    if (!k.reader_waits || client->timeouts() > 0) {
      uint8_t buf[16384];
      for (size_t n; (n = server->read(buf, sim.now())) > 0;) read += n;
      sim.flush(TcpSim::kServer);
    }
    ASSERT_TRUE(sim.step());
  }
  ASSERT_TRUE(all_read());
  ASSERT_EQ(dropped.size(), 2u);
  RecordProperty("completed_ms", int(ms(sim.now() - start).count()));
  RecordProperty("timeouts", client->timeouts());
  RecordProperty("spurious", client->spurious_timeouts());

  ASSERT_FALSE(resent.empty());
  const auto first_repair = resent.front().first;
  for (uint32_t seq : lost) {
    auto it = std::find_if(resent.begin(), resent.end(), [&](auto& r) { return r.second == seq; });
    ASSERT_NE(it, resent.end()) << "segment " << (seq - kFirstByte) / kSeg << " never resent";
    const auto after = ms(it->first - first_repair);
    // Two round trips; without SACK the check's second step grants a
    // duplicate a reordering allowance (a quarter of the round trip) before
    // it takes the loss for real.
    const auto allowance = k.sack ? std::chrono::milliseconds(0) : kRtt / 4;
    EXPECT_LE(after, 2 * kRtt + allowance) << "segment " << (seq - kFirstByte) / kSeg;
    RecordProperty("resent_after_ms_" + std::to_string((seq - kFirstByte) / kSeg),
                   int(after.count()));
  }
  EXPECT_EQ(client->timeouts(), 1);
  ASSERT_TRUE(client->srtt());
  EXPECT_EQ(*client->srtt(), kRtt);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TcpTailLoss,
    ::testing::Values(
        // The writer has sent its last byte.
        TailCase{"message_sack", true, 10, 0, 0, false, false, false},
        TailCase{"message_nosack", false, 10, 0, 0, false, false, false},
        TailCase{"message_and_fin_nosack", false, 10, 0, 0, true, false, false},
        // The send buffer holds only what is in flight.
        TailCase{"full_send_buffer", true, 10, 10, 0, false, false, false},
        // Controls: new data can go once the first repair is acknowledged,
        // the peer's window having opened, or the congestion window.
        TailCase{"peer_window", true, 30, 0, 10, false, true, false},
        TailCase{"congestion_window", true, 30, 0, 0, false, false, true},
        // The writer's last write was taken only in part and it writes no
        // more: nothing new will come to prove the time-out spurious.
        TailCase{"writer_stopped_sack", true, 12, 10, 0, false, false, false, 8, true},
        TailCase{"writer_stopped_nosack", false, 12, 10, 0, false, false, false, 8, true},
        // A bulk writer whose flight fills its buffer loses the flight's
        // first two segments; the reader frees room meanwhile, so the ACK
        // of the check's new data repeats the ACK before it with a new
        // window: nothing new acknowledged, the loss is real.
        TailCase{"window_changed_nosack", false, 30, 4, 0, false, false, false, 0, false}),
    row_name<TailCase>);

// Without SACK a receiver that held the later segments of a message
// acknowledges them together with the resent head, so that ACK answers the
// copy and proves nothing about the originals. The first of three segments
// is lost: the time-out was real, and the window it cut stays cut (from one
// segment, the ACK of all three grows it by at most two in slow start).
TEST(TcpTimeoutCheck, ALossWithoutSackIsNotCalledSpurious) {
  for (const bool timestamps : {false, true}) {
    SCOPED_TRACE(timestamps ? "timestamps" : "no timestamps");
    TcpParams sender;
    sender.timestamps = timestamps;
    sender.sack = false;
    TcpParams receiver = sender;
    receiver.delayed_ack = 0ms;
    TcpSim sim(sender, receiver, {.delay = kRtt / 2});
    ASSERT_TRUE(sim.handshake());
    auto* client = sim.conn(TcpSim::kClient);
    const uint32_t mss = client->send_mss();

    bool dropped = false;
    sim.drop_if = [&](int from, const TcpSegment& s) {
      if (from == TcpSim::kServer || s.seq != kFirstByte || s.payload.empty()) return false;
      return !std::exchange(dropped, true);
    };
    const std::vector<uint8_t> data(3 * mss, 0x5a);
    const auto start = sim.now();
    ASSERT_EQ(client->write(data, start), data.size());
    sim.flush(TcpSim::kClient);
    ASSERT_GE(client->cwnd(), 10u * mss);
    ASSERT_TRUE(sim.run_until([&] { return client->unsent_bytes() == 0; }, 30s));
    ASSERT_TRUE(dropped);
    RecordProperty(timestamps ? "ts_completed_ms" : "completed_ms",
                   int(ms(sim.now() - start).count()));
    RecordProperty(timestamps ? "ts_cwnd_segments" : "cwnd_segments", int(client->cwnd() / mss));

    EXPECT_EQ(client->timeouts(), 1);
    EXPECT_EQ(client->spurious_timeouts(), 0);
    EXPECT_LE(client->cwnd(), 3u * mss);
  }
}

// Duplicate ACKs are discounted after a spurious time-out only where the
// needless copies will draw them. Here the copy of the head draws the
// advancing ACK itself: its original arrived and the ACK of it was lost,
// while the rest of the flight, held back on the way, arrives between the
// copy and the check's new data and proves the time-out spurious. A segment
// lost right after, with exactly three behind it, then has three real
// duplicates, and a fast retransmit repairs it long before a time-out would.
TEST(TcpTimeoutCheck, AfterASpuriousTimeOutEveryRealDuplicateCounts) {
  TcpParams sender;
  sender.timestamps = false;
  sender.sack = false;
  TcpParams receiver = sender;
  receiver.delayed_ack = 0ms;
  TcpSim sim(sender, receiver, {.delay = kRtt / 2});
  ASSERT_TRUE(sim.handshake());
  auto* client = sim.conn(TcpSim::kClient);
  ASSERT_EQ(client->send_mss(), kSeg);

  // The flight is segments 0-9; the time-out resends 0 and the check then
  // sends 10 and 11. Held back by the time-out and a round trip, 1-9 reach
  // the receiver half-way between the copy and the new data. The check's
  // second new segment is lost, and 12-14, sent once the verdict came, are
  // the three behind it.
  const auto hold = client->rto() + kRtt;
  constexpr uint32_t kSegments = 15;
  constexpr uint32_t kLost = 11;
  uint32_t highest = kFirstByte;
  bool lost_dropped = false;
  std::optional<Clock::time_point> lost_sent;
  std::optional<Clock::time_point> lost_resent;
  sim.drop_if = [&](int from, const TcpSegment& s) {
    // Every packet is given its delay here, before it enters the link.
    sim.set_delay(kRtt / 2);
    if (from == TcpSim::kServer) return client->timeouts() == 0;
    if (s.payload.empty()) return false;
    const uint32_t index = (s.seq - kFirstByte) / kSeg;
    const bool first_copy = !seq_lt(s.seq, highest);
    highest = seq_max(highest, s.seq + uint32_t(s.payload.size()));
    if (first_copy && index >= 1 && index <= 9) sim.set_delay(hold);
    if (index != kLost) return false;
    if (first_copy) {
      lost_sent = sim.now();
    } else if (!lost_resent) {
      lost_resent = sim.now();
    }
    return !std::exchange(lost_dropped, true);
  };

  const std::vector<uint8_t> data(kSegments * kSeg, 0x5a);
  const auto start = sim.now();
  ASSERT_EQ(client->write(data, start), data.size());
  sim.flush(TcpSim::kClient);
  // The receiver reads nothing meanwhile, so its duplicates carry the window
  // of the ACK before them.
  ASSERT_TRUE(sim.run_until([&] { return client->unsent_bytes() == 0; }, 30s));
  ASSERT_TRUE(lost_sent && lost_resent);
  RecordProperty("completed_ms", int(ms(sim.now() - start).count()));
  RecordProperty("timeouts", client->timeouts());
  RecordProperty("spurious", client->spurious_timeouts());
  RecordProperty("repaired_after_ms", int(ms(*lost_resent - *lost_sent).count()));

  EXPECT_EQ(client->spurious_timeouts(), 1);
  EXPECT_EQ(client->timeouts(), 1);
  // Its three duplicates come a round trip after it went, two should the
  // response to the verdict hold the segments behind it back a while; a
  // time-out would take the better part of a second.
  EXPECT_LE(ms(*lost_resent - *lost_sent), 3 * kRtt);
}

// The receiver takes no timestamp from a segment it already holds, nor from
// a SYN-ACK once established: the ACK that answers such a copy echoes the
// last segment that advanced its window. After lost ACKs that echo is many
// time-outs old, and the round trip it would give is one the path never
// showed. Here the listener sends; first the opener's ACK of the SYN-ACK is
// lost three times, then the ACKs of the first data, three time-outs
// running. Neither stale echo may set the time-out: once data flows again
// it is back near the path's.
TEST(TcpStaleEcho, AnEchoOlderThanACopyGivesNoSample) {
  TcpParams p;
  p.sack = false;
  TcpSim sim(p, p, {.delay = kRtt / 2});
  int handshake_acks = 0;
  int data_acks_dropped = 0;
  sim.drop_if = [&](int from, const TcpSegment& s) {
    if (from != TcpSim::kClient || !s.payload.empty() || s.has(tcp_flags::kSyn)) return false;
    auto* server = sim.conn(TcpSim::kServer);
    if (server && !server->synchronized()) return ++handshake_acks <= 3;
    if (server && server->timeouts() < 3 && s.ack != 0) {
      ++data_acks_dropped;
      return true;
    }
    return false;
  };
  ASSERT_TRUE(sim.handshake());
  auto* server = sim.conn(TcpSim::kServer);
  ASSERT_EQ(handshake_acks, 4);
  // No sample: the time-out starts from three seconds, not from the seven
  // the first SYN-ACK's echo would give.
  EXPECT_LE(server->rto(), 3s);

  auto* client = sim.conn(TcpSim::kClient);
  std::vector<uint8_t> buf(64 * 1024);
  const std::vector<uint8_t> data(4 * server->send_mss(), 0x5a);
  // Writes the data and runs until `done`, the opener reading all the while.
  auto send_until = [&](auto done) {
    EXPECT_EQ(server->write(data, sim.now()), data.size());
    sim.flush(TcpSim::kServer);
    return sim.run_until(
        [&] {
          while (client->read(buf, sim.now()) > 0) {
          }
          sim.flush(TcpSim::kClient);
          return done();
        },
        60s);
  };
  ASSERT_TRUE(send_until([&] { return server->spurious_timeouts() == 1; }));
  ASSERT_GE(data_acks_dropped, 3);
  // More data, acknowledged at once: its samples set the time-out again.
  ASSERT_TRUE(send_until([&] { return server->unsent_bytes() == 0; }));
  RecordProperty("rto_ms", int(ms(server->rto()).count()));
  EXPECT_EQ(server->timeouts(), 3);
  EXPECT_LE(server->rto(), 1s);
}

struct IsnPair {
  const char* name;
  uint32_t client;
  uint32_t server;
};

void PrintTo(const IsnPair& k, std::ostream* os) { *os << k.name; }

class TcpOpenerWindow : public ::testing::TestWithParam<IsnPair> {};

// The stack that opened the connection receives; its reader lets the window
// shut, pauses a long while, then drains. Whatever both sides' initial
// sequence numbers, the window update goes at once and the sender resumes
// within a round trip, not at its next zero-window probe.
TEST_P(TcpOpenerWindow, ADrainedWindowReopensAtOnce) {
  const IsnPair& k = GetParam();
  TcpParams opener;
  opener.recv_buffer = 64 * 1024;
  TcpSim sim(opener, TcpParams{}, {.delay = kRtt / 2}, k.client, k.server);
  ASSERT_TRUE(sim.handshake());
  auto* client = sim.conn(TcpSim::kClient);
  auto* server = sim.conn(TcpSim::kServer);

  uint32_t highest = k.server + 1;
  std::optional<Clock::time_point> drained;
  std::optional<Clock::time_point> resumed;
  sim.drop_if = [&](int from, const TcpSegment& s) {
    const uint32_t end = s.seq + uint32_t(s.payload.size());
    if (from == TcpSim::kServer && !s.payload.empty() && seq_gt(end, highest)) {
      highest = end;
      if (drained && !resumed) resumed = sim.now();
    }
    return false;
  };

  const std::vector<uint8_t> data(4 * opener.recv_buffer, 0x5a);
  ASSERT_EQ(server->write(data, sim.now()), data.size());
  sim.flush(TcpSim::kServer);
  ASSERT_TRUE(sim.advance_to(sim.now() + 20s));
  // The window shut: the buffer is full and the sender holds the rest.
  ASSERT_GT(client->readable_bytes() + server->send_mss(), opener.recv_buffer);
  ASSERT_GT(server->unsent_bytes(), opener.recv_buffer);

  drained = sim.now();
  std::vector<uint8_t> buf(opener.recv_buffer);
  while (client->read(buf, sim.now()) > 0) {
  }
  sim.flush(TcpSim::kClient);
  ASSERT_TRUE(sim.run_until([&] { return resumed.has_value(); }, 120s));
  RecordProperty("resumed_after_ms", int(ms(*resumed - *drained).count()));
  EXPECT_LE(ms(*resumed - *drained), kRtt);
}

// Initial sequence numbers on both sides of the opener's first receive
// edge (its SYN's window counted from 0), and across the wrap of the
// sequence space.
INSTANTIATE_TEST_SUITE_P(Isns, TcpOpenerWindow,
                         ::testing::Values(IsnPair{"default", 1000, 5000},
                                           IsnPair{"low", 0x00010000, 0x00000100},
                                           IsnPair{"below_half", 0x12345678, 0x7FFF0000},
                                           IsnPair{"half", 0x80000000, 0x80000000},
                                           IsnPair{"above_half", 0xFFFF0000, 0x80010000},
                                           IsnPair{"three_quarters", 1000, 0xC0000000},
                                           IsnPair{"before_wrap", 0x7FFFFFFF, 0xFFFF0000},
                                           IsnPair{"at_wrap", 0x00000001, 0xFFFFFFFF}),
                         row_name<IsnPair>);

// Karn's rule: an ACK that covers any byte sent more than once, even part of
// a piece of which some went again, gives no sample.
TEST(RetransmissionClockSamples, OnlyAnAckOfDataSentOnceGivesOne) {
  struct Case {
    uint32_t ack;
    bool sample;
  };
  // [0, 100) went once, [100, 200) twice.
  for (const Case k : {Case{100, true}, Case{150, false}, Case{200, false}}) {
    SCOPED_TRACE(k.ack);
    RetransmissionClock clock({1s, 200ms, 60s});
    const auto t0 = Clock::time_point{} + 1h;
    clock.sent(0, 100, t0);
    clock.sent(100, 200, t0);
    clock.resent(100, 200, t0);
    clock.acknowledged(k.ack, t0 + 30ms);
    EXPECT_EQ(clock.srtt().has_value(), k.sample);
  }
}

// Two back-offs in a row start the estimate afresh only where samples are
// rare: with timestamps every ACK is timed, and the first echo after the
// time-outs, of an original held back on its way, would set the time-out
// alone.
TEST(RetransmissionClockSamples, TwoBackOffsRestartTheEstimateOnlyWithoutTimestamps) {
  for (const bool timestamps : {false, true}) {
    SCOPED_TRACE(timestamps ? "timestamps" : "no timestamps");
    RetransmissionClock clock({1s, 200ms, 60s});
    clock.sample(2ms);
    clock.back_off(timestamps);
    clock.back_off(timestamps);
    EXPECT_EQ(clock.srtt().has_value(), timestamps);
    clock.sample(766ms);
    if (timestamps) {
      EXPECT_LT(clock.rto(), 1s);
    } else {
      EXPECT_EQ(clock.srtt(), 766ms);
    }
  }
}

}  // namespace
}  // namespace netstack
