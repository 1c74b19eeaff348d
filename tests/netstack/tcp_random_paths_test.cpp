// The class rather than the case: one table of random paths over the
// simulated link, many seeds a row, and invariants that every run must keep
// whatever the path did to it. Each row prints one line of figures (runs,
// time-outs, spurious verdicts, completion time, failures per invariant), so
// the table can be compared across versions of the stack.
//
// A run is reproducible from its row and seed alone: the seed derives the
// initial sequence numbers, the sizes, the moments of the reader's pause and
// of the delay spike, and every drop decision (the test's own generator,
// consulted in `drop_if`; the link's own loss stays off so every drop is
// counted).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "netstack/tcp_connection.h"
#include "support/sanitized.h"
#include "tcp_sim.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::LinkConfig;
using testing::TcpSim;

enum class Path { Loss1, Loss3, Loss10, AckLoss, DelaySpike, Reorder };

struct PathCase {
  const char* name;
  Path path;
  int seeds;  // per row
};

bool data_loss(Path p) { return p == Path::Loss1 || p == Path::Loss3 || p == Path::Loss10; }

double data_loss_rate(Path p) {
  switch (p) {
    case Path::Loss1:
      return 0.01;
    case Path::Loss3:
      return 0.03;
    case Path::Loss10:
      return 0.10;
    default:
      return 0;
  }
}

// Invariant 3 (a loss whose repair was not itself lost costs at most one
// time-out) is counted on the link: every retransmission time-out of the
// data sender must have at least one packet dropped, in either direction,
// since the time-out before it (or since the start, for the first). A
// time-out with no drop since the previous one means the sender waited for
// an ACK that could not come: whatever the first one resent arrived, and a
// segment that arrives draws an ACK within a round trip and the delayed-ACK
// wait, which stay below the 200 ms floor of the time-out on every path
// here but the spike. So it applies with loss of data only; with loss of
// ACKs only (each lost ACK may earn one time-out, and is counted as a drop);
// and with reordering, where nothing is dropped and at most 50 + 2 x 35 +
// 40 ms pass before an ACK, so any time-out there is a fault. The persist
// timer's probes are no time-out (`timeouts()` counts retransmission
// time-outs alone). It does not hold through a delay spike: the round trip
// then exceeds the time-out, which expires again and again without a drop
// until its back-off passes the new round trip. A sender that puts data
// beyond the right edge of every window offered has that data dropped by
// the receiver, unseen by this count: such runs are marked (see `overran`),
// the fault being the sender's all the same.
bool counts_timeouts(Path p) { return p != Path::DelaySpike; }

struct Row {
  bool sack;
  bool timestamps;
  bool small_buffer;  // the sender's: four segments
  bool partial;       // the writer stops after a write taken only in part
  int sender;         // TcpSim::kClient (the opener) or kServer (the listener)
};

std::string row_name(const Row& r) {
  std::string s = r.sack ? "sack" : "nosack";
  s += r.timestamps ? " ts  " : " nots";
  s += r.small_buffer ? " buf4 " : " bufdf";
  s += r.partial ? " partial" : " keeps  ";
  s += r.sender == TcpSim::kClient ? " opener  " : " listener";
  return s;
}

std::vector<Row> all_rows() {
  std::vector<Row> rows;
  for (bool sack : {false, true}) {
    for (bool ts : {false, true}) {
      for (bool small : {false, true}) {
        for (bool partial : {false, true}) {
          for (int sender : {TcpSim::kClient, TcpSim::kServer}) {
            rows.push_back({sack, ts, small, partial, sender});
          }
        }
      }
    }
  }
  return rows;
}

constexpr auto kOneWay = 25ms;
constexpr size_t kPausedRecvBuffer = 64 * 1024;
// Of virtual time for a run to complete: generous, since a path that loses
// the one ACK of a lone repair several times running backs the time-out off
// legitimately into minutes. The connections' own limit on the closing
// states is set as long, so it never cuts a slow run short.
constexpr auto kBound = std::chrono::minutes(10);
constexpr size_t kChunk = 64 * 1024;

// The bytes every writer sends: byte i of a stream is pattern(i), so the
// reader checks each byte against its position. Covers the largest stream
// (a partial writer's prefix and a last write the size of the default send
// buffer).
const std::vector<uint8_t>& pattern_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> v(1024 * 1024);
    for (size_t i = 0; i < v.size(); ++i) v[i] = TcpSim::pattern(i);
    return v;
  }();
  return bytes;
}

struct Outcome {
  bool complete = false;
  bool intact = true;
  std::string incomplete;  // why not, when not
  int timeouts = 0;
  int spurious = 0;
  Clock::duration took{};
  bool paused = false;
  bool shut_seen = false;  // the paused reader saw its window advertised shut
  bool update_missing = false;
  // The sender put data beyond the right edge of every window offered to
  // it: the receiver drops that data, unseen by the link's drop count.
  bool overran = false;
  // Time-outs with no drop since the one before.
  std::vector<int> unearned;
};

// One run: `row` over `path`, everything else drawn from `seed`.
Outcome run_once(const PathCase& path, size_t row_index, const Row& row, uint32_t seed) {
  std::seed_seq sseq{uint32_t(path.path), uint32_t(row_index), seed};
  std::mt19937_64 rng(sseq);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<>(lo, hi)(rng);
  };
  auto between = [&](uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
  };

  // Every draw is made whatever the row, in one order, so a row's runs
  // differ only by what the row sets.
  const uint32_t client_isn = uint32_t(rng());
  const uint32_t server_isn = uint32_t(rng());
  const size_t size = between(100 * 1024, 300 * 1024);  // keeps: all; partial: before the last
  const size_t extra = between(1, 1400);                // of the last write beyond the buffer
  const bool pause = seed % 2 == 0;
  const double pause_frac = uniform(0.1, 0.4);
  const auto hold = milliseconds(between(500, 3000));
  const double ack_loss = uniform(0.1, 0.3);
  const double spike_frac = uniform(0.2, 0.6);
  const auto spike_delay = milliseconds(between(400, 800));
  const auto spike_len = milliseconds(between(1000, 3000));
  const double reorder = uniform(0.05, 0.25);
  const auto reorder_delay = milliseconds(between(10, 35));
  const uint32_t link_seed = uint32_t(rng());
  std::mt19937 drops_rng{uint32_t(rng())};

  const int snd = row.sender;
  const int rcv = 1 - snd;
  TcpParams sp;
  sp.sack = row.sack;
  sp.timestamps = row.timestamps;
  const uint32_t mss = 1340 - (row.timestamps ? 12 : 0);
  if (row.small_buffer) sp.send_buffer = 4 * mss;
  sp.closing_limit = kBound;
  TcpParams rp;
  rp.closing_limit = kBound;
  rp.sack = row.sack;
  rp.timestamps = row.timestamps;
  if (pause) rp.recv_buffer = kPausedRecvBuffer;

  LinkConfig link{.delay = kOneWay, .seed = link_seed};
  if (path.path == Path::Reorder) {
    link.reorder = reorder;
    link.reorder_delay = reorder_delay;
  }
  TcpSim sim(snd == TcpSim::kClient ? sp : rp, snd == TcpSim::kClient ? rp : sp, link, client_isn,
             server_isn);

  Outcome out;
  out.paused = pause;
  // What the writer will have written in all, near enough: a partial
  // writer's last write fills the buffer, which with the default size
  // still holds all that went before (it is written at once).
  const size_t planned = row.partial && !row.small_buffer ? sp.send_buffer : size;
  const size_t pause_at = std::min<size_t>(
      size_t(double(planned) * pause_frac),
      planned > kPausedRecvBuffer + 8 * mss ? planned - kPausedRecvBuffer - 8 * mss : 0);
  const size_t spike_at = size_t(double(size) * spike_frac);

  enum class Reader { Reading, Paused, Drained } reader = Reader::Reading;
  std::optional<Clock::time_point> shut_at;  // first advertised shut while paused
  int open_offers = 0;                       // receiver segments offering an open window
  std::map<int, int> drops_since;            // by the sender's time-outs at the drop
  std::optional<uint32_t> edge;              // the furthest right edge offered to the sender

  sim.drop_if = [&](int from, const TcpSegment& s) {
    if (from == rcv && s.has(tcp_flags::kAck) && !s.has(tcp_flags::kRst)) {
      // A SYN's window is never scaled.
      const auto* c = sim.conn(snd);
      const uint8_t shift = s.has(tcp_flags::kSyn) || !c ? 0 : c->send_shift();
      const uint32_t right = s.ack + (uint32_t(s.window) << shift);
      if (!edge || seq_gt(right, *edge)) edge = right;
    }
    if (from == snd && !s.payload.empty() && edge &&
        seq_gt(s.seq + uint32_t(s.payload.size()), *edge)) {
      out.overran = true;
    }
    if (from == rcv && !s.has(tcp_flags::kSyn) && !s.has(tcp_flags::kRst)) {
      if (s.window == 0) {
        if (reader == Reader::Paused && !shut_at) shut_at = sim.now();
      } else {
        ++open_offers;
      }
    }
    bool drop = false;
    auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(drops_rng) < p; };
    if (data_loss(path.path)) {
      drop = from == snd && !s.payload.empty() && chance(data_loss_rate(path.path));
    } else if (path.path == Path::AckLoss) {
      const bool pure =
          s.payload.empty() && !s.has(tcp_flags::kSyn | tcp_flags::kFin | tcp_flags::kRst);
      drop = from == rcv && pure && chance(ack_loss);
    }
    if (drop) {
      const auto* c = sim.conn(snd);
      ++drops_since[c ? c->timeouts() : 0];
    }
    return drop;
  };
  sim.flush(TcpSim::kClient);  // the SYN, through the hook

  const auto& data = pattern_bytes();
  size_t written = 0;
  size_t accepted = 0;  // a partial writer's total, once it stopped
  bool stopped = false;
  bool shut = false;
  size_t read = 0;
  std::optional<Clock::time_point> spike_end;
  bool spike_done = false;
  std::vector<uint8_t> buf(kChunk);
  const auto start = sim.now();

  auto read_all = [&](TcpConnection* r) {
    while (true) {
      // The reader that will pause stops exactly at its mark, so that
      // enough is still to come to fill its window.
      size_t want = buf.size();
      if (reader == Reader::Reading && pause) want = std::min(want, pause_at - read);
      const size_t n = want ? r->read({buf.data(), want}, sim.now()) : 0;
      if (n == 0) break;
      if (read + n > data.size() || std::memcmp(buf.data(), data.data() + read, n) != 0) {
        out.intact = false;
      }
      read += n;
    }
    if (reader == Reader::Reading && pause && read >= pause_at) reader = Reader::Paused;
  };

  // The applications' turn, at the current instant.
  auto app = [&] {
    auto* s = sim.conn(snd);
    auto* r = sim.conn(rcv);
    if (!s || !r || !s->synchronized() || !r->synchronized()) return;
    if (!row.partial) {
      while (written < size) {
        const size_t n =
            s->write({data.data() + written, std::min(kChunk, size - written)}, sim.now());
        if (n == 0) break;
        written += n;
      }
      if (written == size && !shut) {
        s->shutdown_write(sim.now());
        shut = true;
      }
    } else if (!stopped) {
      while (written < size) {
        const size_t n =
            s->write({data.data() + written, std::min(kChunk, size - written)}, sim.now());
        if (n == 0) break;
        written += n;
      }
      // The last write offers more than the whole buffer, so it is taken
      // only in part; it waits for room so that some of it is taken.
      if (written == size && s->writable()) {
        const size_t offer = sp.send_buffer + extra;
        written += s->write({data.data() + written, offer}, sim.now());
        accepted = written;
        stopped = true;
      }
    }
    sim.flush(snd);

    if (reader == Reader::Reading) read_all(r);
    if (reader == Reader::Paused && shut_at && sim.now() >= *shut_at + hold) {
      // Invariant 4, on the wire: the read that drains a shut window sends
      // an open window at once. Lost or not on its way, it has to leave
      // now; a later probe's answer would leave the peer waiting for its
      // persist timer.
      const int before = open_offers;
      reader = Reader::Drained;
      read_all(r);
      sim.flush(rcv);
      out.update_missing = open_offers == before;
    }
    if (reader == Reader::Drained) read_all(r);
    sim.flush(rcv);

    if (path.path == Path::DelaySpike) {
      if (!spike_end && read + r->readable_bytes() >= spike_at) {
        sim.set_delay(spike_delay);
        spike_end = sim.now() + spike_len;
      } else if (spike_end && !spike_done && sim.now() >= *spike_end) {
        sim.set_delay(kOneWay);
        spike_done = true;
      }
    }
  };

  auto complete = [&] {
    auto* r = sim.conn(rcv);
    if (!r) return false;
    return row.partial ? stopped && read == accepted : shut && read == size && r->eof();
  };

  const auto limit = start + kBound;
  uint64_t steps = 0;
  while (true) {
    app();
    if (complete()) {
      out.complete = true;
      break;
    }
    if (sim.now() > limit) {
      out.incomplete = "not done within the bound";
      break;
    }
    for (int side : {TcpSim::kClient, TcpSim::kServer}) {
      const auto* c = sim.conn(side);
      if (c && c->failure() != TcpFailure::None) out.incomplete = "a connection failed";
    }
    if (!out.incomplete.empty()) break;
    // The test's own moments: the end of the reader's hold, of the spike.
    std::optional<Clock::time_point> own;
    if (reader == Reader::Paused && shut_at) own = *shut_at + hold;
    if (spike_end && !spike_done && (!own || *spike_end < *own)) own = spike_end;
    const auto next = sim.next_event();
    if (own && (!next || *own < *next)) {
      sim.advance_to(*own);
      continue;
    }
    if (!next) {
      out.incomplete = "nothing left to happen";
      break;
    }
    if (++steps > 2'000'000) {
      out.incomplete = "too many events";
      break;
    }
    sim.step();
  }

  out.took = sim.now() - start;
  out.shut_seen = shut_at.has_value();
  if (const auto* s = sim.conn(snd)) {
    out.timeouts = s->timeouts();
    out.spurious = s->spurious_timeouts();
  }
  for (int k = 1; k <= out.timeouts; ++k) {
    if (drops_since[k - 1] == 0) out.unearned.push_back(k);
  }
  return out;
}

class TcpRandomPaths : public ::testing::TestWithParam<PathCase> {};

// Invariants for every run of every row:
//  1. the transfer completes, every byte as written, within the bound;
//  2. with loss of data only, no time-out is found spurious (every one is
//     real);
//  3. every time-out is earned by a drop since the one before (see
//     counts_timeouts);
//  4. a paused reader that drains its shut window sends an open window at
//     the same instant, whatever the initial sequence numbers.
TEST_P(TcpRandomPaths, EveryRunHoldsTheInvariants) {
  const PathCase& path = GetParam();
  const auto rows = all_rows();
  const bool inv2 = data_loss(path.path);
  const bool inv3 = counts_timeouts(path.path);
  struct Totals {
    int runs = 0, paused = 0, timeouts = 0, spurious = 0, overran = 0, fail[4] = {};
  } all;
  std::printf("%-42s %s\n", "path, SACK, timestamps, send buffer, writer, sender",
              "(per row; I1-I4: runs failing each invariant, -: not applied; overran: runs "
              "whose sender overran the offered window)");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string name = std::string(path.name) + " " + row_name(row);
    Totals t;
    double took_sum = 0;
    double took_max = 0;
    std::vector<uint32_t> failed[4];
    std::vector<bool> overran[4];
    std::string first[4];
    for (uint32_t seed = 1; seed <= uint32_t(path.seeds); ++seed) {
      const Outcome o = run_once(path, i, row, seed);
      ++t.runs;
      t.paused += o.paused;
      t.timeouts += o.timeouts;
      t.spurious += o.spurious;
      t.overran += o.overran;
      const double ms = std::chrono::duration<double, std::milli>(o.took).count();
      took_sum += ms;
      took_max = std::max(took_max, ms);
      auto fail = [&](int inv, const std::string& what) {
        failed[inv].push_back(seed);
        overran[inv].push_back(o.overran);
        if (first[inv].empty()) first[inv] = "seed " + std::to_string(seed) + ": " + what;
      };
      if (!o.complete || !o.intact) {
        fail(0, !o.intact ? "bytes differ from those written" : o.incomplete);
      }
      if (inv2 && o.spurious > 0) {
        fail(1, std::to_string(o.spurious) + " of " + std::to_string(o.timeouts) +
                    " time-outs called spurious");
      }
      if (inv3 && !o.unearned.empty()) {
        fail(2, "time-out " + std::to_string(o.unearned.front()) + " of " +
                    std::to_string(o.timeouts) + " with no drop since the one before");
      }
      if (o.paused && (!o.shut_seen || o.update_missing)) {
        fail(3, !o.shut_seen ? "the paused reader's window never shut"
                             : "no open window sent when the reader drained");
      }
    }
    auto col = [&](int inv, bool applies) {
      return applies ? std::to_string(failed[inv].size()) : std::string("-");
    };
    std::printf(
        "%-42s runs %3d paused %3d  timeouts %4d spurious %4d  done mean %7.0f max %7.0f ms"
        "  fail I1 %s I2 %s I3 %s I4 %s  overran %d\n",
        name.c_str(), t.runs, t.paused, t.timeouts, t.spurious, took_sum / t.runs, took_max,
        col(0, true).c_str(), col(1, inv2).c_str(), col(2, inv3).c_str(), col(3, true).c_str(),
        t.overran);
    std::fflush(stdout);
    static const char* const kWhat[4] = {"1 (completes intact)", "2 (no spurious verdict)",
                                         "3 (one time-out per loss)", "4 (window reopened)"};
    for (int inv = 0; inv < 4; ++inv) {
      if (failed[inv].empty()) continue;
      std::string seeds;
      for (size_t k = 0; k < failed[inv].size(); ++k) {
        seeds += " " + std::to_string(failed[inv][k]) + (overran[inv][k] ? "*" : "");
      }
      ADD_FAILURE() << "row " << name << ": invariant " << kWhat[inv] << " fails for seeds" << seeds
                    << " (*: the sender overran the offered window); first, " << first[inv];
    }
    // Data past the right edge of every window offered is the sender's
    // fault whatever else happened: the receiver can only drop it.
    EXPECT_EQ(t.overran, 0) << "row " << name << ": the sender overran the offered window";
    all.runs += t.runs;
    all.paused += t.paused;
    all.timeouts += t.timeouts;
    all.spurious += t.spurious;
    all.overran += t.overran;
    for (int inv = 0; inv < 4; ++inv) all.fail[inv] += int(failed[inv].size());
  }
  std::printf(
      "%-42s runs %3d paused %3d  timeouts %4d spurious %4d  fail I1 %d I2 %s I3 %s I4 %d"
      "  overran %d\n",
      (std::string(path.name) + " all rows").c_str(), all.runs, all.paused, all.timeouts,
      all.spurious, all.fail[0], inv2 ? std::to_string(all.fail[1]).c_str() : "-",
      inv3 ? std::to_string(all.fail[2]).c_str() : "-", all.fail[3], all.overran);
  std::fflush(stdout);
}

std::string path_name(const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; }
void PrintTo(const PathCase& k, std::ostream* os) { *os << k.name; }

// Seeds a row: a run costs under a millisecond of CPU here, some ten to
// twenty times that under a sanitizer, where a quarter of them still takes
// every row through its losses many times.
constexpr int kSeeds = support::kSanitized ? 16 : 64;

INSTANTIATE_TEST_SUITE_P(Table, TcpRandomPaths,
                         ::testing::Values(PathCase{"loss1", Path::Loss1, kSeeds},
                                           PathCase{"loss3", Path::Loss3, kSeeds},
                                           PathCase{"loss10", Path::Loss10, kSeeds},
                                           PathCase{"ackloss", Path::AckLoss, kSeeds},
                                           PathCase{"spike", Path::DelaySpike, kSeeds},
                                           PathCase{"reorder", Path::Reorder, kSeeds}),
                         path_name);

}  // namespace
}  // namespace netstack
