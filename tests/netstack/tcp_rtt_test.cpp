// The retransmission clock follows the path: a connection without TCP
// timestamps, on a simulated link whose round trip rises several-fold in the
// middle of the traffic (a direct route giving way to a relay).

#include <gtest/gtest.h>

#include "netstack/tcp_connection.h"
#include "tcp_sim.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::Stream;
using testing::TcpSim;

struct RiseCase {
  const char* name;
  milliseconds before;  // the round trip before the rise
  milliseconds after;
  int doublings;          // of the 200 ms floor that take the time-out past `after`
  milliseconds interval;  // between small messages; zero: bulk
  bool sack;
};

std::string case_name(const ::testing::TestParamInfo<RiseCase>& info) { return info.param.name; }
void PrintTo(const RiseCase& k, std::ostream* os) { *os << k.name; }

class TcpRttRise : public ::testing::TestWithParam<RiseCase> {};

// Every data byte the sender put on the link, and those it had put there
// before (resent).
struct WireCount {
  uint64_t sent = 0;
  uint64_t resent = 0;
  uint32_t highest = 0;
  bool any = false;
  void see(const TcpSegment& s) {
    if (s.payload.empty()) return;
    const uint32_t end = s.seq + uint32_t(s.payload.size());
    sent += s.payload.size();
    if (!any) {
      highest = s.seq;
      any = true;
    }
    if (seq_lt(s.seq, highest)) resent += std::min<uint32_t>(highest - s.seq, end - s.seq);
    highest = seq_max(highest, end);
  }
};

TEST_P(TcpRttRise, TimeOutsStopAtTheDoublingsAndTheEstimateFollows) {
  const RiseCase& k = GetParam();
  const bool bulk = k.interval == milliseconds(0);
  TcpParams sender;
  sender.timestamps = false;
  sender.sack = k.sack;
  // Buffers that fill the window at the round trip before the rise in a
  // few milliseconds of simulated time, and keep the simulation short.
  sender.send_buffer = 128 * 1024;
  sender.recv_buffer = 128 * 1024;
  TcpParams receiver = sender;
  receiver.delayed_ack = 0ms;  // every segment acknowledged at once
  TcpSim sim(sender, receiver, {.delay = k.before / 2});
  auto* client = sim.conn(TcpSim::kClient);
  WireCount wire;
  sim.drop_if = [&](int from, const TcpSegment& s) {
    if (from == TcpSim::kClient) wire.see(s);
    return false;
  };
  ASSERT_TRUE(sim.handshake());

  Stream up(size_t(1) << 40);
  const std::vector<uint8_t> message(100, 0x42);
  auto next_message = sim.now();
  // Runs the traffic until `until`: bulk keeps the send buffer full, the
  // messages go one per interval; the receiver reads everything.
  bool stuck = false;  // a timer kept due without the connection moving on
  auto run_to = [&](Clock::time_point until) {
    while (sim.now() < until && !stuck) {
      if (bulk) {
        sim.pump_app(&up, nullptr);
        const auto next = sim.next_event();
        if (!sim.advance_to(next && *next < until ? *next : until)) stuck = true;
        continue;
      }
      if (!sim.advance_to(std::min(until, next_message))) stuck = true;
      auto* server = sim.conn(TcpSim::kServer);
      uint8_t buf[4096];
      while (server->read(buf, sim.now()) > 0) {
      }
      sim.flush(TcpSim::kServer);
      if (sim.now() >= next_message) {
        EXPECT_EQ(client->write(message, sim.now()), message.size());
        sim.flush(TcpSim::kClient);
        next_message += k.interval;
      }
    }
  };

  const auto rise = sim.now() + (bulk ? 1s : 5s);
  run_to(rise);
  ASSERT_FALSE(stuck);
  ASSERT_EQ(client->timeouts(), 0);
  ASSERT_TRUE(client->srtt());
  EXPECT_LE(*client->srtt(), k.before + k.before / 4);

  sim.set_delay(k.after / 2);
  const int timeouts_before = client->timeouts();
  const uint64_t resent_before = wire.resent;
  const size_t read_before = up.read;
  // After the time-outs, ten round trips of the connection: a round trip of
  // the path, or of a message where they go further apart.
  const auto round_trip = std::max<Clock::duration>(k.after, k.interval);
  auto last_timeout = sim.now();
  int seen = timeouts_before;
  // At most a minute in all, should time-outs go on.
  auto end = [&] { return std::min(rise + 60s, last_timeout + 10 * round_trip + k.after); };
  while (sim.now() < end()) {
    run_to(std::min(sim.now() + k.after / 4, end()));
    ASSERT_FALSE(stuck);
    if (client->timeouts() != seen) {
      seen = client->timeouts();
      last_timeout = sim.now();
    }
  }
  const int timeouts = client->timeouts() - timeouts_before;
  EXPECT_LE(timeouts, k.doublings);
  ASSERT_TRUE(client->srtt());
  const auto srtt = std::chrono::duration_cast<milliseconds>(*client->srtt());
  EXPECT_LE(srtt, k.after + k.after / 4);
  EXPECT_GE(srtt, k.after - k.after / 4);
  const uint64_t delivered = up.read - read_before;
  const uint64_t resent = wire.resent - resent_before;
  if (bulk) {
    EXPECT_GT(delivered, 0u);
    EXPECT_LE(resent * 10, delivered) << resent << " resent of " << delivered;
  }
  RecordProperty("timeouts", timeouts);
  RecordProperty("srtt_ms", int(srtt.count()));
  RecordProperty("resent", int(resent));
  RecordProperty("delivered", int(delivered));
}

constexpr auto kBulk = milliseconds(0);

INSTANTIATE_TEST_SUITE_P(
    Rises, TcpRttRise,
    ::testing::Values(RiseCase{"r50to600_every2s_sack", 50ms, 600ms, 2, 2000ms, true},
                      RiseCase{"r50to600_every2s_nosack", 50ms, 600ms, 2, 2000ms, false},
                      RiseCase{"r50to600_every300ms_sack", 50ms, 600ms, 2, 300ms, true},
                      RiseCase{"r50to600_every300ms_nosack", 50ms, 600ms, 2, 300ms, false},
                      RiseCase{"r50to600_bulk_sack", 50ms, 600ms, 2, kBulk, true},
                      RiseCase{"r50to600_bulk_nosack", 50ms, 600ms, 2, kBulk, false},
                      RiseCase{"r30to250_every2s_sack", 30ms, 250ms, 1, 2000ms, true},
                      RiseCase{"r30to250_every2s_nosack", 30ms, 250ms, 1, 2000ms, false},
                      RiseCase{"r30to250_every300ms_sack", 30ms, 250ms, 1, 300ms, true},
                      RiseCase{"r30to250_every300ms_nosack", 30ms, 250ms, 1, 300ms, false},
                      RiseCase{"r30to250_bulk_sack", 30ms, 250ms, 1, kBulk, true},
                      RiseCase{"r30to250_bulk_nosack", 30ms, 250ms, 1, kBulk, false},
                      RiseCase{"r20to1500_every2s_sack", 20ms, 1500ms, 3, 2000ms, true},
                      RiseCase{"r20to1500_every2s_nosack", 20ms, 1500ms, 3, 2000ms, false},
                      RiseCase{"r20to1500_every300ms_sack", 20ms, 1500ms, 3, 300ms, true},
                      RiseCase{"r20to1500_every300ms_nosack", 20ms, 1500ms, 3, 300ms, false},
                      RiseCase{"r20to1500_bulk_sack", 20ms, 1500ms, 3, kBulk, true},
                      RiseCase{"r20to1500_bulk_nosack", 20ms, 1500ms, 3, kBulk, false}),
    case_name);

}  // namespace
}  // namespace netstack
