// What a retransmission time-out costs: a loss at the tail of the data is
// repaired with one time-out, and the clock takes no sample from an ACK that
// may answer a copy.

#include <gtest/gtest.h>

#include <set>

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

struct TailCase {
  const char* name;
  bool sack;
  uint32_t segments;     // what the writer has
  uint32_t send_buffer;  // in segments; 0: the default
  uint32_t recv_buffer;  // in segments; 0: the default
  bool shut;             // the data ends with the FIN
  bool reader_waits;     // the receiver reads only once the time-out fired
  bool acks_lost;        // the receiver's ACKs are lost until the time-out
};

std::string tail_name(const ::testing::TestParamInfo<TailCase>& info) { return info.param.name; }
void PrintTo(const TailCase& k, std::ostream* os) { *os << k.name; }

class TcpTailLoss : public ::testing::TestWithParam<TailCase> {};

// The first copies of segments 8 and 9 of the first flight of ten are lost.
// Whatever limited the sender, after the time-out's repair is acknowledged
// the rest goes again within a round trip (two where new data must first
// show the hole), with one time-out in all and the estimate kept.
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
  ASSERT_TRUE(sim.run_until([&] {
    return sim.conn(TcpSim::kServer) && sim.conn(TcpSim::kServer)->synchronized() &&
           client->synchronized();
  }));
  ASSERT_EQ(client->send_mss(), kSeg);
  ASSERT_EQ(client->srtt(), kRtt);

  const uint32_t lost[] = {kFirstByte + 8 * kSeg, kFirstByte + 9 * kSeg};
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
  auto* server = sim.conn(TcpSim::kServer);
  const auto limit = sim.now() + 30s;
  while (read < data.size() && sim.now() < limit) {
    while (written < data.size()) {
      const size_t n = client->write(std::span(data).subspan(written), sim.now());
      if (n == 0) break;
      written += n;
    }
    if (written == data.size() && k.shut) client->shutdown_write(sim.now());
    sim.flush(TcpSim::kClient);
    if (!k.reader_waits || client->timeouts() > 0) {
      uint8_t buf[16384];
      for (size_t n; (n = server->read(buf, sim.now())) > 0;) read += n;
      sim.flush(TcpSim::kServer);
    }
    ASSERT_TRUE(sim.step());
  }
  ASSERT_EQ(read, data.size());
  ASSERT_EQ(dropped.size(), 2u);

  ASSERT_FALSE(resent.empty());
  const auto first_repair = resent.front().first;
  for (uint32_t seq : lost) {
    auto it = std::find_if(resent.begin(), resent.end(), [&](auto& r) { return r.second == seq; });
    ASSERT_NE(it, resent.end()) << "segment " << (seq - kFirstByte) / kSeg << " never resent";
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(it->first - first_repair);
    EXPECT_LE(after, 2 * kRtt) << "segment " << (seq - kFirstByte) / kSeg;
    RecordProperty("resent_after_ms_" + std::to_string((seq - kFirstByte) / kSeg),
                   int(after.count()));
  }
  EXPECT_EQ(client->timeouts(), 1);
  ASSERT_TRUE(client->srtt());
  EXPECT_EQ(*client->srtt(), kRtt);
}

INSTANTIATE_TEST_SUITE_P(Limits, TcpTailLoss,
                         ::testing::Values(
                             // The writer has sent its last byte.
                             TailCase{"message_sack", true, 10, 0, 0, false, false, false},
                             TailCase{"message_nosack", false, 10, 0, 0, false, false, false},
                             TailCase{"message_and_fin_nosack", false, 10, 0, 0, true, false,
                                      false},
                             // The send buffer holds only what is in flight.
                             TailCase{"full_send_buffer", true, 10, 10, 0, false, false, false},
                             // Controls: new data can go once the first repair is acknowledged,
                             // the peer's window having opened, or the congestion window.
                             TailCase{"peer_window", true, 30, 0, 10, false, true, false},
                             TailCase{"congestion_window", true, 30, 0, 0, false, false, true}),
                         tail_name);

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
