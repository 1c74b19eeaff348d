#pragma once
// One TCP connection as pure protocol logic: segments and time go in, IPv4
// packets come out (`take_output`). It owns no socket, task or timer: its
// owner calls `on_timer` once `next_deadline` has passed, which lets the
// tests drive it in virtual time. Not thread-safe; its owner serialises the
// calls.
//
// Behaviour: MSS = MTU - 40 both ways, window scaling (our shift only when
// the peer offers the option), SACK and timestamps when both sides offer
// them, a receive window that tracks free buffer space, delayed ACKs, RTT
// estimation and RTO with exponential back-off (RFC 6298, Karn's rule; see
// RetransmissionClock), a time-out found spurious undone (F-RTO, RFC 5682),
// fast retransmit and NewReno (RFC 5681, 6582) with limited transmit (RFC
// 3042) and IW10; with SACK, recovery by the in-flight estimate (RFC 6675),
// a time-out that resends only what the peer lacks, and lost repairs found
// by time (as RFC 8985 does) rather than by a time-out; receiver
// silly-window avoidance, a persist timer for zero windows, a reopened
// window announced again until the peer sends or probes, RST/SYN/ACK
// validation (RFC 5961), and the closing states held for at most
// `closing_limit` in all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/transmission_buffer.h"
#include "netstack/byte_ring.h"
#include "netstack/clock.h"
#include "netstack/retransmission_clock.h"
#include "netstack/tcp_segment.h"

namespace netstack {

struct TcpParams {
  uint16_t mtu = 1380;
  uint8_t window_shift = 4;
  size_t recv_buffer = 512 * 1024;
  size_t send_buffer = 512 * 1024;
  size_t ooo_limit = 2048;  // segments held out of order
  bool sack = true;
  bool timestamps = true;
  Clock::duration rto_initial = std::chrono::seconds(1);
  Clock::duration rto_min = std::chrono::milliseconds(200);  // above the RTT estimate
  Clock::duration rto_max = std::chrono::seconds(60);
  Clock::duration delayed_ack = std::chrono::milliseconds(40);
  Clock::duration closing_limit = std::chrono::seconds(60);
  int max_retries = 12;          // data retransmissions before the connection is given up
  int syn_retries = 6;           // SYN and SYN-ACK retransmissions
  uint32_t initial_window = 10;  // segments (IW10)
};

enum class TcpState {
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
  Closed,
};

// Why a connection ended other than by an orderly close.
enum class TcpFailure { None, Reset, Refused, TimedOut, Aborted };

class TcpConnection {
 public:
  using time_point = Clock::time_point;

  // The passive side: answers `syn` with a SYN-ACK.
  TcpConnection(const TcpParams& p, const TcpTuple& t, const TcpSegment& syn, uint32_t isn,
                time_point now);
  // The active side: sends a SYN.
  TcpConnection(const TcpParams& p, const TcpTuple& t, uint32_t isn, time_point now);

  void on_segment(const TcpSegment& seg, time_point now);
  void on_timer(time_point now);
  std::optional<time_point> next_deadline() const;

  // Application side. `read` copies what has arrived in order (0 when nothing
  // is there); `write` takes what fits in the send buffer.
  size_t read(std::span<uint8_t> out, time_point now);
  size_t write(std::span<const uint8_t> data, time_point now);
  void shutdown_write(time_point now);
  // RST now, unless the connection is closed already.
  void abort(time_point now);
  // The application let go: FIN, or RST when unread data remains (RFC 1122).
  void release(time_point now);

  TcpState state() const { return state_; }
  TcpFailure failure() const { return failure_; }
  const TcpTuple& tuple() const { return tuple_; }
  bool synchronized() const {
    return state_ != TcpState::SynSent && state_ != TcpState::SynReceived;
  }
  // Data or the end of the stream can be read (or the connection failed).
  bool readable() const {
    return !rcv_buf_.empty() || eof_ || failure_ != TcpFailure::None || state_ == TcpState::Closed;
  }
  bool eof() const { return eof_; }
  size_t readable_bytes() const { return rcv_buf_.size(); }
  // Room in the send buffer (or writing can no longer succeed).
  bool writable() const { return send_free() > 0 || write_shut_ || state_ == TcpState::Closed; }
  bool write_shut() const { return write_shut_; }
  size_t unsent_bytes() const { return snd_buf_.size(); }
  bool released() const { return released_; }
  size_t ooo_segments() const { return ooo_.size(); }
  uint16_t send_mss() const { return smss_; }
  uint8_t send_shift() const { return snd_shift_; }
  Clock::duration rto() const { return clock_.rto(); }
  std::optional<Clock::duration> srtt() const { return clock_.srtt(); }
  int retransmissions() const { return total_retx_; }
  // Retransmission time-outs that expired, and those found spurious.
  int timeouts() const { return timeouts_; }
  int spurious_timeouts() const { return spurious_timeouts_; }
  // Every recovery found needless and undone, a time-out's (each spurious
  // verdict) or a fast retransmit's, counted; and of the latest, the first
  // segment it had sent again and how it began.
  struct Undo {
    uint32_t seq = 0;
    bool timeout = false;
  };
  int undos() const { return undos_; }
  std::optional<Undo> last_undo() const { return last_undo_; }
  uint32_t cwnd() const { return cwnd_; }

  // Packets built since the last call.
  std::vector<base::TransmissionBuffer> take_output() { return std::move(out_); }
  bool has_output() const { return !out_.empty(); }

 private:
  struct OooSeg {
    uint32_t seq;
    std::vector<uint8_t> data;
  };

  void init_common(const TcpParams& p, uint32_t isn, time_point now);
  void take_syn_options(const TcpSegment& syn);
  void on_syn_sent(const TcpSegment& seg, time_point now);
  bool acceptable(const TcpSegment& seg) const;
  bool process_ack(const TcpSegment& seg, time_point now);
  void process_data(const TcpSegment& seg, time_point now);
  void process_fin(time_point now);
  void drain_ooo();
  void insert_ooo(uint32_t seq, std::span<const uint8_t> data);
  void update_window(const TcpSegment& seg);
  // Takes the SACK blocks into the scoreboard, and, where `timed`, the
  // round trips of what they newly report. True when, in the third step of
  // a time-out's check, one newly reports data that went only once and was
  // sent before the time-out (what the check takes for proof there).
  bool update_sack(const TcpSegment& seg, bool timed);
  // The ACK's first SACK block reports a segment that arrived twice (RFC
  // 2883): it lies below the cumulative ACK, inside what was SACKed before,
  // or inside the block after it.
  bool reports_duplicate(const TcpSegment& seg) const;
  // The ACK echoes a timestamp older than the first copy still out (the
  // latest time-out's or fast retransmit's, or an earlier one's not yet
  // acknowledged): it answers an original (RFC 3522).
  bool echoes_original(const TcpSegment& seg) const;
  bool has_echo(const TcpSegment& seg) const;
  // After an ACK whose echo shows that every byte below it arrived as
  // first sent: whether the recovery that resent some of them may be
  // undone. Where the ACK covers all the recovery was about, yes; else
  // only while no copy it sent beyond the ACK is unaccounted for (Linux's
  // rule): a real loss there has its copy out, and keeps the cut. Without
  // SACK, only while the duplicates do not show three segments held beyond
  // the next hole, which would report it lost: it goes again first (RFC
  // 6582's partial ACK), and the ACK of its copy judges.
  bool undo_allowed() const;

  void on_dup_ack(time_point now);
  // With SACK: data sent after the first missing segment's latest copy has
  // been reported held.
  bool sacked_after_head() const;
  void enter_recovery(time_point now);
  // The ACK of the original of a fast retransmit came (RFC 3522).
  void undo_fast_recovery();
  // Keeps the time-out of a fast recovery's repair beyond the round trip
  // the path takes now.
  void hold_repair_timer();
  void to_time_wait(time_point now);
  void close_with(TcpFailure f);
  void send_reset();
  void on_rto(time_point now);
  // After a time-out: what is outstanding from `from` on counts as lost and
  // goes again in slow start.
  void rto_recovery(uint32_t from);
  // A step of the check whether the latest time-out was spurious, on an ACK
  // that advanced, a duplicate, or any other ACK (`advanced` and `dup` both
  // false); `proof` says whether the ACK proves the time-out spurious.
  void frto_on_ack(bool advanced, bool dup, bool proof);
  // The round trip the check waits on: the estimate, or, where longer,
  // the time the ACK of the time-out's copy took after it (the estimate
  // lags a rise, and the check would wait a fraction of the old round trip
  // for proof that can only come in a fraction of the new).
  std::optional<Clock::duration> check_rtt() const;
  // The check's conventional end: what is outstanding past what the
  // time-out resent is taken for lost and goes again.
  void frto_give_up();
  // The check found the loss real (RFC 5682 3a).
  void frto_real_loss();
  // The latest time-out proved spurious.
  void spurious();
  // New data is in the buffer, or a FIN, not sent yet.
  bool unsent() const;
  // The check ends, whatever its verdict.
  void frto_end();
  // The RTT sample of an ACK that moved snd_una_ from `from` (to where it
  // now is), if it gives one.
  void rtt_from_ack(const TcpSegment& seg, uint32_t from, time_point now);
  void finish(time_point now);
  size_t build_sack(uint8_t* p, size_t max_blocks) const;
  uint32_t holes_from(uint32_t from) const;
  uint32_t lost_edge() const;
  void detect_lost_repair();
  void resend_lost_head(time_point now);
  std::optional<time_point> head_deadline() const;
  // The first missing segment's length (0 when no data is missing).
  uint32_t head_len() const;

  // Output.
  void send_syn(bool with_ack);
  void send_ack_now();
  void try_send(time_point now);
  // Sends [seq, seq + n) of the send buffer, with FIN when it reaches the end
  // of a shut stream.
  void send_data(uint32_t seq, uint32_t n, time_point now);
  void retransmit_hole(time_point now, uint32_t budget);
  void arm_rtx(time_point now);
  uint16_t window_field();
  // The window an ACK sent now would offer, in bytes: a whole number of
  // units of our scale within the free space, its right edge moved only by
  // a worthwhile step (RFC 9293 3.8.6.2.2).
  uint32_t window_offer() const;
  // The window offered last, as far as the right edge held allows.
  uint32_t window_held() const;
  // The least growth of the offered window worth announcing, so the peer is
  // never invited to send runts.
  uint32_t sws_step() const;
  size_t build_ts(uint8_t* p) const;
  uint32_t ts_now() const;
  // Our timestamp value at `t`.
  uint32_t ts_at(time_point t) const;
  uint32_t flight() const { return snd_nxt_ - snd_una_; }
  uint32_t sacked_bytes() const;
  uint32_t pipe() const;
  size_t send_free() const { return snd_buf_.free(); }
  uint32_t data_end() const { return snd_una_ + uint32_t(snd_buf_.size()); }
  void emit(uint32_t seq, uint8_t flags, std::span<const uint8_t> opts,
            std::span<const uint8_t> a = {}, std::span<const uint8_t> b = {});

  TcpParams p_;
  time_point now_{};  // of the call in progress
  TcpTuple tuple_;
  TcpState state_;
  TcpFailure failure_ = TcpFailure::None;
  std::vector<base::TransmissionBuffer> out_;
  uint16_t ip_id_ = 0;

  // Options agreed in the handshake.
  uint16_t peer_mss_ = 536;
  uint16_t smss_ = 536;  // payload bytes per segment we send
  uint8_t snd_shift_ = 0;
  uint8_t rcv_shift_ = 0;
  bool sack_ok_ = false;
  bool ts_ok_ = false;
  bool ws_ok_ = false;  // both sides scale their windows
  uint32_t ts_recent_ = 0;
  uint32_t ts_offset_ = 0;

  // Send side.
  uint32_t iss_ = 0;
  uint32_t snd_una_ = 0;
  uint32_t snd_nxt_ = 0;
  uint32_t snd_max_ = 0;
  uint32_t snd_wnd_ = 0;
  uint32_t max_snd_wnd_ = 0;
  uint32_t snd_wl1_ = 0;
  uint32_t snd_wl2_ = 0;
  ByteRing snd_buf_;
  bool writer_waits_ = false;  // the last write found the buffer full
  bool write_shut_ = false;    // FIN queued after the data in the buffer
  uint32_t fin_seq_ = 0;       // its sequence number
  bool fin_sent_ = false;
  uint32_t cwnd_ = 0;
  uint32_t ssthresh_ = 0xFFFFFFFF;
  uint32_t cwnd_acc_ = 0;
  int dupacks_ = 0;
  // Duplicates that copies the latest advancing ACK covered may still draw
  // (see on_dup_ack).
  int needless_dups_ = 0;
  // The first byte the latest time-out resent, until an ACK covers it; and
  // how long after the latest copy of it that ACK came.
  std::optional<uint32_t> timeout_head_;
  std::optional<Clock::duration> answered_rtt_;
  bool in_recovery_ = false;
  // The highest sequence sent when the latest recovery (or time-out) began.
  uint32_t recover_ = 0;
  // The latest recovery began with a time-out: until the ACKs pass
  // recover_, what the peer acknowledges may be the time-out's copies.
  bool timed_out_ = false;
  uint32_t rtx_next_ = 0;  // next hole to repair in SACK recovery
  // Highest sequence sent when the latest hole was repaired: SACKs for data
  // well beyond it while the repair at snd_una is still missing mean that
  // repair was lost too, and the holes are repaired again.
  uint32_t rtx_mark_ = 0;
  // Recovery after a time-out: everything not SACKed counts as lost, and
  // the window grows from one segment as in slow start.
  bool rto_recovery_ = false;
  // The first missing segment last sent again, and how often in a row.
  uint32_t head_rtx_seq_ = 0;
  int head_tries_ = 0;
  std::optional<time_point> sack_news_at_;  // the latest ACK that SACKed more
  std::vector<SackBlock> scoreboard_;       // sorted, merged, above snd_una

  // Retransmission timing.
  RetransmissionClock clock_;
  int retries_ = 0;
  int total_retx_ = 0;
  int timeouts_ = 0;
  int spurious_timeouts_ = 0;
  int undos_ = 0;
  std::optional<Undo> last_undo_;
  uint32_t undo_seq_ = 0;  // the first segment the latest recovery resent
  std::optional<time_point> rtx_deadline_;
  std::optional<time_point> persist_deadline_;
  Clock::duration persist_backoff_{};

  // Is the latest time-out spurious (F-RTO, RFC 5682)? The states and their
  // transitions are described above `on_rto` in the source.
  enum class Frto { Off, AwaitFirst, AwaitSecond };
  Frto frto_ = Frto::Off;
  uint32_t frto_resent_ = 0;  // the end of what the time-out resent
  int frto_new_ = 0;          // new segments the check may still send
  // The check waits for its new data to be able to go (a writer to fill
  // the room the first ACK made, or the peer's window to open); it gives up
  // at this instant.
  std::optional<time_point> frto_new_deadline_;
  // Without SACK, a duplicate in the check's second step is taken for a
  // loss at this instant unless proof comes first.
  std::optional<time_point> frto_dup_deadline_;
  // The cwnd and ssthresh the latest time-out or fast retransmit cut, kept
  // while it may still prove needless: through the time-out's check, and
  // with timestamps through the recovery that follows until recover_ is
  // acknowledged. A fast retransmit is undone only by the echo.
  std::optional<std::pair<uint32_t, uint32_t>> undo_;
  // The timestamp on the first copy sent since none was outstanding (Linux's
  // retrans_stamp). A recovery that begins while copies of an earlier one
  // are still out keeps it: an echo of such a copy is no original's.
  std::optional<uint32_t> copy_ts_;

  // Receive side.
  uint32_t irs_ = 0;
  uint32_t rcv_nxt_ = 0;
  uint32_t rcv_adv_ = 0;  // furthest right edge of the windows advertised
  ByteRing rcv_buf_;
  std::vector<OooSeg> ooo_;  // sorted by sequence from rcv_nxt
  std::optional<uint32_t> ooo_fin_;
  uint32_t last_ooo_seq_ = 0;
  bool eof_ = false;
  bool ack_pending_ = false;
  bool ack_now_ = false;  // the segment in progress wants an immediate ACK
  uint32_t unacked_segs_ = 0;
  std::optional<time_point> delack_deadline_;
  // After the read that reopened a shut window: the open window goes again
  // at this instant unless the peer sends or probes first, each repeat
  // waiting twice as long as the one before.
  std::optional<time_point> reannounce_deadline_;
  Clock::duration reannounce_backoff_{};
  int reannounces_ = 0;
  std::optional<time_point> data_at_;  // the peer's latest data taken

  // Closing.
  bool released_ = false;
  std::optional<time_point> closing_deadline_;
};

}  // namespace netstack
