#include "netstack/retransmission_clock.h"

#include <algorithm>

#include "netstack/tcp_segment.h"

namespace netstack {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

// Pieces remembered; beyond it new data joins the last piece, whose older
// send time then gives a longer, never a shorter, sample.
constexpr size_t kMaxPieces = 4096;
// The clock granularity of RFC 6298's RTO formula.
constexpr auto kGranularity = milliseconds(1);
}  // namespace

RetransmissionClock::RetransmissionClock(Limits limits) : limits_(limits), base_(limits.initial) {}

std::deque<RetransmissionClock::Piece>::iterator RetransmissionClock::piece_after(uint32_t seq) {
  return std::partition_point(pieces_.begin(), pieces_.end(),
                              [&](const Piece& p) { return seq_le(p.end, seq); });
}

std::deque<RetransmissionClock::Piece>::const_iterator RetransmissionClock::piece_after(
    uint32_t seq) const {
  return std::partition_point(pieces_.begin(), pieces_.end(),
                              [&](const Piece& p) { return seq_le(p.end, seq); });
}

void RetransmissionClock::sent(uint32_t start, uint32_t end, time_point now) {
  if (!seq_lt(start, end)) return;
  if (!pieces_.empty() && seq_lt(start, pieces_.back().end)) return;  // not new
  if (pieces_.size() >= kMaxPieces) {
    pieces_.back().end = end;
    return;
  }
  pieces_.push_back({start, end, now, now});
}

void RetransmissionClock::resent(uint32_t start, uint32_t end, time_point now) {
  for (auto it = piece_after(start); it != pieces_.end() && seq_lt(it->start, end); ++it) {
    if (!it->resent) ++resent_pieces_;
    it->resent = true;
    it->last = now;
    if (it->copies < UINT16_MAX) ++it->copies;
  }
}

void RetransmissionClock::acknowledged(uint32_t una, time_point now, bool measure) {
  // The newest two pieces the ACK covers: a receiver acknowledges at least
  // every second segment, so the older of them is as old as what drew
  // this ACK can be; anything older was covered by an earlier ACK, lost.
  std::optional<time_point> newest;
  std::optional<time_point> before;
  bool ambiguous = false;
  while (!pieces_.empty() && seq_le(pieces_.front().end, una)) {
    const Piece& p = pieces_.front();
    ambiguous = ambiguous || p.resent;
    if (p.resent) --resent_pieces_;
    if (!p.resent && !p.sacked) {
      before = newest;
      newest = p.at;
    }
    pieces_.pop_front();
  }
  if (newest && now >= *newest) latest_ = now - *newest;
  if (!pieces_.empty() && seq_lt(pieces_.front().start, una)) {
    // Part of a piece: if any of it went again, the ACK may answer that copy.
    ambiguous = ambiguous || pieces_.front().resent;
    pieces_.front().start = una;
  }
  if (measure && newest && !ambiguous) measured(now - before.value_or(*newest));
}

void RetransmissionClock::sacked(uint32_t left, uint32_t right, time_point now, bool measure) {
  std::optional<time_point> newest;
  for (auto it = piece_after(left); it != pieces_.end() && seq_le(it->end, right); ++it) {
    if (seq_lt(it->start, left) || it->sacked) continue;
    it->sacked = true;
    if (!it->resent) newest = it->at;
  }
  if (newest && now >= *newest) latest_ = now - *newest;
  // The newest: a receiver reports at once what arrives out of order, so
  // that is what drew the report; older pieces it newly reports were in
  // reports that were lost.
  if (measure && newest) measured(now - *newest);
}

void RetransmissionClock::sample(duration rtt) { measured(rtt); }

void RetransmissionClock::may_take(duration rtt) {
  if (rtt < duration::zero()) return;
  floor_ = std::max<duration>(floor_, std::min<duration>(rtt + limits_.min, limits_.max));
}

void RetransmissionClock::answered(duration at_most) {
  if (backoffs_ == 0) return;
  // Never longer than the back-off would have come to at the next
  // time-out: what the answer took can include a long wait of the original
  // before the time-outs began. (Shorter would not do: a round trip that
  // rose past the time-out is answered between two of them.)
  const auto allow = std::min<duration>(at_most + limits_.min, 2 * rto());
  backoffs_ = 0;
  floor_ = std::max(floor_, std::min(allow, limits_.max));
}

void RetransmissionClock::measured(duration rtt) {
  if (rtt < duration::zero()) return;
  if (!srtt_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
  } else {
    const auto diff = *srtt_ > rtt ? *srtt_ - rtt : rtt - *srtt_;
    rttvar_ = (rttvar_ * 3 + diff) / 4;
    srtt_ = (*srtt_ * 7 + rtt) / 8;
  }
  // The variation's allowance never falls below the minimum (as Linux has
  // it), so the time-out stays that far above the round trip however steady
  // the samples: a flight whose ACKs come back in one burst leaves a silence
  // of nearly a round trip before the next, which a time-out just above the
  // estimate would take for loss.
  base_ = std::min<duration>(*srtt_ + std::max<duration>({kGranularity, limits_.min, rttvar_ * 4}),
                             limits_.max);
  backoffs_ = 0;
  floor_ = {};
}

void RetransmissionClock::back_off(bool every_ack_timed) {
  ++backoffs_;
  retried_ = true;
  if (backoffs_ >= 2 && srtt_ && !every_ack_timed) {
    // Backed off twice with no sample: the estimate no longer describes the
    // path (RFC 6298 allows clearing it). The time-out keeps its back-off.
    srtt_.reset();
    rttvar_ = {};
  }
}

void RetransmissionClock::handshake_done() {
  if (!srtt_ && retried_) base_ = std::max<duration>(limits_.initial, seconds(3));
  if (!srtt_) backoffs_ = 0;
}

void RetransmissionClock::clear() {
  pieces_.clear();
  resent_pieces_ = 0;
}

RetransmissionClock::duration RetransmissionClock::rto() const {
  const int shift = std::min(backoffs_, 20);
  if (base_ >= limits_.max / (1 << shift)) return limits_.max;
  return std::max(base_ * (1 << shift), floor_);
}

RetransmissionClock::Coverage RetransmissionClock::coverage(uint32_t start, uint32_t end) const {
  Coverage c;
  for (auto it = piece_after(start); it != pieces_.end() && seq_lt(it->start, end); ++it) {
    if (it->resent) {
      c.copy = true;
    } else if (!it->sacked) {
      c.original = true;
    }
  }
  return c;
}

std::optional<RetransmissionClock::time_point> RetransmissionClock::latest_copy(
    uint32_t start, uint32_t end) const {
  std::optional<time_point> at;
  for (auto it = piece_after(start); it != pieces_.end() && seq_lt(it->start, end); ++it) {
    if (it->resent && (!at || it->last > *at)) at = it->last;
  }
  return at;
}

std::optional<RetransmissionClock::time_point> RetransmissionClock::last_sent_at(
    uint32_t seq) const {
  auto it = piece_after(seq);
  if (it == pieces_.end() || seq_lt(seq, it->start)) return std::nullopt;
  return it->last;
}

std::optional<RetransmissionClock::time_point> RetransmissionClock::first_sent_at(
    uint32_t seq) const {
  auto it = piece_after(seq);
  if (it == pieces_.end() || seq_lt(seq, it->start)) return std::nullopt;
  return it->at;
}

size_t RetransmissionClock::copies(uint32_t start, uint32_t end) const {
  size_t n = 0;
  if (resent_pieces_ == 0) return n;
  for (auto it = piece_after(start); it != pieces_.end() && seq_lt(it->start, end); ++it) {
    n += it->copies;
  }
  return n;
}

bool RetransmissionClock::copies_out(uint32_t from) const {
  if (resent_pieces_ == 0) return false;
  return std::any_of(piece_after(from), pieces_.end(),
                     [](const Piece& p) { return p.resent && !p.sacked; });
}

}  // namespace netstack
