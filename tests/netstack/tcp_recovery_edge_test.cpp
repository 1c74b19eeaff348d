// Loss recovery at its edges, each as a scripted path: a loss right after a
// recovery point, a held segment and a real loss in one window, a rise
// whose ACK echoes the held original, lost ACKs that hide the SACK behind a
// lost head, and a loss right after a long back-off.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netstack/tcp_connection.h"
#include "tcp_sim.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using testing::TcpSim;

constexpr uint32_t kDataStart = 1001;  // the client's first data byte

std::chrono::milliseconds whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Two stacks a round trip apart with these options, the receiver
// acknowledging every segment at once; past the handshake, or null.
std::unique_ptr<TcpSim> connected(bool sack, bool timestamps, Clock::duration rtt) {
  TcpParams p;
  p.sack = sack;
  p.timestamps = timestamps;
  TcpParams receiver = p;
  receiver.delayed_ack = 0ms;
  auto sim = std::make_unique<TcpSim>(p, receiver, testing::LinkConfig{.delay = rtt / 2});
  if (!sim->handshake()) return nullptr;
  return sim;
}

// The client writes `segments` full segments at once and the server reads
// everything, until all of it arrived and was acknowledged, or `limit` of
// virtual time passed.
bool carry(TcpSim& sim, uint32_t segments, Clock::duration limit = 30s) {
  auto* client = sim.conn(TcpSim::kClient);
  auto* server = sim.conn(TcpSim::kServer);
  const std::vector<uint8_t> data(size_t(segments) * client->send_mss(), 0x5a);
  size_t written = 0;
  size_t read = 0;
  const auto end = sim.now() + limit;
  while (read < data.size() || client->unsent_bytes() > 0) {
    while (written < data.size()) {
      const size_t n = client->write(std::span(data).subspan(written), sim.now());
      if (n == 0) break;
      written += n;
    }
    sim.flush(TcpSim::kClient);
    uint8_t buf[16384];
    for (size_t n; (n = server->read(buf, sim.now())) > 0;) read += n;
    sim.flush(TcpSim::kServer);
    if (sim.now() > end || !sim.step()) return false;
  }
  return true;
}

// Which segment of the client's a drop or hold is aimed at, by index from
// its first data byte, and whether a segment is the first copy of it.
struct Segments {
  uint32_t mss = 0;
  uint32_t highest = kDataStart;
  uint32_t index(const TcpSegment& s) const { return (s.seq - kDataStart) / mss; }
  // Call once per data segment the client sends, in order.
  bool first_copy(const TcpSegment& s) {
    const bool first = !seq_lt(s.seq, highest);
    highest = seq_max(highest, s.seq + uint32_t(s.payload.size()));
    return first;
  }
};

// ---- a loss right after a recovery point ----

enum class Trigger { FastRetransmit, TimeOut };

struct PointCase {
  const char* name;
  bool sack;
  Trigger trigger;
};

void PrintTo(const PointCase& k, std::ostream* os) { *os << k.name; }

class TcpLossAtTheRecoveryPoint : public ::testing::TestWithParam<PointCase> {};

// A recovery begins: a fast retransmit (the third segment of the first
// flight lost) or a time-out (the first segment lost, and every ACK until
// the time-out). The first segment that goes out from the highest point
// sent when the recovery began is lost too; segments behind it arrive.
// Their duplicates sit exactly at that recovery point once the recovery
// is over, and show the loss as well as any: a fast retransmit repairs it
// within a round trip, not the time-out the duplicates could have spared.
TEST_P(TcpLossAtTheRecoveryPoint, IsRepairedByAFastRetransmit) {
  const PointCase& k = GetParam();
  constexpr auto kRtt = 50ms;
  const auto connection = connected(k.sack, false, kRtt);
  ASSERT_TRUE(connection);
  TcpSim& sim = *connection;
  auto* client = sim.conn(TcpSim::kClient);
  Segments segs{client->send_mss()};

  const uint32_t first_lost = k.trigger == Trigger::TimeOut ? 0 : 2;
  bool first_dropped = false;
  std::optional<uint32_t> point;  // the highest sent when the first copy went
  std::optional<Clock::time_point> point_sent;
  std::optional<Clock::time_point> point_resent;
  sim.drop_if = [&](int from, const TcpSegment& s) {
    if (from == TcpSim::kServer) {
      return k.trigger == Trigger::TimeOut && client->timeouts() == 0 && s.payload.empty();
    }
    if (s.payload.empty()) return false;
    const uint32_t highest = segs.highest;
    const bool first = segs.first_copy(s);
    if (!first && !point) point = highest;
    if (first && segs.index(s) == first_lost && !first_dropped) {
      first_dropped = true;
      return true;
    }
    if (point && s.seq == *point) {
      if (first) {
        point_sent = sim.now();
        return true;
      }
      if (!point_resent) point_resent = sim.now();
    }
    return false;
  };
  ASSERT_TRUE(carry(sim, 30));
  ASSERT_TRUE(point_sent && point_resent) << "the segment at the recovery point was never lost";
  const auto repaired_after = whole_ms(*point_resent - *point_sent);
  RecordProperty("repaired_after_ms", int(repaired_after.count()));
  RecordProperty("timeouts", client->timeouts());

  EXPECT_EQ(client->timeouts(), k.trigger == Trigger::TimeOut ? 1 : 0);
  // The third duplicate comes a round trip after the lost segment went;
  // two after a time-out, whose window lets two segments out behind it and
  // limited transmit the third a round trip later. A time-out would take
  // at least 250 ms.
  EXPECT_LE(repaired_after, 2 * kRtt + kRtt / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, TcpLossAtTheRecoveryPoint,
    ::testing::Values(PointCase{"after_fast_retransmit_nosack", false, Trigger::FastRetransmit},
                      PointCase{"after_fast_retransmit_sack", true, Trigger::FastRetransmit},
                      PointCase{"after_timeout_nosack", false, Trigger::TimeOut},
                      PointCase{"after_timeout_sack", true, Trigger::TimeOut}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a held segment and a real loss in one window ----

class TcpHeldAndLost : public ::testing::TestWithParam<bool> {};

// One flight of ten segments: the second is held back 5 ms (it draws a
// fast retransmit), the fourth's first copy is lost. The ACK of the held
// original echoes a timestamp older than any copy, but the lost segment's
// copy is still out, or about to go: the recovery is not undone, the loss
// is repaired within a round trip or two, and the window keeps its cut.
TEST_P(TcpHeldAndLost, TheRealLossKeepsItsCut) {
  const bool sack = GetParam();
  constexpr auto kRtt = 20ms;
  const auto connection = connected(sack, true, kRtt);
  ASSERT_TRUE(connection);
  TcpSim& sim = *connection;
  auto* client = sim.conn(TcpSim::kClient);
  Segments segs{client->send_mss()};
  std::optional<Clock::time_point> lost_sent;
  std::optional<Clock::time_point> lost_resent;
  bool held = false;
  sim.drop_if = [&](int from, const TcpSegment& s) {
    held = false;
    if (from == TcpSim::kServer || s.payload.empty()) return false;
    const bool first = segs.first_copy(s);
    if (first && segs.index(s) == 1) held = true;
    if (segs.index(s) != 3) return false;
    if (first) {
      lost_sent = sim.now();
      return true;
    }
    if (!lost_resent) lost_resent = sim.now();
    return false;
  };
  sim.hold_if = [&](int, const TcpSegment&) { return held ? 5ms : Clock::duration{}; };
  ASSERT_TRUE(carry(sim, 10));
  ASSERT_TRUE(lost_sent && lost_resent);
  const uint32_t mss = client->send_mss();
  RecordProperty("repaired_after_ms", int(whole_ms(*lost_resent - *lost_sent).count()));
  RecordProperty("cwnd_segments", int(client->cwnd() / mss));
  RecordProperty("undos", client->undos());

  EXPECT_EQ(client->undos(), 0);
  EXPECT_EQ(client->timeouts(), 0);
  EXPECT_LE(whole_ms(*lost_resent - *lost_sent), 3 * kRtt);
  // Ten segments in flight when the loss was found: the threshold is five,
  // and the window grew little from there.
  EXPECT_LE(client->cwnd(), 8 * mss);
}

INSTANTIATE_TEST_SUITE_P(Edges, TcpHeldAndLost, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sack" : "nosack"; });

// ---- a rise whose ACK echoes the held original ----

class TcpRiseHeldHead : public ::testing::TestWithParam<bool> {};

// A bulk flow at a 4 ms round trip, whose one-way delay rises at once to
// 300 ms. The time-out, at its 200 ms floor, fires while the flight is on
// its way; the first segment sent after the rise (the head of what it finds
// outstanding) is held back 3 ms more, so the rest of the flight arrives
// before it. The ACK it draws covers the whole flight and echoes its own
// timestamp: a round trip the path took, not one to throw away, and the
// time-out that follows allows it. One time-out, not two.
TEST_P(TcpRiseHeldHead, OneTimeOutNotTwo) {
  const bool sack = GetParam();
  TcpParams p;
  p.sack = sack;
  p.timestamps = true;
  TcpSim sim(p, p, {.delay = 2ms});
  ASSERT_TRUE(sim.handshake());
  auto* client = sim.conn(TcpSim::kClient);
  auto* server = sim.conn(TcpSim::kServer);
  bool risen = false;
  bool head_held = false;
  bool hold = false;
  sim.drop_if = [&](int from, const TcpSegment& s) {
    hold = from == TcpSim::kClient && risen && !head_held && !s.payload.empty();
    head_held = head_held || hold;
    return false;
  };
  sim.hold_if = [&](int, const TcpSegment&) { return hold ? 3ms : Clock::duration{}; };

  const std::vector<uint8_t> data(64 * 1024, 0x5a);
  uint8_t buf[65536];
  // Keeps the send buffer full and reads everything, until `until`.
  auto run_to = [&](Clock::time_point until) {
    while (sim.now() < until) {
      while (client->write(data, sim.now()) > 0) {
      }
      sim.flush(TcpSim::kClient);
      while (server->read(buf, sim.now()) > 0) {
      }
      sim.flush(TcpSim::kServer);
      const auto next = sim.next_event();
      ASSERT_TRUE(sim.advance_to(next && *next < until ? *next : until));
    }
  };
  run_to(sim.now() + 1s);
  ASSERT_EQ(client->timeouts(), 0);
  sim.set_delay(300ms);
  risen = true;
  run_to(sim.now() + 5s);
  ASSERT_TRUE(head_held);
  RecordProperty("timeouts", client->timeouts());
  RecordProperty("spurious", client->spurious_timeouts());
  RecordProperty("rto_ms", int(whole_ms(client->rto()).count()));
  EXPECT_EQ(client->timeouts(), 1);
  EXPECT_EQ(client->spurious_timeouts(), 1);
}

INSTANTIATE_TEST_SUITE_P(Edges, TcpRiseHeldHead, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sack" : "nosack"; });

// ---- lost ACKs that hide the SACK behind a lost head ----

class TcpHiddenSack : public ::testing::TestWithParam<bool> {};

// The first segment of a flight of ten is lost and every ACK the rest draw
// is lost too, so the sender learns nothing until its time-out. The copy
// fills the hole, and its ACK covers the originals behind it, never
// reported, with the copy's own timestamp as its echo: it was drawn by the
// copy, and proves nothing needless. The time-out was real and stays so.
TEST_P(TcpHiddenSack, TheCopysEchoIsNoProof) {
  const bool sack = GetParam();
  constexpr auto kRtt = 50ms;
  const auto connection = connected(sack, true, kRtt);
  ASSERT_TRUE(connection);
  TcpSim& sim = *connection;
  auto* client = sim.conn(TcpSim::kClient);
  Segments segs{client->send_mss()};
  sim.drop_if = [&](int from, const TcpSegment& s) {
    if (from == TcpSim::kServer) return client->timeouts() == 0;
    if (s.payload.empty()) return false;
    return segs.first_copy(s) && segs.index(s) == 0;
  };
  ASSERT_TRUE(carry(sim, 10));
  RecordProperty("spurious", client->spurious_timeouts());
  EXPECT_EQ(client->timeouts(), 1);
  EXPECT_EQ(client->spurious_timeouts(), 0);
  EXPECT_EQ(client->undos(), 0);
}

INSTANTIATE_TEST_SUITE_P(Edges, TcpHiddenSack, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sack" : "nosack"; });

// ---- the back-off ends with the loss it answered ----

// Without SACK or timestamps: the first segment of two and its next two
// copies are lost (three time-outs, the back-off at eight times), and the
// second's original and first three copies. Once the first's copy is
// acknowledged (1.8 s after it first went), the second goes again at once
// and its time-outs allow what that answer took, 1.8 s and the 200 ms
// floor, until a sample comes or they outgrow it: not the back-off of the
// first loss doubled again at each, 4 s, then 8 s, for a segment of a
// 50 ms path, which a few such losses in a row make minutes.
TEST(TcpBackOff, ANewLossIsNotTimedByTheLastOnesBackOff) {
  constexpr auto kRtt = 50ms;
  const auto connection = connected(false, false, kRtt);
  ASSERT_TRUE(connection);
  TcpSim& sim = *connection;
  auto* client = sim.conn(TcpSim::kClient);
  ASSERT_EQ(client->rto(), 250ms);
  Segments segs{client->send_mss()};
  int sent[2] = {0, 0};
  std::vector<Clock::time_point> second_sent;
  sim.drop_if = [&](int from, const TcpSegment& s) {
    if (from == TcpSim::kServer || s.payload.empty()) return false;
    segs.first_copy(s);
    const uint32_t i = segs.index(s);
    if (i > 1) return false;
    if (i == 1) second_sent.push_back(sim.now());
    return ++sent[i] <= (i == 0 ? 3 : 4);
  };
  ASSERT_TRUE(carry(sim, 2, 120s));
  ASSERT_EQ(sent[0], 4);
  ASSERT_EQ(sent[1], 5);
  std::vector<std::chrono::milliseconds> waits;
  for (size_t k = 2; k < second_sent.size(); ++k) {
    waits.push_back(whole_ms(second_sent[k] - second_sent[k - 1]));
    RecordProperty("wait_ms_" + std::to_string(k - 1), int(waits.back().count()));
  }
  ASSERT_EQ(waits.size(), 3u);
  // Each at what the first loss's answer showed; the second's own doublings
  // from the estimate (0.5, 1, 2 s) do not outgrow it yet.
  EXPECT_EQ(waits[0], 2000ms);
  EXPECT_EQ(waits[1], 2000ms);
  EXPECT_EQ(waits[2], 2000ms);
}

}  // namespace
}  // namespace netstack
