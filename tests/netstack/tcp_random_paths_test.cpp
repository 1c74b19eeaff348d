// The class rather than the case: one table of random paths over the
// simulated link, many seeds a row, and invariants that every run must keep
// whatever the path did to it. Each row prints one line of figures (runs,
// time-outs, spurious verdicts, completion time, failures per invariant), so
// the table can be compared across versions of the stack.
//
// Every row also counts what the sender put on the link again (its data
// bytes below the highest it had sent, and the segments carrying them) and
// what the link dropped of its data, the cost of recovery next to its cause.
//
// A run is reproducible from its row and seed alone: the seed derives the
// initial sequence numbers, the sizes, the moments of the reader's pause and
// of the delay spike, and every drop decision (the test's own generator,
// consulted in `drop_if`, and the bottleneck's queue, told back through
// `queue_dropped`; the link's own loss stays off so every drop is counted).
//
// QEL_TCP_PATH_SEEDS sets the seeds a row for every path, and
// QEL_TCP_PATH_SEED_FROM the first of them (1 otherwise), so the table can
// run on more seeds, or on seeds beyond the suite's, e.g. (one line)
//   QEL_TCP_PATH_SEEDS=1024 QEL_TCP_PATH_SEED_FROM=65 build/default/tests/test_netstack
//     --gtest_filter='Table/TcpRandomPaths.*/queue'
// (bench/tcp_paths.sh shards that over processes and sums the figures).

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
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

enum class Path {
  Loss1,
  Loss3,
  Loss10,
  AckLoss,
  DelaySpike,
  Reorder,
  Rise,
  Queue,
  Fall,
  AckBurst,
  DelAck,
  // Last, so that the other paths' runs are those they were before it.
  LossAckLoss
};

// The congestion paths: the sender's packets pass a drop-tail bottleneck,
// and the window it grows outgrows the queue, so the queue drops what the
// sender puts on the link beyond it, as a router would. Those are real
// losses, and a sender has to back off from them as a kernel sender does:
// no recovery whose first segment's original the queue dropped may be
// undone (invariant 7). `queue` is a bulk transfer over such a path, at a
// drawn rate, one-way delay and queue length. `fall` has the one-way delay
// fall at once from 300 to 5 ms in full flow (as when a relayed route
// becomes direct) into such a bottleneck: what is sent after the fall
// overtakes the window still on its way, which draws duplicates and SACKs
// for segments that were only behind (their recoveries are rightly
// undone), while the queue drops for real what the window sends into it.
//
// `ackburst` hands the receiver's packets over in bursts every 30-100 ms,
// and `delack` has the receiver delay its ACKs 200 ms (as a Windows host
// does; the stack's own default is 40 ms), both with 1 % of the data lost:
// the ACK clock then comes late and in clumps, which must not pass for the
// proof that a loss was none.
//
// `lossack` loses 3 % of the data and 10-30 % of the receiver's pure ACKs
// at once: the ACKs that report the segments behind a lost one may all be
// lost, so that the first the sender hears after its time-out is the
// cumulative ACK drawn by its copy, which covers originals never reported.

// The rise paths: a bulk transfer in full flow whose one-way delay rises at
// once from 2 to 300 ms, as when an overlay route moves from a direct path to
// a distant relay. The short round trip before it leaves the time-out at its
// 200 ms floor, so it fires while the whole window is still on its way, and
// has to be found spurious. Then the first copy of the segment at the head of
// what the time-out finds outstanding, of the one after it, or of both, is
// held back a few milliseconds or lost: the ACKs the time-out draws then
// report a hole, or answer the originals in another order, and neither may
// cost the whole flight.
//
// The undisturbed run of a row and seed (the reference) fixes for the
// disturbed ones of the same row and seed the instant of the rise (a drawn
// fraction of the old round trip after the receiver came to hold a drawn
// number of bytes, once every event due then ran) and the head: the segment
// its first time-out after the rise resent, the one at SND.UNA then. A
// disturbed run is the reference run until the head's first copy leaves,
// so that copy is found in it as the first segment to carry the head's
// first byte; the next segment is the first to carry the byte after the
// head's first copy. Only first copies are disturbed: whatever goes again
// passes.
//
// Invariant 2 (no spurious verdict) does not apply to a rise: its first
// time-out is spurious, and one whose copy repairs a lost head is both needed
// and spurious for the rest of the flight.
enum class Disturb { None, HeadHeld, HeadLost, NextHeld, NextLost, Both };

struct PathCase {
  const char* name;
  Path path;
  int seeds;                        // per row
  Disturb disturb = Disturb::None;  // of a rise
};

// Of the sender's data segments, the share the test drops.
double data_loss_rate(Path p) {
  switch (p) {
    case Path::Loss1:
    case Path::AckBurst:
    case Path::DelAck:
      return 0.01;
    case Path::Loss3:
    case Path::LossAckLoss:
      return 0.03;
    case Path::Loss10:
      return 0.10;
    default:
      return 0;
  }
}

bool data_loss(Path p) { return data_loss_rate(p) > 0; }

// The paths that lose a drawn share (10-30 %) of the receiver's pure ACKs.
bool loses_acks(Path p) { return p == Path::AckLoss || p == Path::LossAckLoss; }

// Invariant 8 (no run takes longer than its row's loss allows) holds on
// the paths of random loss, whose round trip does not change and that
// have no queue. The bound is set from the row's loss: the longest chain
// of failed attempts at one segment (its copy lost, or the ACK of it) that
// the path's loss rates make plausible once in ten million losses, each at
// RFC 6298's back-off with its 60 s cap, from the time-out a loss-free
// estimate of the path gives (see path_rto), on top of the handshake
// (whose retries have a limit of their own) and the time the run takes
// without loss, generously. A sender that keeps the back-off one loss
// earned for the losses after it goes past it within a few: a path of tens
// of milliseconds then waits minutes for a time-out no round trip of it
// showed.
bool random_loss(Path p) {
  return p < Path::DelaySpike || p == Path::AckBurst || p == Path::DelAck || p == Path::LossAckLoss;
}

// A run's time without any loss, generously: slow start over the stream,
// the reader's pause (up to 3 s) and its drain, and, on the clumped ACK
// paths, a stream of up to 2 MB whose ACK clock comes late.
Clock::duration loss_free_time(Path p) {
  return p == Path::AckBurst || p == Path::DelAck ? std::chrono::seconds(15)
                                                  : std::chrono::seconds(10);
}

// The time-out of a loss-free estimate of a path with this one-way delay
// and these ACK delays: its round trip and the ACK's wait, twice over for
// the variation they add, and the 200 ms floor above the estimate.
Clock::duration path_rto(Clock::duration one_way, Clock::duration ack_hold) {
  return 2 * (2 * one_way + ack_hold) + std::chrono::milliseconds(200);
}

// What invariant 8 allows a run of a path whose attempts at a segment fail
// with probability `fail` (its copy lost or the ACK of it).
Clock::duration loss_bound(Clock::duration rto, double fail) {
  const int chain = fail <= 0 ? 0 : int(std::ceil(std::log(1e-7) / std::log(fail)));
  Clock::duration waits{};
  for (int i = 0; i < chain; ++i) {
    waits += std::min<Clock::duration>(rto * (1 << std::min(i, 16)), std::chrono::seconds(60));
  }
  return waits;
}

// Invariant 2 (no time-out found spurious) holds where a time-out can only
// be real: data is lost, and nothing holds the ACK of what arrived beyond
// the time-out (see invariant 3 for the clumped ACK paths and the
// bottleneck). A fall only shortens the round trip.
bool no_spurious(Path p) {
  return (data_loss(p) && !loses_acks(p)) || p == Path::Queue || p == Path::Fall;
}

// Invariant 3 (a loss whose repair was not itself lost costs at most one
// time-out) is counted on the link: every retransmission time-out of the
// data sender must have at least one packet dropped, in either direction,
// since the time-out before it (or since the start, for the first). A
// time-out with no drop since the previous one means the sender waited for
// an ACK that could not come: whatever the first one resent arrived, and a
// segment that arrives draws an ACK within a round trip and the delayed-ACK
// wait, which stay below the 200 ms floor of the time-out on every path
// here but the spike and the rise. So it applies with loss of data only;
// with loss of ACKs only (each lost ACK may earn one time-out, and is
// counted as a drop); and with reordering, where nothing is dropped and at
// most 50 + 2 x 35 + 40 ms pass before an ACK, so any time-out there is a
// fault. The persist timer's probes are no time-out (`timeouts()` counts
// retransmission time-outs alone). It does not hold through a delay spike
// or a rise: the round trip then exceeds the time-out, which expires again
// and again without a drop until its back-off passes the new round trip. A
// sender that puts data beyond the right edge of every window offered has
// that data dropped by the receiver, unseen by this count: such runs are
// marked (see `overran`), the fault being the sender's all the same.
//
// A time-out found spurious (its segment had arrived, the ACK of it was
// lost) answers that lost ACK alone: a time-out after it that was not
// found spurious may answer a data loss from before it, whose duplicates
// a window of a few segments cannot bring. Such a time-out counts its
// drops from the last time-out that was not found spurious.
//
// It holds on the paths after the rise as well. A burst holds an ACK back
// 100 ms at most, half the floor. A delayed ACK of 200 ms is the floor
// itself: the receiver holds the ACK of a lone segment (with nothing out of
// order) 200 ms after it arrived, so it comes back a round trip and 200 ms
// after the segment left; the time-out, at least 200 ms above an estimate
// never below that round trip, and armed when the segment left or later,
// expires that instant at the soonest, and the simulation runs a packet
// due at an instant before a timer due then. A bottleneck's queue adds to
// the round trip some two packets' serialization an ACK as slow start
// fills it, which the estimate, fed by every ACK, follows well within the
// floor; after a fall the round trip only shrinks.
bool counts_timeouts(Path p) { return p != Path::DelaySpike && p != Path::Rise; }

// The paths whose reader pauses on even seeds. A rise's, a congestion
// path's or a clumped ACK path's reader never does: a pause of seconds
// would hide in the run's time what the path costs, and those paths try
// the sender, not the receiver's window.
bool pauses(Path p) { return p < Path::Rise || p == Path::LossAckLoss; }

// Invariants 5 (what a rise run resends) and 6 (how long it takes, against
// the reference run). With SACK, data sent once before the time-out and
// newly SACKed after it proves the time-out spurious; with timestamps, an
// ACK that echoes a value older than the time-out's copy does, SACK or not.
// One or the other arrives with the first ACKs after the time-out, held
// segment or lost one, so a time-out may cost its copy and one segment more
// before the proof stops it; whatever else goes again must have been lost.
// Without either, the first ACK after the time-out cannot tell an
// original's from the copy's, and a head really lost may rightly end in
// slow start at the new round trip: hence the wider bound on the time
// there.
constexpr auto kRiseBefore = 2ms;  // one way
constexpr auto kRiseAfter = 300ms;
constexpr int kResentPerTimeout = 2;  // segments
// The bound on a rise run's time since the rise, in quarters of the
// reference run's.
int rise_quarters(bool sack, bool timestamps) { return sack || timestamps ? 10 : 16; }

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

// A rise is in full flow with the default send buffer and a writer that
// keeps writing: a buffer of four segments carries some 9 KB a second over
// the 600 ms round trip, no flow to speak of, and how the writer ends acts
// long after the rise's time-out was decided. So are the paths after it: a
// congestion path needs a window that outgrows the queue, and the clumped
// ACK paths a flow whose ACK clock the clumps can upset.
std::vector<Row> rows_for(Path p) {
  if (pauses(p)) return all_rows();
  std::vector<Row> rows;
  for (bool sack : {false, true}) {
    for (bool ts : {false, true}) {
      for (int sender : {TcpSim::kClient, TcpSim::kServer}) {
        rows.push_back({sack, ts, false, false, sender});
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
// A rise's stream, and the rise once the receiver holds between the last
// two. The window is full well before: slow start at the 4 ms round trip
// fills it within 900 KB. What follows the rise takes some 14 of the new
// round trips with the default buffers, so that what a disturbance costs
// once (a round trip or two of waiting) weighs little against what it costs
// for the rest of the transfer (a window cut and not restored).
constexpr size_t kRiseSize = 8 * 1024 * 1024;
constexpr size_t kRiseFrom = 1024 * 1024;
constexpr size_t kRiseTo = 1536 * 1024;
// The congestion paths. The default buffers let some 390 segments be in
// flight; a queue run's queue is drawn to leave room for the window to
// outgrow it and the path it sits on (see `queue_limit`), so slow start
// overshoots both by up to half its window, and congestion avoidance meets
// the queue again later at the higher rates and shorter round trips.
constexpr double kRateFrom = 5e6;  // bit/s
constexpr double kRateTo = 40e6;
constexpr size_t kQueueFrom = 4 * 1024 * 1024;  // bytes a run
constexpr size_t kQueueTo = 8 * 1024 * 1024;
// A fall's stream, and the fall once the receiver holds between the last
// two: the window (flow control's, 512 KB) is full before, after some six
// round trips of slow start at 600 ms.
constexpr auto kFallBefore = 300ms;  // one way
constexpr auto kFallAfter = 5ms;
constexpr size_t kFallSize = 6 * 1024 * 1024;
constexpr size_t kFallFrom = 1536 * 1024;
constexpr size_t kFallTo = 3 * 1024 * 1024;
// The clumped ACK paths' streams: some ten losses a run at 1 %.
constexpr size_t kClumpFrom = 1024 * 1024;
constexpr size_t kClumpTo = 2 * 1024 * 1024;
constexpr size_t kLargest = std::max({kRiseSize, kQueueTo, kFallSize, kClumpTo});

// A queue run's limit, in packets of `packet` bytes, from a draw in [0, 1):
// between 30 and 400, and at most 80 % of what the window holds beyond the
// path's own capacity at `rate` and round trip `rtt`, so the window always
// outgrows it. A queue the window can never fill drops nothing, and would
// try nothing a bottleneck does.
size_t queue_limit(double draw, double rate, Clock::duration rtt, size_t window, size_t packet) {
  const double path = rate / 8 * std::chrono::duration<double>(rtt).count() / double(packet);
  const double room = 0.8 * (double(window) / double(packet) - path);
  const auto most = size_t(std::clamp(room, 30.0, 400.0));
  return 30 + size_t(draw * double(most - 30 + 1));
}

// The bytes every writer sends: byte i of a stream is pattern(i), so the
// reader checks each byte against its position. Covers the largest stream
// (of the short ones, a partial writer's prefix and a last write the size
// of the default send buffer).
const std::vector<uint8_t>& pattern_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> v(std::max<size_t>(1024 * 1024, kLargest));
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
  // How long the run's handshake took, and what its loss allows beyond
  // that (invariant 8).
  Clock::duration handshake{};
  Clock::duration loss_allowance{};
  // The sender's data bytes put on the link again, and the segments that
  // carried them; of its data, what the link dropped.
  uint64_t resent_bytes = 0;
  uint64_t resent_segs = 0;
  uint64_t dropped_bytes = 0;
  uint64_t dropped_segs = 0;
  uint32_t mss = 0;  // the sender's data bytes per segment
  // A rise: its instant, the time from it to the end, and (in the
  // reference run) the head's first byte; the segments the disturbance
  // reached (of the one or two it aims at).
  std::optional<Clock::time_point> rise_at;
  Clock::duration since_rise{};
  std::optional<uint32_t> head;
  int disturbed = 0;
  uint64_t queue_drops = 0;  // packets the bottleneck dropped
  // Recoveries undone (unknown where the stack does not count them); of
  // them, those whose first segment's original the link dropped (a real
  // loss undone), and of those, the ones that began with a time-out; and
  // the times more than one undo came between two looks, when only the
  // latest could be judged.
  std::optional<int> undos;
  int wrong_undos = 0;
  int wrong_timeout_undos = 0;
  int merged_undos = 0;
  std::string first_wrong;
};

// The stack's count of undone recoveries and the latest of them, where it
// keeps them: the table also runs unchanged on versions of the stack from
// before it did, which show "-" for what needs them.
template <typename C>
concept CountsUndos = requires(const C& c) {
  { c.undos() } -> std::convertible_to<int>;
  { c.last_undo()->seq } -> std::convertible_to<uint32_t>;
  { c.last_undo()->timeout } -> std::convertible_to<bool>;
};
constexpr bool kCountsUndos = CountsUndos<TcpConnection>;

struct UndoSeen {
  int count = 0;
  uint32_t seq = 0;  // of the latest
  bool timeout = false;
};

template <typename C>
std::optional<UndoSeen> undos_of(const C& c) {
  if constexpr (CountsUndos<C>) {
    const auto last = c.last_undo();
    return UndoSeen{c.undos(), last ? last->seq : 0, last && last->timeout};
  } else {
    return std::nullopt;
  }
}

// What became of the first copy of each byte the sender sent (its data and
// FIN), by offset from its first data byte: whether the link dropped it.
// First copies go out in order, so the pieces come sorted.
class FirstCopies {
 public:
  // A segment of the sender's at [seq, seq + len): returns the index of
  // the piece of first copies it carries, if it carries any.
  std::optional<size_t> sent(uint32_t seq, uint32_t len) {
    if (!base_) base_ = seq;
    const uint64_t start = uint32_t(seq - *base_);
    const uint64_t end = start + len;
    if (end <= frontier_) return std::nullopt;
    pieces_.push_back({std::max(start, frontier_), end, false});
    frontier_ = end;
    return pieces_.size() - 1;
  }
  void dropped(size_t piece) { pieces_[piece].dropped = true; }
  // Whether the first copy of the byte at `seq` was dropped; nullopt for
  // a byte never sent.
  std::optional<bool> dropped_at(uint32_t seq) const {
    if (!base_) return std::nullopt;
    const uint64_t at = uint32_t(seq - *base_);
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), at,
                               [](uint64_t v, const Piece& p) { return v < p.start; });
    if (it == pieces_.begin() || at >= std::prev(it)->end) return std::nullopt;
    return std::prev(it)->dropped;
  }
  uint64_t offset(uint32_t seq) const { return base_ ? uint32_t(seq - *base_) : 0; }

 private:
  struct Piece {
    uint64_t start;
    uint64_t end;
    bool dropped;
  };
  std::optional<uint32_t> base_;
  uint64_t frontier_ = 0;
  std::vector<Piece> pieces_;
};

// One run: `row` over `path`, everything else drawn from `seed`; a disturbed
// rise takes its rise instant and its head from `ref`, the undisturbed run
// of the same row and seed.
Outcome run_once(const PathCase& path, size_t row_index, const Row& row, uint32_t seed,
                 const Outcome* ref = nullptr) {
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
  // Keeps: all; partial: before the last. A rise's writer has more.
  const size_t drawn_size = between(100 * 1024, 300 * 1024);
  const size_t extra = between(1, 1400);  // of the last write beyond the buffer
  const bool drawn_pause = seed % 2 == 0;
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
  // Drawn last, so that the other paths' runs are those they were before
  // the rise was drawn at all.
  const size_t rise_bytes = between(kRiseFrom, kRiseTo);
  // Anywhere within a round trip before the rise, which the bulk flow
  // repeats: the head's first copy may still be on its way there, or leave
  // after the rise, and the ACKs of what came before may be on their way.
  const auto rise_offset = std::chrono::microseconds(between(0, 2 * kRiseBefore / 1us - 1));
  const auto head_hold = std::chrono::microseconds(between(1000, 5000));
  const auto next_hold = std::chrono::microseconds(between(1000, 5000));
  // Drawn after the rise's, for the same reason.
  const double rate = uniform(kRateFrom, kRateTo);
  const auto queue_delay = std::chrono::microseconds(between(5000, 40000));
  const double queue_draw = uniform(0, 1);
  const size_t queue_size = between(kQueueFrom, kQueueTo);
  const size_t fall_queue = between(50, 300);
  const size_t fall_bytes = between(kFallFrom, kFallTo);
  const auto burst_every = milliseconds(between(30, 100));
  const size_t clump_size = between(kClumpFrom, kClumpTo);
  // Of both: bit 0 loses the head, bit 1 the next, each pair of fates in
  // every four seeds.
  const uint32_t both = seed % 4;
  const bool rise = path.path == Path::Rise;
  // The fate of the head's first copy and of the next one's: held back
  // this long, lost, or (nullopt) left alone.
  using Fate = std::optional<Clock::duration>;
  constexpr Fate kLost = Clock::duration::max();
  Fate head_fate;
  Fate next_fate;
  switch (path.disturb) {
    case Disturb::None:
      break;
    case Disturb::HeadHeld:
      head_fate = head_hold;
      break;
    case Disturb::HeadLost:
      head_fate = kLost;
      break;
    case Disturb::NextHeld:
      next_fate = next_hold;
      break;
    case Disturb::NextLost:
      next_fate = kLost;
      break;
    case Disturb::Both:
      head_fate = both & 1 ? kLost : Fate(head_hold);
      next_fate = both & 2 ? kLost : Fate(next_hold);
      break;
  }

  size_t size = drawn_size;
  switch (path.path) {
    case Path::Rise:
      size = kRiseSize;
      break;
    case Path::Queue:
      size = queue_size;
      break;
    case Path::Fall:
      size = kFallSize;
      break;
    case Path::AckBurst:
    case Path::DelAck:
      size = clump_size;
      break;
    default:
      break;
  }
  const bool pause = pauses(path.path) && drawn_pause;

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
  if (path.path == Path::DelAck) rp.delayed_ack = 200ms;

  LinkConfig link{.delay = rise ? kRiseBefore : kOneWay, .seed = link_seed};
  if (path.path == Path::Reorder) {
    link.reorder = reorder;
    link.reorder_delay = reorder_delay;
  }
  if (path.path == Path::Queue) link.delay = queue_delay;
  if (path.path == Path::Fall) link.delay = kFallBefore;
  TcpSim sim(snd == TcpSim::kClient ? sp : rp, snd == TcpSim::kClient ? rp : sp, link, client_isn,
             server_isn);
  if (path.path == Path::Queue) {
    const size_t window = std::min(sp.send_buffer, rp.recv_buffer);
    const size_t limit = queue_limit(queue_draw, rate, 2 * queue_delay, window, sp.mtu);
    sim.set_bottleneck(snd, {.rate = rate, .limit = limit});
  }
  if (path.path == Path::Fall) sim.set_bottleneck(snd, {.rate = rate, .limit = fall_queue});
  if (path.path == Path::AckBurst) sim.release_every(rcv, burst_every);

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
  std::set<int> spurious_at;                 // the time-outs found spurious
  int spurious_seen = 0;
  std::optional<uint32_t> edge;     // the furthest right edge offered to the sender
  std::optional<uint32_t> highest;  // the end of the sender's data sent so far
  bool risen = false;
  int timeouts_at_rise = 0;
  if (ref) out.rise_at = ref->rise_at;
  const std::optional<uint32_t> head = ref ? ref->head : std::nullopt;
  std::optional<uint32_t> next;  // the byte after the head's first copy
  bool head_seen = false;
  bool next_seen = false;
  Fate fate;  // of the segment in the hook, for `hold_if`
  FirstCopies first_copies;
  const auto start = sim.now();
  std::optional<size_t> copy_in_hook;  // the first copies the segment in the hook carries
  int handshake_acks_lost = 0;
  // Invariant 8: what the row's loss allows.
  {
    const Clock::duration ack_hold =
        rp.delayed_ack + (path.path == Path::AckBurst ? Clock::duration(burst_every) : 0ms);
    const double lost_acks = loses_acks(path.path) ? 0.3 : 0;  // the most a run draws
    const double fail = 1 - (1 - data_loss_rate(path.path)) * (1 - lost_acks);
    out.loss_allowance = loss_free_time(path.path) + loss_bound(path_rto(kOneWay, ack_hold), fail);
  }

  sim.drop_if = [&](int from, const TcpSegment& s) {
    fate.reset();
    copy_in_hook.reset();
    const bool fin = s.has(tcp_flags::kFin);
    if (from == snd && !s.has(tcp_flags::kSyn | tcp_flags::kRst) && (!s.payload.empty() || fin)) {
      copy_in_hook = first_copies.sent(s.seq, uint32_t(s.payload.size()) + (fin ? 1 : 0));
    }
    if (from == snd && !s.payload.empty()) {
      const uint32_t end = s.seq + uint32_t(s.payload.size());
      if (!highest) highest = s.seq;
      if (seq_lt(s.seq, *highest)) {
        out.resent_bytes += std::min<uint32_t>(*highest - s.seq, end - s.seq);
        ++out.resent_segs;
      }
      highest = seq_max(*highest, end);
      // The reference run's head: what its first time-out after the rise
      // resends first, from SND.UNA.
      const auto* c = sim.conn(snd);
      if (!ref && risen && !out.head && c->timeouts() > timeouts_at_rise) out.head = s.seq;
      auto carries = [&](uint32_t b) { return seq_le(s.seq, b) && seq_lt(b, end); };
      if (head && !head_seen && carries(*head)) {
        head_seen = true;
        next = end;
        if (head_fate) {
          fate = head_fate;
          ++out.disturbed;
        }
      } else if (next && !next_seen && carries(*next)) {
        next_seen = true;
        if (next_fate) {
          fate = next_fate;
          ++out.disturbed;
        }
      }
    }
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
    const bool pure =
        s.payload.empty() && !s.has(tcp_flags::kSyn | tcp_flags::kFin | tcp_flags::kRst);
    if (data_loss(path.path) && from == snd && !s.payload.empty()) {
      drop = chance(data_loss_rate(path.path));
    } else if (loses_acks(path.path) && from == rcv && pure) {
      drop = chance(ack_loss);
      // At most three of the opener's ACKs of the SYN-ACK are lost: the
      // listener gives the handshake up after six tries, and a run that
      // loses every one tries that limit, not loss recovery.
      const auto* sc = sim.conn(snd);
      if (sc && !sc->synchronized() && drop && ++handshake_acks_lost > 3) drop = false;
    } else if (rise) {
      drop = fate == kLost;
    }
    if (drop) {
      const auto* c = sim.conn(snd);
      ++drops_since[c ? c->timeouts() : 0];
      if (from == snd && !s.payload.empty()) {
        out.dropped_bytes += s.payload.size();
        ++out.dropped_segs;
      }
      if (copy_in_hook) first_copies.dropped(*copy_in_hook);
    }
    return drop;
  };
  // A drop at the bottleneck counts as any other, for invariants 3 and 7.
  sim.queue_dropped = [&](int from, const TcpSegment& s) {
    ++out.queue_drops;
    const auto* c = sim.conn(snd);
    ++drops_since[c ? c->timeouts() : 0];
    if (from == snd && !s.payload.empty()) {
      out.dropped_bytes += s.payload.size();
      ++out.dropped_segs;
    }
    if (copy_in_hook) first_copies.dropped(*copy_in_hook);
  };
  // Invariant 7, after every event: an undone recovery began with a segment
  // whose original arrived. Where more than one came since the last look,
  // only the latest is known, and judged; the fact is counted.
  int undos_judged = 0;
  sim.after_event = [&] {
    const auto* c = sim.conn(snd);
    if (out.handshake == Clock::duration{} && sim.established()) out.handshake = sim.now() - start;
    if (c && c->spurious_timeouts() > spurious_seen) {
      spurious_seen = c->spurious_timeouts();
      spurious_at.insert(c->timeouts());
    }
    const auto seen = c ? undos_of(*c) : std::nullopt;
    if (!seen || seen->count == undos_judged) return;
    if (seen->count - undos_judged > 1) ++out.merged_undos;
    undos_judged = seen->count;
    const auto lost = first_copies.dropped_at(seen->seq);
    if (lost == false) return;
    ++out.wrong_undos;
    out.wrong_timeout_undos += seen->timeout;
    if (out.first_wrong.empty()) {
      out.first_wrong = std::string(seen->timeout ? "a time-out's" : "a fast recovery's") +
                        " undone at " + std::to_string((sim.now() - start) / 1ms) +
                        " ms, its first segment (byte " +
                        std::to_string(first_copies.offset(seen->seq)) + ") " +
                        (lost ? "dropped the first time" : "never sent");
    }
  };
  // Right after `drop_if`, for a segment it let pass.
  sim.hold_if = [&](int, const TcpSegment&) { return fate ? *fate : Clock::duration{}; };
  sim.flush(TcpSim::kClient);  // the SYN, through the hook

  const auto& data = pattern_bytes();
  size_t written = 0;
  size_t accepted = 0;  // a partial writer's total, once it stopped
  bool stopped = false;
  bool shut = false;
  size_t read = 0;
  std::optional<Clock::time_point> spike_end;
  bool spike_done = false;
  bool fallen = false;
  std::vector<uint8_t> buf(kChunk);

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
    if (rise && !risen) {
      if (!ref && !out.rise_at && read + r->readable_bytes() >= rise_bytes) {
        out.rise_at = sim.now() + rise_offset;
      }
      // After every event of the instant, so that the same packets cross
      // before it whether the instant was found or given.
      const auto due = sim.next_event();
      if (out.rise_at && sim.now() >= *out.rise_at && !(due && *due <= sim.now())) {
        sim.set_delay(kRiseAfter);
        risen = true;
        timeouts_at_rise = s->timeouts();
      }
    }
    if (path.path == Path::Fall && !fallen && read + r->readable_bytes() >= fall_bytes) {
      sim.set_delay(kFallAfter);
      fallen = true;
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
    if (rise && !risen && out.rise_at && (!own || *out.rise_at < *own)) own = out.rise_at;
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
  if (risen) out.since_rise = sim.now() - *out.rise_at;
  out.shut_seen = shut_at.has_value();
  if (const auto* s = sim.conn(snd)) {
    out.timeouts = s->timeouts();
    out.spurious = s->spurious_timeouts();
    out.mss = s->send_mss();
    if (const auto seen = undos_of(*s)) out.undos = seen->count;
  }
  int last_real = 0;  // the latest time-out not found spurious, 0 for the start
  for (int k = 1; k <= out.timeouts; ++k) {
    const int from = spurious_at.contains(k) ? k - 1 : last_real;
    int drops = 0;
    for (int i = from; i < k; ++i) drops += drops_since[i];
    if (drops == 0) out.unearned.push_back(k);
    if (!spurious_at.contains(k)) last_real = k;
  }
  return out;
}

class TcpRandomPaths : public ::testing::TestWithParam<PathCase> {};

// A count from the environment, unset or not; a value that is not a
// positive number fails the test.
std::optional<uint32_t> env_count(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || n == 0 || n > UINT32_MAX / 2) {
    ADD_FAILURE() << name << "=" << text << " is not a positive number";
    return std::nullopt;
  }
  return uint32_t(n);
}

// The columns every row ends with: drops at the bottleneck, and the undos
// with what invariant 7 found of them.
void print_undos(uint64_t queue_drops, bool counted, int undos, int wrong, int wrong_timeout,
                 int merged, const std::string& failing) {
  auto count = [&](int n) { return counted ? std::to_string(n) : std::string("-"); };
  std::printf("  qdrop %6llu  undos %5s wrong %4s to %4s merged %3s  fail I7 %s",
              static_cast<unsigned long long>(queue_drops), count(undos).c_str(),
              count(wrong).c_str(), count(wrong_timeout).c_str(), count(merged).c_str(),
              failing.c_str());
}

// The undisturbed rise, by row and seed: every disturbed rise path takes
// its instant, its head and its time from it.
const Outcome& rise_reference(size_t row_index, const Row& row, uint32_t seed) {
  static std::map<std::pair<size_t, uint32_t>, Outcome> runs;
  auto [it, fresh] = runs.try_emplace({row_index, seed});
  if (fresh) it->second = run_once({"rise", Path::Rise, 0}, row_index, row, seed);
  return it->second;
}

// Invariants for every run of every row:
//  1. the transfer completes, every byte as written, within the bound;
//  2. with loss of data only, no time-out is found spurious (every one is
//     real);
//  3. every time-out is earned by a drop since the one before (see
//     counts_timeouts);
//  4. a paused reader that drains its shut window sends an open window at
//     the same instant, whatever the initial sequence numbers.
// And for every run of a rise (see rise_quarters):
//  5. with SACK or timestamps, the sender resends at most what the link
//     dropped of its data and two segments a time-out;
//  6. it finishes, counted from the rise, within 2.5 times the reference
//     run's time with SACK or timestamps, and within 4 times without.
// And for every run of every row again:
//  7. no recovery, fast or by time-out, is undone whose first segment's
//     first copy the link dropped (see `undos_of`; not applied where the
//     stack does not count its undos).
// And for every run of a path of random loss:
//  8. it takes no longer than its row's loss allows (see random_loss).
TEST_P(TcpRandomPaths, EveryRunHoldsTheInvariants) {
  constexpr int kInvariants = 8;
  const PathCase& path = GetParam();
  const bool rise = path.path == Path::Rise;
  const auto rows = rows_for(path.path);
  const bool inv2 = no_spurious(path.path);
  const bool inv3 = counts_timeouts(path.path);
  const bool inv4 = pauses(path.path);
  const bool inv7 = kCountsUndos;
  const bool inv8 = random_loss(path.path);
  const auto seed_count = env_count("QEL_TCP_PATH_SEEDS");
  const auto seed_from = env_count("QEL_TCP_PATH_SEED_FROM");
  const uint32_t from = seed_from.value_or(1);
  const uint32_t seeds = seed_count.value_or(uint32_t(path.seeds));
  struct Totals {
    int runs = 0, paused = 0, timeouts = 0, spurious = 0, overran = 0, fail[kInvariants] = {};
    uint64_t resent_bytes = 0, resent_segs = 0, dropped_bytes = 0, dropped_segs = 0;
    uint64_t queue_drops = 0;
    int undos = 0, wrong_undos = 0, wrong_timeout_undos = 0, merged_undos = 0;
    double took_sum = 0, took_max = 0;
  } all;
  const int width = pauses(path.path) ? 42 : 50;
  std::printf("%-*s %s\n", width, "path, SACK, timestamps, send buffer, writer, sender",
              "(per row; I1-I4, I7, I8: runs failing each invariant, -: not applied; overran: runs "
              "whose sender overran the offered window; resent, dropped: the sender's data put "
              "on the link again, dropped by it; rise paths: I5, I6, and the time from the rise "
              "to the end, at most this many times the undisturbed run's; qdrop: packets the "
              "bottleneck dropped; undos: recoveries undone, wrong: of them, those whose first "
              "segment's first copy was dropped, to: of those, begun by a time-out, merged: "
              "looks that found more than one new undo, the latest alone judged)");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string name = std::string(path.name) + " " + row_name(row);
    const bool inv5 = rise && (row.sack || row.timestamps);
    const bool inv6 = rise;
    Totals t;
    double took_sum = 0;
    double took_max = 0;
    double rise_sum = 0;
    double rise_max = 0;
    double ratio_max = 0;
    std::vector<uint32_t> failed[kInvariants];
    std::vector<bool> overran[kInvariants];
    std::string first[kInvariants];
    for (uint32_t seed = from; seed - from < seeds; ++seed) {
      const Outcome* ref = rise ? &rise_reference(i, row, seed) : nullptr;
      if (ref && !ref->head) {
        ADD_FAILURE() << "row " << name << " seed " << seed
                      << ": the undisturbed rise drew no time-out to find the head by";
        continue;
      }
      const Outcome o =
          path.disturb == Disturb::None && ref ? *ref : run_once(path, i, row, seed, ref);
      ++t.runs;
      t.paused += o.paused;
      t.timeouts += o.timeouts;
      t.spurious += o.spurious;
      t.overran += o.overran;
      t.resent_bytes += o.resent_bytes;
      t.resent_segs += o.resent_segs;
      t.dropped_bytes += o.dropped_bytes;
      t.dropped_segs += o.dropped_segs;
      t.queue_drops += o.queue_drops;
      t.undos += o.undos.value_or(0);
      t.wrong_undos += o.wrong_undos;
      t.wrong_timeout_undos += o.wrong_timeout_undos;
      t.merged_undos += o.merged_undos;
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
      if (inv7 && o.wrong_undos > 0) {
        fail(6, std::to_string(o.wrong_undos) + " of " + std::to_string(o.undos.value_or(0)) +
                    " undos wrong; first, " + o.first_wrong);
      }
      const auto allowed_time = o.handshake + o.loss_allowance;
      if (inv8 && o.took > allowed_time) {
        fail(7, std::to_string(o.took / 1ms) + " ms, of " + std::to_string(allowed_time / 1ms) +
                    " allowed (time-outs: " + std::to_string(o.timeouts) + ")");
      }
      if (!rise) continue;
      const int aimed = path.disturb == Disturb::None ? 0 : path.disturb == Disturb::Both ? 2 : 1;
      if (o.disturbed != aimed) {
        ADD_FAILURE() << "row " << name << " seed " << seed << ": the disturbance reached "
                      << o.disturbed << " of its " << aimed << " segments";
      }
      const uint64_t allowed = o.dropped_bytes + uint64_t(kResentPerTimeout) * o.mss * o.timeouts;
      if (inv5 && o.resent_bytes > allowed) {
        fail(4, std::to_string(o.resent_bytes) + " bytes resent in " +
                    std::to_string(o.resent_segs) + " segments, of " + std::to_string(allowed) +
                    " allowed (" + std::to_string(o.dropped_bytes) +
                    " dropped, time-outs: " + std::to_string(o.timeouts) + ")");
      }
      const double since = std::chrono::duration<double, std::milli>(o.since_rise).count();
      const double clean = std::chrono::duration<double, std::milli>(ref->since_rise).count();
      rise_sum += since;
      rise_max = std::max(rise_max, since);
      if (o.complete && ref->complete && clean > 0) ratio_max = std::max(ratio_max, since / clean);
      const int quarters = rise_quarters(row.sack, row.timestamps);
      if (inv6 && o.since_rise * 4 > ref->since_rise * quarters) {
        char what[160];
        std::snprintf(what, sizeof what,
                      "%.0f ms from the rise to the end, %.2f times the undisturbed run's %.0f "
                      "(time-outs: %d, segments resent: %llu)",
                      since, since / clean, clean, o.timeouts,
                      static_cast<unsigned long long>(o.resent_segs));
        fail(5, what);
      }
    }
    auto col = [&](int inv, bool applies) {
      return applies ? std::to_string(failed[inv].size()) : std::string("-");
    };
    const int runs = std::max(t.runs, 1);
    std::printf(
        "%-*s runs %3d paused %3d  timeouts %4d spurious %4d  done mean %7.0f max %7.0f ms"
        "  fail I1 %s I2 %s I3 %s I4 %s  overran %d"
        "  resent %9llu B %6llu seg  dropped %9llu B %6llu seg",
        width, name.c_str(), t.runs, t.paused, t.timeouts, t.spurious, took_sum / runs, took_max,
        col(0, true).c_str(), col(1, inv2).c_str(), col(2, inv3).c_str(), col(3, inv4).c_str(),
        t.overran, static_cast<unsigned long long>(t.resent_bytes),
        static_cast<unsigned long long>(t.resent_segs),
        static_cast<unsigned long long>(t.dropped_bytes),
        static_cast<unsigned long long>(t.dropped_segs));
    if (rise) {
      std::printf("  I5 %s I6 %s  since rise mean %6.0f max %6.0f ms, x%.2f at most",
                  col(4, inv5).c_str(), col(5, inv6).c_str(), rise_sum / runs, rise_max, ratio_max);
    }
    print_undos(t.queue_drops, inv7, t.undos, t.wrong_undos, t.wrong_timeout_undos, t.merged_undos,
                col(6, inv7));
    std::printf(" I8 %s\n", col(7, inv8).c_str());
    std::fflush(stdout);
    static const char* const kWhat[kInvariants] = {
        "1 (completes intact)",      "2 (no spurious verdict)",
        "3 (one time-out per loss)", "4 (window reopened)",
        "5 (resends what was lost)", "6 (finishes near the undisturbed rise)",
        "7 (no real loss undone)",   "8 (takes no longer than the loss allows)"};
    for (int inv = 0; inv < kInvariants; ++inv) {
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
    all.resent_bytes += t.resent_bytes;
    all.resent_segs += t.resent_segs;
    all.dropped_bytes += t.dropped_bytes;
    all.dropped_segs += t.dropped_segs;
    all.queue_drops += t.queue_drops;
    all.undos += t.undos;
    all.wrong_undos += t.wrong_undos;
    all.wrong_timeout_undos += t.wrong_timeout_undos;
    all.merged_undos += t.merged_undos;
    all.took_sum += took_sum;
    all.took_max = std::max(all.took_max, took_max);
    for (int inv = 0; inv < kInvariants; ++inv) all.fail[inv] += int(failed[inv].size());
  }
  std::printf(
      "%-*s runs %3d paused %3d  timeouts %4d spurious %4d  fail I1 %d I2 %s I3 %s I4 %s"
      "  overran %d  resent %9llu B %6llu seg  dropped %9llu B %6llu seg",
      width, (std::string(path.name) + " all rows").c_str(), all.runs, all.paused, all.timeouts,
      all.spurious, all.fail[0], inv2 ? std::to_string(all.fail[1]).c_str() : "-",
      inv3 ? std::to_string(all.fail[2]).c_str() : "-",
      inv4 ? std::to_string(all.fail[3]).c_str() : "-", all.overran,
      static_cast<unsigned long long>(all.resent_bytes),
      static_cast<unsigned long long>(all.resent_segs),
      static_cast<unsigned long long>(all.dropped_bytes),
      static_cast<unsigned long long>(all.dropped_segs));
  if (rise) std::printf("  I5 %d I6 %d", all.fail[4], all.fail[5]);
  std::printf("  done mean %7.0f max %7.0f ms", all.took_sum / std::max(all.runs, 1), all.took_max);
  print_undos(all.queue_drops, inv7, all.undos, all.wrong_undos, all.wrong_timeout_undos,
              all.merged_undos, inv7 ? std::to_string(all.fail[6]) : "-");
  std::printf(" I8 %s\n", inv8 ? std::to_string(all.fail[7]).c_str() : "-");
  std::fflush(stdout);
}

std::string path_name(const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; }
void PrintTo(const PathCase& k, std::ostream* os) { *os << k.name; }

// Seeds a row: a run costs under a millisecond of CPU here, some ten to
// twenty times that under a sanitizer, where a quarter of them still takes
// every row through its losses many times.
constexpr int kSeeds = support::kSanitized ? 16 : 64;
// A rise run moves 8 MB, some ten milliseconds of CPU here and twenty
// times that under a sanitizer (the reference runs are shared by the rise
// paths of one process); a quarter of the seeds still varies where in the
// round trip the rise comes and takes every row through each pair of fates.
constexpr int kRiseSeeds = support::kSanitized ? 4 : 16;
// The congestion paths move megabytes too, at a few milliseconds of CPU a
// run and twenty times that under a sanitizer, where two seeds still take
// every row through a slow start into the queue and its losses; the
// clumped ACK paths one or two, at about one millisecond.
constexpr int kFlowSeeds = support::kSanitized ? 2 : 16;
constexpr int kClumpSeeds = support::kSanitized ? 4 : 32;

INSTANTIATE_TEST_SUITE_P(
    Table, TcpRandomPaths,
    ::testing::Values(
        PathCase{"loss1", Path::Loss1, kSeeds}, PathCase{"loss3", Path::Loss3, kSeeds},
        PathCase{"loss10", Path::Loss10, kSeeds}, PathCase{"ackloss", Path::AckLoss, kSeeds},
        PathCase{"spike", Path::DelaySpike, kSeeds}, PathCase{"reorder", Path::Reorder, kSeeds},
        PathCase{"rise", Path::Rise, kRiseSeeds},
        PathCase{"rise_head_held", Path::Rise, kRiseSeeds, Disturb::HeadHeld},
        PathCase{"rise_head_lost", Path::Rise, kRiseSeeds, Disturb::HeadLost},
        PathCase{"rise_next_held", Path::Rise, kRiseSeeds, Disturb::NextHeld},
        PathCase{"rise_next_lost", Path::Rise, kRiseSeeds, Disturb::NextLost},
        PathCase{"rise_both", Path::Rise, kRiseSeeds, Disturb::Both},
        PathCase{"queue", Path::Queue, kFlowSeeds}, PathCase{"fall", Path::Fall, kFlowSeeds},
        PathCase{"ackburst", Path::AckBurst, kClumpSeeds},
        PathCase{"delack", Path::DelAck, kClumpSeeds},
        PathCase{"lossack", Path::LossAckLoss, kSeeds}),
    path_name);

}  // namespace
}  // namespace netstack
