#pragma once
// The retransmission clock of one TCP connection: the round-trip estimate,
// the time-out with its back-off (RFC 6298), and when each piece of new data
// first went out, from which the estimate is fed when there are no
// timestamps. Every send, acknowledgement and time-out of the connection
// feeds it; nothing else keeps or clears round-trip state.
//
// The rules, in one place:
//  - A sample comes from the timestamp echo where both sides use timestamps;
//    otherwise from a segment sent exactly once, when a cumulative ACK or a
//    SACK block first covers it: of a cumulative ACK, the older of the two
//    newest such segments, so the peer's delayed ACK is part of what the
//    time-out must allow for (older ones were acknowledged by ACKs that
//    were lost, whose wait is no round trip); of a SACK block, the newest,
//    as a receiver reports at once what arrives out of order. Every ACK can
//    give one: a retransmission of one segment voids only the samples of
//    the bytes it carried again.
//  - Karn's rule: a cumulative ACK that covers any byte sent more than once
//    gives no sample, since it may answer either copy; so does one that
//    covers only part of a piece some of which went again.
//  - The time-out is the estimate plus four times its variation, and at
//    least `min` above the estimate (RFC 6298's formula with Linux's floor).
//  - A time-out doubles the next one. The back-off stays, through ACKs of
//    retransmitted data, until a sample arrives; then the time-out is the
//    estimate again. Without timestamps, after two back-offs in a row the
//    estimate is taken for stale and the next sample starts it afresh, so a
//    path whose round trip rose several-fold is followed at once instead of
//    over dozens of samples. With them, every ACK is timed and the estimate
//    follows a rise within a few; started afresh, it would rest on the first
//    echo after the time-outs alone, which a packet held back on its way
//    (the original of what was resent) can make many round trips long, and
//    the time-out three times that.
//
//   RetransmissionClock clock({1s, 200ms, 60s});
//   clock.sent(seq, seq + n, now);    // new data
//   clock.resent(seq, seq + n, now);  // the same bytes again
//   clock.acknowledged(ack, now);     // the cumulative ACK moved
//   clock.sacked(left, right, now);   // a SACK block reported
//   clock.back_off();                 // the time-out expired
//   arm(now + clock.rto());

#include <cstdint>
#include <deque>
#include <optional>

#include "netstack/clock.h"

namespace netstack {

class RetransmissionClock {
 public:
  using duration = Clock::duration;
  using time_point = Clock::time_point;

  struct Limits {
    duration initial;  // before any sample
    duration min;      // the least the time-out exceeds the estimate by
    duration max;
  };

  explicit RetransmissionClock(Limits limits);

  // [start, end) went out for the first time (the SYN counts as one byte).
  void sent(uint32_t start, uint32_t end, time_point now);
  // Bytes of [start, end) went out again.
  void resent(uint32_t start, uint32_t end, time_point now);
  // Everything below `una` is acknowledged. Without `measure` (timestamps
  // give the samples) the send times are only forgotten.
  void acknowledged(uint32_t una, time_point now, bool measure = true);
  // The peer reported holding [left, right).
  void sacked(uint32_t left, uint32_t right, time_point now, bool measure = true);
  // A round trip measured otherwise (the timestamp echo).
  void sample(duration rtt);
  // A round trip that may be this long, or as short as an answer to a copy
  // sent since: the time-out in force allows it until a sample comes, but
  // the estimate does not take it.
  void may_take(duration rtt);
  // The ACK of what the time-outs resent came, this long at most after it
  // first went: the back-off ends, and until a sample comes the time-out
  // allows that long, or what the back-off would have come to at the next
  // time-out where that is less.
  void answered(duration at_most);
  // The time-out expired. `every_ack_timed`: timestamps time every ACK.
  void back_off(bool every_ack_timed = false);
  // The handshake is complete. When it needed a retransmission and gave no
  // sample, the time-out starts from three seconds (RFC 6298 5.7).
  void handshake_done();
  // Forget every send time (the connection ended).
  void clear();

  duration rto() const;
  std::optional<duration> srtt() const { return srtt_; }
  // The round trip of the newest data sent once that an ACK or SACK block
  // reported delivered, timestamps or not: what the path takes now, where
  // the smoothed estimate still lags behind a rise (RFC 8985's RACK.rtt).
  std::optional<duration> latest() const { return latest_; }
  int backoffs() const { return backoffs_; }
  // What [start, end) of the data still unacknowledged holds: bytes that
  // went out only once and no SACK reported (`original`), and bytes that
  // went again (`copy`); a piece counts as resent if any of it went again.
  struct Coverage {
    bool original = false;
    bool copy = false;
  };
  Coverage coverage(uint32_t start, uint32_t end) const;
  // Some data still unacknowledged went more than once.
  bool any_resent() const { return resent_pieces_ > 0; }
  // When the latest copy of anything in [start, end) went out, if any of it
  // went again.
  std::optional<time_point> latest_copy(uint32_t start, uint32_t end) const;
  // When the byte `seq`, still unacknowledged, last went out, and when it
  // first did.
  std::optional<time_point> last_sent_at(uint32_t seq) const;
  std::optional<time_point> first_sent_at(uint32_t seq) const;
  // How many copies of the pieces sent (a segment each, as new data goes
  // out) that [start, end) holds went out.
  size_t copies(uint32_t start, uint32_t end) const;
  // Some data from `from` on went again, and that copy is neither
  // acknowledged nor reported held: its fate is not known yet.
  bool copies_out(uint32_t from) const;

 private:
  struct Piece {
    uint32_t start;
    uint32_t end;
    time_point at;    // first sent
    time_point last;  // latest copy sent
    bool resent = false;
    bool sacked = false;
    uint16_t copies = 0;
  };
  // The first piece whose end lies beyond `seq`.
  std::deque<Piece>::iterator piece_after(uint32_t seq);
  std::deque<Piece>::const_iterator piece_after(uint32_t seq) const;
  void measured(duration rtt);

  Limits limits_;
  std::optional<duration> srtt_;
  std::optional<duration> latest_;
  duration rttvar_{};
  duration base_;     // the time-out before back-off
  duration floor_{};  // the least the time-out allows until the next sample
  int backoffs_ = 0;
  bool retried_ = false;      // a time-out before the handshake completed
  std::deque<Piece> pieces_;  // unacknowledged, in sequence order
  size_t resent_pieces_ = 0;  // of them, those that went again
};

}  // namespace netstack
