#include "netstack/tcp_connection.h"

#include <algorithm>
#include <cstring>

namespace netstack {

using namespace tcp_flags;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
constexpr size_t kTsOptLen = 12;        // NOP NOP kind len val ecr
constexpr size_t kMaxScoreboard = 256;  // SACK ranges remembered
constexpr int kFrtoNewSegments = 2;     // what the time-out's check may send
}  // namespace

void TcpConnection::init_common(const TcpParams& p, uint32_t isn, time_point now) {
  p_ = p;
  now_ = now;
  iss_ = isn;
  snd_una_ = isn;
  snd_nxt_ = isn;
  snd_max_ = isn;
  recover_ = isn;
  ip_id_ = uint16_t(isn >> 16);
  // A unit of our window scale larger than the receive buffer could never
  // be offered: the window would stay shut for good.
  uint8_t fits = 0;
  while (fits < 14 && (size_t(1) << (fits + 1)) <= p_.recv_buffer) ++fits;
  p_.window_shift = std::min(p_.window_shift, fits);
  // Timestamps start from an offset of their own, not the clock's epoch.
  ts_offset_ = isn * 2654435761u;
}

TcpConnection::TcpConnection(const TcpParams& p, const TcpTuple& t, const TcpSegment& syn,
                             uint32_t isn, time_point now)
    : tuple_(t),
      state_(TcpState::SynReceived),
      snd_buf_(p.send_buffer),
      clock_({p.rto_initial, p.rto_min, p.rto_max}),
      rcv_buf_(p.recv_buffer) {
  init_common(p, isn, now);
  ws_ok_ = syn.options.window_shift.has_value();
  take_syn_options(syn);
  irs_ = syn.seq;
  rcv_nxt_ = syn.seq + 1;
  snd_wnd_ = syn.window;  // never scaled in a SYN
  max_snd_wnd_ = snd_wnd_;
  snd_wl1_ = syn.seq;
  snd_wl2_ = isn;
  send_syn(true);
  arm_rtx(now);
}

TcpConnection::TcpConnection(const TcpParams& p, const TcpTuple& t, uint32_t isn, time_point now)
    : tuple_(t),
      state_(TcpState::SynSent),
      snd_buf_(p.send_buffer),
      clock_({p.rto_initial, p.rto_min, p.rto_max}),
      rcv_buf_(p.recv_buffer) {
  init_common(p, isn, now);
  send_syn(false);
  arm_rtx(now);
}

void TcpConnection::take_syn_options(const TcpSegment& syn) {
  const auto& o = syn.options;
  peer_mss_ = o.mss.value_or(536);
  snd_shift_ = ws_ok_ ? *o.window_shift : 0;
  rcv_shift_ = ws_ok_ ? p_.window_shift : 0;
  sack_ok_ = p_.sack && o.sack_permitted;
  ts_ok_ = p_.timestamps && o.has_timestamp;
  if (ts_ok_) ts_recent_ = o.ts_val;
  const int ours = p_.mtu - 40;
  smss_ = uint16_t(std::max(64, std::min<int>(peer_mss_, ours) - (ts_ok_ ? int(kTsOptLen) : 0)));
  cwnd_ = p_.initial_window * smss_;
}

// ---- output ----

uint32_t TcpConnection::ts_at(time_point t) const {
  return uint32_t(duration_cast<milliseconds>(t.time_since_epoch()).count()) + ts_offset_;
}

uint32_t TcpConnection::ts_now() const { return ts_at(now_); }

size_t TcpConnection::build_ts(uint8_t* p) const {
  if (!ts_ok_) return 0;
  p[0] = 1;
  p[1] = 1;
  p[2] = 8;
  p[3] = 10;
  put_be32(p + 4, ts_now());
  put_be32(p + 8, ts_recent_);
  return kTsOptLen;
}

size_t TcpConnection::build_sack(uint8_t* p, size_t max_blocks) const {
  if (!sack_ok_ || ooo_.empty()) return 0;
  std::vector<SackBlock> blocks;
  for (const auto& s : ooo_) {
    uint32_t end = s.seq + uint32_t(s.data.size());
    if (!blocks.empty() && seq_le(s.seq, blocks.back().right)) {
      blocks.back().right = seq_max(blocks.back().right, end);
    } else {
      blocks.push_back({s.seq, end});
    }
  }
  // The block holding the latest arrival goes first (RFC 2018).
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (seq_le(blocks[i].left, last_ooo_seq_) && seq_lt(last_ooo_seq_, blocks[i].right)) {
      std::rotate(blocks.begin(), blocks.begin() + long(i), blocks.begin() + long(i) + 1);
      break;
    }
  }
  size_t n = std::min(blocks.size(), max_blocks);
  p[0] = 1;
  p[1] = 1;
  p[2] = 5;
  p[3] = uint8_t(2 + 8 * n);
  for (size_t i = 0; i < n; ++i) {
    put_be32(p + 4 + 8 * i, blocks[i].left);
    put_be32(p + 8 + 8 * i, blocks[i].right);
  }
  return 4 + 8 * n;
}

uint32_t TcpConnection::sws_step() const {
  return std::min<uint32_t>(uint32_t(rcv_buf_.limit()) / 2, smss_);
}

uint32_t TcpConnection::window_held() const {
  // Rounded down to a whole unit of our scale, as it can be said: the free
  // space always covers the held edge, since data taken in leaves the free
  // space exactly as far as it moves rcv_nxt_. Rounding down can move the
  // offered edge back by less than one unit, which window scaling allows.
  const uint32_t unit = uint32_t(1) << rcv_shift_;
  const uint32_t held = seq_gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  return held / unit * unit;
}

uint32_t TcpConnection::window_offer() const {
  // Whole units of our scale within the free space, so a full buffer offers
  // 0 and the window never promises bytes the buffer cannot take: a peer
  // that sends into such a promise sees its data dropped, takes it for loss
  // and backs its time-out off where it would have probed a closed window.
  const uint32_t unit = uint32_t(1) << rcv_shift_;
  const uint32_t free =
      std::min<uint32_t>(uint32_t(rcv_buf_.free()), uint32_t(65535) << rcv_shift_);
  const uint32_t room = free / unit * unit;
  const uint32_t held = std::min(window_held(), room);
  // The edge moves past the one offered only once the room beyond it is a
  // worthwhile step (RFC 9293's test, with the window as the peer was told
  // it): a shut window therefore reopens whatever the buffer and scale, as
  // soon as a step's worth of whole units is free.
  return room - held >= sws_step() ? room : held;
}

uint16_t TcpConnection::window_field() {
  const uint32_t wnd = window_offer();
  if (seq_gt(rcv_nxt_ + wnd, rcv_adv_)) rcv_adv_ = rcv_nxt_ + wnd;
  return uint16_t(wnd >> rcv_shift_);
}

void TcpConnection::emit(uint32_t seq, uint8_t flags, std::span<const uint8_t> opts,
                         std::span<const uint8_t> a, std::span<const uint8_t> b) {
  TcpHeaderOut h;
  h.seq = seq;
  h.flags = flags;
  if (flags & kAck) h.ack = rcv_nxt_;
  if (flags & kSyn) {
    h.window = uint16_t(std::min<size_t>(rcv_buf_.free(), 65535));
    rcv_adv_ = rcv_nxt_ + h.window;
  } else if (!(flags & kRst)) {
    h.window = window_field();
  }
  h.options = opts;
  out_.push_back(build_tcp_packet(tuple_, h, a, b, ip_id_++));
  if (flags & kAck) {
    ack_pending_ = false;
    unacked_segs_ = 0;
    delack_deadline_.reset();
  }
}

void TcpConnection::send_syn(bool with_ack) {
  uint8_t opts[24];
  size_t n = 0;
  opts[n++] = 2;
  opts[n++] = 4;
  put_be16(opts + n, uint16_t(p_.mtu - 40));
  n += 2;
  // The SYN offers what we support; the SYN-ACK only what the peer offered.
  const bool sack = with_ack ? sack_ok_ : p_.sack;
  const bool ts = with_ack ? ts_ok_ : p_.timestamps;
  if (ts) {
    opts[n++] = sack ? 4 : 1;
    opts[n++] = sack ? 2 : 1;
    opts[n++] = 8;
    opts[n++] = 10;
    put_be32(opts + n, ts_now());
    put_be32(opts + n + 4, with_ack ? ts_recent_ : 0);
    n += 8;
  } else if (sack) {
    opts[n++] = 1;
    opts[n++] = 1;
    opts[n++] = 4;
    opts[n++] = 2;
  }
  if (!with_ack || ws_ok_) {
    opts[n++] = 1;
    opts[n++] = 3;
    opts[n++] = 3;
    opts[n++] = p_.window_shift;
  }
  emit(iss_, with_ack ? (kSyn | kAck) : kSyn, {opts, n});
  // The SYN is timed like data: its answer gives the first sample unless it
  // had to go again.
  if (seq_lt(iss_, snd_max_)) {
    clock_.resent(iss_, iss_ + 1, now_);
  } else {
    clock_.sent(iss_, iss_ + 1, now_);
  }
  snd_nxt_ = iss_ + 1;
  snd_max_ = seq_max(snd_max_, snd_nxt_);
}

void TcpConnection::send_ack_now() {
  uint8_t opts[40];
  size_t n = build_ts(opts);
  n += build_sack(opts + n, ts_ok_ ? 3 : 4);
  // The highest number sent, not snd_nxt: after a time-out snd_nxt went back,
  // and the peer, holding more, would refuse an ACK from behind its window.
  emit(snd_max_, kAck, {opts, n});
}

void TcpConnection::send_reset() { emit(snd_max_, kRst | kAck, {}); }

void TcpConnection::arm_rtx(time_point now) { rtx_deadline_ = now + clock_.rto(); }

void TcpConnection::send_data(uint32_t seq, uint32_t n, time_point now) {
  auto [a, b] = snd_buf_.view(seq - snd_una_, n);
  const bool fin = write_shut_ && seq + n == fin_seq_;
  uint8_t opts[kTsOptLen];
  size_t olen = build_ts(opts);
  uint8_t flags = kAck;
  if (n) flags |= kPsh;
  if (fin) flags |= kFin;
  emit(seq, flags, {opts, olen}, a, b);
  if (seq_lt(seq, snd_max_)) {
    ++total_retx_;
    if (!copy_ts_) copy_ts_ = ts_now();
    clock_.resent(seq, seq + n, now);
    if (seq == snd_una_) {
      if (seq != head_rtx_seq_) head_tries_ = 0;
      head_rtx_seq_ = seq;
    }
  }
  if (seq_gt(seq + n, snd_max_)) clock_.sent(seq_max(seq, snd_max_), seq + n, now);
  if (fin && !fin_sent_) {
    fin_sent_ = true;
    // The time limit of the closing states runs from the FIN on, so a long
    // transfer that ends with a half-close is not cut short.
    if (!closing_deadline_) closing_deadline_ = now + p_.closing_limit;
  }
  snd_max_ = seq_max(snd_max_, seq + n + (fin ? 1 : 0));
  if (!rtx_deadline_) arm_rtx(now);
}

uint32_t TcpConnection::sacked_bytes() const {
  uint32_t s = 0;
  for (const auto& b : scoreboard_) s += b.right - b.left;
  return s;
}

// Where the bytes taken for lost end: the highest SACKed byte, or, after a
// time-out, everything sent.
uint32_t TcpConnection::lost_edge() const {
  if (rto_recovery_) return snd_max_;
  return scoreboard_.empty() ? snd_una_ : scoreboard_.back().right;
}

// Bytes not SACKed in [from, lost_edge()): taken for lost.
uint32_t TcpConnection::holes_from(uint32_t from) const {
  uint32_t pos = seq_max(from, snd_una_);
  uint32_t lost = 0;
  for (const auto& b : scoreboard_) {
    if (seq_lt(pos, b.left)) lost += b.left - pos;
    pos = seq_max(pos, b.right);
  }
  const uint32_t edge = lost_edge();
  if (seq_lt(pos, edge)) lost += edge - pos;
  return lost;
}

uint32_t TcpConnection::pipe() const {
  uint32_t out = flight();
  uint32_t gone = sacked_bytes() + holes_from(rtx_next_);
  return out > gone ? out - gone : 0;
}

void TcpConnection::retransmit_hole(time_point now, uint32_t budget) {
  // Repairs the holes below the lost edge, in order, while the estimate of
  // what is in flight leaves room. SACKed data is never sent again.
  while (budget > 0 && pipe() < cwnd_) {
    uint32_t pos = seq_max(rtx_next_, snd_una_);
    uint32_t end = 0;
    bool found = false;
    for (const auto& b : scoreboard_) {
      if (seq_lt(pos, b.left)) {
        end = b.left;
        found = true;
        break;
      }
      pos = seq_max(pos, b.right);
    }
    if (!found && seq_lt(pos, lost_edge())) {
      end = lost_edge();
      found = true;
    }
    if (!found) break;
    const uint32_t dend = data_end();
    uint32_t n = std::min<uint32_t>(end - pos, smss_);
    n = seq_lt(pos, dend) ? std::min<uint32_t>(n, dend - pos) : 0;
    const bool fin_only = n == 0 && write_shut_ && fin_sent_ && pos == fin_seq_;
    if (n == 0 && !fin_only) break;
    rtx_mark_ = snd_max_;
    send_data(pos, n, now);
    rtx_next_ = pos + n + (fin_only ? 1 : 0);
    --budget;
  }
}

uint32_t TcpConnection::head_len() const {
  // Only what went before: a resend that reached past it would send new
  // data past the edge of a window that limited the original to a runt.
  const uint32_t dend = seq_lt(snd_max_, data_end()) ? snd_max_ : data_end();
  uint32_t n = seq_lt(snd_una_, dend) ? std::min<uint32_t>(smss_, dend - snd_una_) : 0;
  if (!scoreboard_.empty() && seq_gt(scoreboard_.front().left, snd_una_)) {
    n = std::min<uint32_t>(n, scoreboard_.front().left - snd_una_);
  }
  return n;
}

std::optional<TcpConnection::time_point> TcpConnection::head_deadline() const {
  // The smoothed estimate, or what the path takes now where it is longer:
  // after a rise of the round trip the estimate lags for many samples, and
  // a repair timed by it would go before its own ACK could come.
  auto rtt = clock_.srtt();
  if (rtt && clock_.latest() && *clock_.latest() > *rtt) rtt = clock_.latest();
  if (!sack_ok_ || !rtt || flight() == 0 || head_len() == 0) return std::nullopt;
  // While a time-out is being checked for spuriousness, the time-out alone
  // decides what goes again.
  if (frto_ != Frto::Off) return std::nullopt;
  // Outside recovery only data SACKed above the first missing segment makes
  // it suspect.
  if (!in_recovery_ && (scoreboard_.empty() || seq_lt(snd_una_, recover_))) return std::nullopt;
  // Timed from its latest copy, however it went: a repair sent while the
  // ACKs were still below it, and lost, is found like any other.
  const auto sent = clock_.last_sent_at(snd_una_);
  if (!sent) return std::nullopt;
  // An original that never went again is suspect only once data sent after
  // it is reported held (RFC 8985): in recovery from an earlier hole, the
  // round trip of older data says nothing of it where the path slowed down
  // since. A repair is timed whatever follows it, since nothing may.
  if (head_tries_ == 0 && !clock_.coverage(snd_una_, snd_una_ + 1).copy && !sacked_after_head())
    return std::nullopt;
  // After a time-out only news of later data held makes it suspect.
  if (rto_recovery_ && (!sack_news_at_ || *sack_news_at_ <= *sent)) return std::nullopt;
  // A round trip, as the estimate that every segment sent once feeds has it
  // (so a path that slowed down is followed), and a quarter (RFC 8985's
  // reordering allowance), doubled for each repeat that brought nothing.
  const auto wait = (*rtt + *rtt / 4 + milliseconds(2)) * (1 << std::min(head_tries_, 6));
  return *sent + wait;
}

void TcpConnection::resend_lost_head(time_point now) {
  // Time-based loss detection (RACK-like): the first missing segment has had
  // its round trip, later data arrived, and it is still missing: lost. Out
  // of recovery that starts one however few duplicates came; in recovery
  // its repair goes again now, whatever the window, rather than after a
  // time-out, because everything else waits for it.
  const auto due = head_deadline();
  if (!due || now < *due) return;
  if (!in_recovery_) {
    enter_recovery(now);
    return;
  }
  const uint32_t n = head_len();
  const int tries = head_tries_ + 1;
  send_data(snd_una_, n, now);
  head_tries_ = tries;
  if (tries == 1) hold_repair_timer();
  if (seq_lt(rtx_next_, snd_una_ + n)) rtx_next_ = snd_una_ + n;
}

void TcpConnection::detect_lost_repair() {
  if (!in_recovery_ || !sack_ok_ || scoreboard_.empty()) return;
  // The repair of the hole at snd_una went out before the latest repair;
  // data sent after that one arrived, so this repair was lost (allowing a
  // little reordering).
  if (seq_lt(snd_una_, rtx_next_) && seq_gt(scoreboard_.back().right, rtx_mark_ + 3u * smss_)) {
    rtx_next_ = snd_una_;
    rtx_mark_ = snd_max_;
  }
}

void TcpConnection::try_send(time_point now) {
  switch (state_) {
    case TcpState::Established:
    case TcpState::CloseWait:
    case TcpState::FinWait1:
    case TcpState::Closing:
    case TcpState::LastAck:
      break;
    default:
      return;
  }
  if (in_recovery_ && sack_ok_) retransmit_hole(now, 64);
  while (true) {
    const uint32_t end = data_end();
    const bool fin_pending = write_shut_ && seq_le(snd_nxt_, fin_seq_);
    const uint32_t avail = seq_lt(snd_nxt_, end) ? end - snd_nxt_ : 0;
    if (avail == 0 && !fin_pending) break;
    // The check of a time-out sends its new segments whatever the
    // congestion window, within the peer's, a runt if need be (RFC 5682).
    const bool check = frto_ == Frto::AwaitSecond && frto_new_ > 0;
    // Limited transmit (RFC 3042): the first two duplicates each let one new
    // segment out, so a small window still yields the three that start a
    // fast retransmit instead of waiting for a time-out.
    const uint32_t limited = in_recovery_ ? 0 : uint32_t(std::min(dupacks_, 2)) * smss_;
    // The congestion window counts what is in the network: with SACK, what
    // the peer reported holding has left it. The peer's window counts from
    // snd_una whatever it holds beyond: data past its edge is dropped.
    const uint32_t inflight = !sack_ok_      ? flight()
                              : in_recovery_ ? pipe()
                                             : flight() - std::min(flight(), sacked_bytes());
    const uint32_t cwnd = cwnd_ + limited;
    const uint32_t cwnd_room = check ? UINT32_MAX : cwnd > inflight ? cwnd - inflight : 0;
    const uint32_t edge = snd_una_ + snd_wnd_;
    const uint32_t peer_room = seq_lt(snd_nxt_, edge) ? edge - snd_nxt_ : 0;
    const uint32_t usable = std::min(cwnd_room, peer_room);
    uint32_t n = std::min({avail, uint32_t(smss_), usable});
    // No runt segments while the window, not the data, is what limits us.
    if (n < avail && n < smss_ && inflight > 0 && !check) n = 0;
    if (n == 0 && avail > 0) break;
    const bool fin = write_shut_ && snd_nxt_ + n == fin_seq_;
    send_data(snd_nxt_, n, now);
    snd_nxt_ += n + (fin ? 1 : 0);
    if (check) {
      --frto_new_;
      frto_new_deadline_.reset();
    }
    if (fin) break;
  }
  const bool stalled = snd_wnd_ == 0 && seq_lt(snd_nxt_, data_end()) && flight() == 0;
  if (stalled && !persist_deadline_) {
    persist_backoff_ = clock_.rto();
    persist_deadline_ = now + persist_backoff_;
    rtx_deadline_.reset();
  }
}

void TcpConnection::finish(time_point now) {
  try_send(now);
  if (ack_pending_) {
    if (ack_now_ || unacked_segs_ >= 2) {
      send_ack_now();
    } else if (!delack_deadline_) {
      delack_deadline_ = now + p_.delayed_ack;
    }
  }
  ack_now_ = false;
}

// ---- input ----

bool TcpConnection::acceptable(const TcpSegment& seg) const {
  const uint32_t wnd = seq_gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  const uint32_t len = seg.seq_len();
  auto in_window = [&](uint32_t s) { return seq_le(rcv_nxt_, s) && seq_lt(s, rcv_nxt_ + wnd); };
  if (seg.seq == rcv_nxt_) return true;
  // A peer that filled the window sends its pure ACKs from the right edge:
  // refusing them would leave our own sending blind to what it acknowledges
  // until the peer's next retransmission. A reset gets no such allowance: it
  // must lie inside the window (RFC 5961).
  const bool right_edge = seg.seq == rcv_nxt_ + wnd && !seg.has(kRst);
  if (len == 0) return wnd != 0 && (in_window(seg.seq) || right_edge);
  if (wnd == 0) return false;
  return in_window(seg.seq) || in_window(seg.seq + len - 1);
}

void TcpConnection::update_window(const TcpSegment& seg) {
  if (seq_lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && seq_le(snd_wl2_, seg.ack))) {
    snd_wnd_ = uint32_t(seg.window) << snd_shift_;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
    if (snd_wnd_ > 0 && persist_deadline_) {
      persist_deadline_.reset();
      if (flight() > 0 && !rtx_deadline_) arm_rtx(now_);
    }
  }
}

bool TcpConnection::reports_duplicate(const TcpSegment& seg) const {
  if (!sack_ok_ || seg.options.sack_count == 0) return false;
  const SackBlock& b = seg.options.sack[0];
  if (!seq_lt(b.left, b.right)) return false;
  if (seq_le(b.right, seg.ack)) return true;
  const auto inside = [&](const SackBlock& x) {
    return seq_le(x.left, b.left) && seq_le(b.right, x.right);
  };
  if (seg.options.sack_count > 1 && inside(seg.options.sack[1])) return true;
  return std::any_of(scoreboard_.begin(), scoreboard_.end(), inside);
}

bool TcpConnection::has_echo(const TcpSegment& seg) const {
  return ts_ok_ && seg.options.has_timestamp && seg.options.ts_ecr != 0;
}

bool TcpConnection::echoes_original(const TcpSegment& seg) const {
  return has_echo(seg) && copy_ts_ && seq_lt(seg.options.ts_ecr, *copy_ts_);
}

bool TcpConnection::undo_allowed() const {
  if (seq_ge(snd_una_, recover_)) return true;
  if (!sack_ok_ && in_recovery_) return dupacks_ < 3;
  return !clock_.copies_out(snd_una_);
}

bool TcpConnection::update_sack(const TcpSegment& seg, bool timed) {
  if (!sack_ok_) return false;
  bool originals = false;
  for (uint8_t i = 0; i < seg.options.sack_count; ++i) {
    SackBlock b = seg.options.sack[i];
    if (seq_lt(b.left, snd_una_)) b.left = snd_una_;
    if (seq_gt(b.right, snd_max_)) b.right = snd_max_;
    if (!seq_lt(b.left, b.right)) continue;
    // Asked before the blocks are marked, so only news counts.
    if (frto_ == Frto::AwaitSecond && seq_lt(b.left, recover_)) {
      const uint32_t end = seq_lt(b.right, recover_) ? b.right : recover_;
      originals = originals || clock_.coverage(b.left, end).original;
    }
    clock_.sacked(b.left, b.right, now_, timed && !ts_ok_);
    auto it = std::find_if(scoreboard_.begin(), scoreboard_.end(),
                           [&](const SackBlock& x) { return seq_gt(x.left, b.left); });
    scoreboard_.insert(it, b);
  }
  // Merge, and forget what the cumulative ACK covers.
  std::vector<SackBlock> merged;
  for (const auto& b : scoreboard_) {
    if (!seq_gt(b.right, snd_una_)) continue;
    SackBlock c{seq_max(b.left, snd_una_), b.right};
    if (!merged.empty() && seq_le(c.left, merged.back().right)) {
      merged.back().right = seq_max(merged.back().right, c.right);
    } else {
      merged.push_back(c);
    }
  }
  if (merged.size() > kMaxScoreboard) merged.resize(kMaxScoreboard);
  scoreboard_ = std::move(merged);
  return originals;
}

void TcpConnection::rtt_from_ack(const TcpSegment& seg, uint32_t from, time_point now) {
  // With timestamps the echo times every ACK; without, the send times of
  // what it acknowledges do. An echo from before all that the ACK newly
  // covers went is no round trip of it: the receiver takes no timestamp
  // from a segment it already holds (nor from a SYN-ACK once established),
  // so the ACK drawn by such a copy echoes the last segment that advanced
  // its window, however long ago; after lost ACKs that is many time-outs.
  // An echo of what it covers, older than a copy of it, is either: the
  // round trip of an original held back on its way (whose ACK covers all
  // behind it), or the answer to the copy of data whose ACK was lost, as
  // long as the time-outs that sent it. The estimate takes neither, since
  // a time-out grown from the second makes the next lost ACK cost a
  // minute; the time-out in force allows the first until a sample comes,
  // so data sent on a path that slowed down is not taken for lost again.
  // The handshake's echo counts only if newer than its latest copy.
  if (!has_echo(seg)) {
    clock_.acknowledged(snd_una_, now);
    return;
  }
  const uint32_t ecr = seg.options.ts_ecr;
  const auto rtt = milliseconds(int32_t(ts_now() - ecr));
  const auto first = from == iss_ ? std::nullopt : clock_.first_sent_at(from);
  const auto copy = clock_.latest_copy(from, snd_una_);
  clock_.acknowledged(snd_una_, now, false);
  if (first && seq_lt(ecr, ts_at(*first))) return;
  if (copy && seq_lt(ecr, ts_at(*copy))) {
    if (first) clock_.may_take(rtt);
    return;
  }
  clock_.sample(rtt);
}

bool TcpConnection::process_ack(const TcpSegment& seg, time_point now) {
  if (seq_gt(seg.ack, snd_max_)) {
    ack_now_ = ack_pending_ = true;  // acknowledges what we never sent
    return false;
  }
  const uint32_t bound = std::max<uint32_t>(max_snd_wnd_, 65535);
  if (seq_lt(seg.ack, snd_una_) && snd_una_ - seg.ack > bound) {
    ack_now_ = ack_pending_ = true;  // too old to be real (RFC 5961)
    return false;
  }
  const uint32_t old_wnd = snd_wnd_;
  const uint32_t sacked_before = sacked_bytes();
  const bool advanced = seq_gt(seg.ack, snd_una_);
  const bool checking = frto_ != Frto::Off;
  // With timestamps the echo alone tells what an ACK answers: one whose
  // echo is a copy's (or newer) may have been drawn by that copy, whatever
  // it covers, and proves nothing needless. Without them, what the ACK
  // covers is all there is.
  const bool echo = has_echo(seg);
  // Whether the ACK proves the latest time-out spurious (see the check's
  // table above on_rto): asked of the state before the ACK moves it.
  bool proof = false;
  if (advanced && checking && !echo) {
    // Data sent once before the time-out, newly acknowledged, and no copy
    // acknowledged with it: a receiver that held the segments after a lost
    // one acknowledges them together with the copy. With SACK those were
    // reported before, and so no longer count as sent once unreported,
    // unless the ACKs that reported them were lost.
    const auto cov = clock_.coverage(snd_una_, seq_lt(seg.ack, recover_) ? seg.ack : recover_);
    proof = cov.original && !cov.copy;
  }
  // An echo older than the first copy still out: every byte below the ACK
  // arrived as first sent (RFC 3522), since the first copy to advance the
  // receiver's window would have set its echo from then on. What lies
  // beyond may still be lost (see `undo_allowed`).
  const bool delayed = advanced && echoes_original(seg);
  const bool episode = undo_ && timed_out_ && seq_lt(snd_una_, recover_);
  const bool timeout_delayed = delayed && (checking || episode);
  const bool fast_delayed = delayed && undo_ && in_recovery_ && !rto_recovery_;
  // A full ACK ends the recovery: undone before it is taken for one, which
  // would set the window to the threshold.
  if (fast_delayed && seq_ge(seg.ack, recover_)) undo_fast_recovery();
  const bool dsack = reports_duplicate(seg);
  if (advanced) {
    const uint32_t acked = seg.ack - snd_una_;
    const uint32_t from = snd_una_;
    // An ACK that covers a copy may have been drawn by it (Karn): then the
    // blocks it carries are older news, reported before in ACKs that were
    // lost, and time nothing either.
    const bool covers_copy = clock_.coverage(from, seg.ack).copy;
    // The ACK covers what the latest time-out resent first: whichever of
    // its copies (or the original) drew it, that took at most the time
    // since the original went. The back-off ends with the loss it
    // answered, and what follows allows that round trip until a sample
    // comes (the estimate does not take it: Karn). Kept instead, the
    // back-off of one loss would time the next, and no sample comes
    // between them where every ACK covers a copy: a few losses in a row
    // later, a path of tens of milliseconds waits minutes for each.
    if (timeout_head_ && !seq_gt(from, *timeout_head_) && seq_gt(seg.ack, *timeout_head_)) {
      if (const auto first = clock_.first_sent_at(*timeout_head_)) clock_.answered(now - *first);
      if (const auto copy = clock_.last_sent_at(*timeout_head_)) answered_rtt_ = now - *copy;
      timeout_head_.reset();
    }
    // Every copy this ACK covers but the one that filled the last hole may
    // still be on its way, and draws a duplicate of it when it arrives.
    needless_dups_ = std::max<int>(0, int(clock_.copies(from, seg.ack)) - 1);
    if (in_recovery_ && !sack_ok_) {
      // What the duplicates said the peer held beyond the hole, less what
      // this ACK covers past the segment that filled it: what it still
      // holds beyond the next (as Linux counts without SACK).
      const int covered = int((acked + smss_ - 1) / smss_);
      dupacks_ = std::max(0, dupacks_ - std::max(0, covered - 1));
    }
    snd_buf_.pop(std::min<uint32_t>(acked, uint32_t(snd_buf_.size())));
    snd_una_ = seg.ack;
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    rtt_from_ack(seg, from, now);
    const bool sack_proof = update_sack(seg, !covers_copy);
    proof = proof || (sack_proof && !echo) || (timeout_delayed && undo_allowed());
    if (fast_delayed && in_recovery_ && undo_allowed()) undo_fast_recovery();
    retries_ = 0;
    if (in_recovery_) {
      if (seq_ge(seg.ack, recover_)) {
        in_recovery_ = false;
        // After a time-out the window has been growing from one segment.
        if (!rto_recovery_) cwnd_ = ssthresh_;
        rto_recovery_ = false;
        dupacks_ = 0;
      } else if (!sack_ok_) {
        // Partial ACK (RFC 6582): the next hole was lost too; repaired at
        // once, and the window deflated by what left the network.
        const uint32_t n = head_len();
        if (n) send_data(snd_una_, n, now);
        cwnd_ = cwnd_ > acked ? cwnd_ - acked : 0;
        cwnd_ += smss_;
      } else {
        // SACK recovery: the estimate of what is in flight governs sending
        // (RFC 6675), so the window stays, or grows as in slow start after a
        // time-out.
        if (seq_lt(rtx_next_, snd_una_)) rtx_next_ = snd_una_;
        if (rto_recovery_) {
          if (cwnd_ < ssthresh_) {
            cwnd_ += std::min<uint32_t>(acked, smss_);
          } else {
            cwnd_acc_ += acked;
            if (cwnd_acc_ >= cwnd_) {
              cwnd_acc_ -= cwnd_;
              cwnd_ += smss_;
            }
          }
        }
      }
    } else {
      dupacks_ = 0;
      if (cwnd_ < ssthresh_) {
        cwnd_ += std::min<uint32_t>(acked, 2u * smss_);
      } else {
        cwnd_acc_ += acked;
        if (cwnd_acc_ >= cwnd_) {
          cwnd_acc_ -= cwnd_;
          cwnd_ += smss_;
        }
      }
    }
    cwnd_ = std::min<uint32_t>(cwnd_, 1u << 30);
    if (flight() == 0) {
      rtx_deadline_.reset();
    } else {
      arm_rtx(now);
    }
  } else {
    const bool sack_proof = update_sack(seg, true);
    proof = proof || (sack_proof && !echo);
  }
  detect_lost_repair();
  update_window(seg);
  // A duplicate ACK moves nothing: no data, no window change (RFC 5681);
  // with SACK, any ACK that reports more data held counts, even one that
  // carries data of its own or a new window (RFC 6675), which is what a
  // peer sending data back produces. One that reports a segment that
  // arrived twice (D-SACK) and nothing new answers a needless copy, not a
  // loss.
  const bool new_sack = sack_ok_ && sacked_bytes() > sacked_before;
  const bool plain_dup =
      seg.payload.empty() && !seg.has(kSyn | kFin) && snd_wnd_ == old_wnd && !dsack;
  const bool dup = !advanced && seg.ack == snd_una_ && flight() > 0 && (plain_dup || new_sack);
  // An ACK that acknowledges nothing new, whatever its window: no data or
  // FIN of the peer's, which would answer nothing of ours.
  const bool nothing_new = !advanced && seg.ack == snd_una_ && flight() > 0 &&
                           seg.payload.empty() && !seg.has(kSyn | kFin) && !dsack;
  if (checking && (advanced || dup || nothing_new || proof)) {
    frto_on_ack(advanced, dup, proof);
  } else if (proof) {
    spurious();
  }
  if (dup) on_dup_ack(now);
  if (new_sack) {
    sack_news_at_ = now;
    hold_repair_timer();
    resend_lost_head(now);
  }
  return true;
}

void TcpConnection::on_dup_ack(time_point now) {
  ++dupacks_;
  if (in_recovery_) {
    if (!sack_ok_) cwnd_ += smss_;  // each duplicate means one segment left the network
    return;
  }
  // While a time-out is being checked, its table decides what duplicates
  // mean.
  if (frto_ != Frto::Off) return;
  // Three duplicates, or with SACK more than three segments' worth held by
  // the peer above the first hole (RFC 6675).
  const bool lost = dupacks_ >= 3 || (sack_ok_ && sacked_bytes() >= 3u * smss_);
  if (!lost) return;
  if (sack_ok_) {
    // The reports say a segment is missing only once data sent after it
    // arrived (as RFC 8985 reasons), wherever the last recovery ended: a
    // first missing segment resent since the data reported went out (a
    // time-out's copy, proved needless by those very reports) is judged by
    // time instead (head_deadline).
    if (!sacked_after_head()) return;
  } else if (seq_lt(snd_una_, recover_) || dupacks_ < 3 + needless_dups_) {
    // RFC 6582: a new recovery only once the ACK covers everything the
    // last one (or a time-out) had sent, so duplicates drawn by its
    // needless copies start none; and the duplicates that copies the
    // latest ACK covered may still draw (a go-back-N resends what the
    // peer held) are not counted.
    return;
  }
  enter_recovery(now);
}

bool TcpConnection::sacked_after_head() const {
  if (scoreboard_.empty()) return false;
  const auto head = clock_.last_sent_at(snd_una_);
  const auto latest = clock_.last_sent_at(scoreboard_.back().right - 1);
  return !head || !latest || *latest >= *head;
}

void TcpConnection::enter_recovery(time_point now) {
  undo_ = {{cwnd_, ssthresh_}};
  undo_seq_ = snd_una_;
  ssthresh_ = std::max<uint32_t>(flight() / 2, 2u * smss_);
  recover_ = snd_max_;
  in_recovery_ = true;
  timed_out_ = false;
  const uint32_t n = head_len();
  rtx_mark_ = snd_max_;
  if (!clock_.any_resent()) copy_ts_.reset();
  if (n) send_data(snd_una_, n, now);
  hold_repair_timer();
  rtx_next_ = snd_una_ + n;
  cwnd_ = sack_ok_ ? ssthresh_ : ssthresh_ + 3u * smss_;
}

void TcpConnection::hold_repair_timer() {
  // In a fast recovery, where a repair went for the first or second time or
  // the peer's reports show the path alive (not at later repeats found by
  // time, or a silent peer would never see the time-out that ends the
  // connection), the time-out of the first missing
  // segment counts from its latest copy, with what the samples since allow and at least the round
  // trip of the newest data reported plus the time-out's margin (SACK
  // blocks feed no samples where timestamps do); it is only ever pushed
  // later. Left as it was armed, after a rise of the round trip it expires
  // before the repair's ACK can come back, and the whole flight goes again.
  if (!in_recovery_ || rto_recovery_ || !rtx_deadline_) return;
  const auto sent = clock_.last_sent_at(snd_una_);
  if (!sent) return;
  auto wait = clock_.rto();
  if (clock_.latest()) wait = std::max(wait, *clock_.latest() + p_.rto_min);
  rtx_deadline_ = std::max(*rtx_deadline_, *sent + wait);
}

void TcpConnection::undo_fast_recovery() {
  // The segment was held back, not lost: the window and threshold come
  // back, and the recovery ends rather than resend, one partial ACK at a
  // time, everything the held segment was overtaken by.
  in_recovery_ = false;
  recover_ = snd_una_ - 1;
  dupacks_ = 0;
  cwnd_ = std::max(cwnd_, undo_->first);
  ssthresh_ = std::max(ssthresh_, undo_->second);
  undo_.reset();
  ++undos_;
  last_undo_ = Undo{undo_seq_, false};
}

void TcpConnection::on_segment(const TcpSegment& seg, time_point now) {
  now_ = now;
  if (state_ == TcpState::Closed) return;
  if (state_ == TcpState::SynSent) {
    on_syn_sent(seg, now);
    finish(now);
    return;
  }
  // The peer sends, or probes the window (an old sequence number, answered
  // below with the window as it stands): the reopened window has no more
  // need to be announced again.
  if (reannounce_deadline_ && !seg.has(kRst) &&
      (!seg.payload.empty() || seg.has(kFin) || seq_lt(seg.seq, rcv_nxt_))) {
    reannounce_deadline_.reset();
  }
  if (!acceptable(seg)) {
    if (!seg.has(kRst)) send_ack_now();
    return;
  }
  if (seg.has(kRst)) {
    // RFC 5961: only the exact next sequence resets; the rest of the window
    // gets a challenge ACK.
    if (seg.seq == rcv_nxt_) {
      close_with(TcpFailure::Reset);
    } else {
      send_ack_now();
    }
    return;
  }
  if (seg.has(kSyn)) {
    if (state_ == TcpState::SynReceived && seg.seq == irs_) {
      send_syn(true);  // our SYN-ACK was lost
    } else {
      send_ack_now();  // challenge ACK (RFC 5961)
    }
    return;
  }
  if (!seg.has(kAck)) return;
  if (ts_ok_ && seg.options.has_timestamp && seq_le(seg.seq, rcv_nxt_) &&
      seq_ge(seg.options.ts_val, ts_recent_)) {
    ts_recent_ = seg.options.ts_val;
  }
  if (state_ == TcpState::SynReceived) {
    if (seg.ack != iss_ + 1) {
      emit(seg.ack, kRst, {});
      return;
    }
    snd_una_ = iss_ + 1;
    snd_nxt_ = seq_max(snd_nxt_, snd_una_);
    state_ = write_shut_ ? TcpState::FinWait1 : TcpState::Established;
    retries_ = 0;
    rtx_deadline_.reset();
    rtt_from_ack(seg, iss_, now);
    clock_.handshake_done();
    snd_wl1_ = seg.seq - 1;  // take this segment's window
    update_window(seg);
  } else if (!process_ack(seg, now)) {
    finish(now);
    return;
  }
  const bool fin_acked = write_shut_ && fin_sent_ && seq_gt(snd_una_, fin_seq_);
  if (fin_acked) {
    switch (state_) {
      case TcpState::FinWait1:
        state_ = TcpState::FinWait2;
        break;
      case TcpState::Closing:
        to_time_wait(now);
        break;
      case TcpState::LastAck:
        close_with(TcpFailure::None);
        return;
      default:
        break;
    }
  }
  const bool open_rx = state_ == TcpState::Established || state_ == TcpState::FinWait1 ||
                       state_ == TcpState::FinWait2;
  if (!seg.payload.empty()) {
    if (released_ && open_rx) {
      // Nobody will ever read this (RFC 1122 4.2.2.13).
      send_reset();
      close_with(TcpFailure::Aborted);
      return;
    }
    if (open_rx) {
      data_at_ = now;
      process_data(seg, now);
    } else {
      ack_now_ = ack_pending_ = true;
    }
  }
  if (seg.has(kFin) && open_rx) {
    const uint32_t fin = seg.seq + uint32_t(seg.payload.size());
    if (fin == rcv_nxt_) {
      process_fin(now);
    } else if (seq_gt(fin, rcv_nxt_)) {
      ooo_fin_ = fin;
      ack_now_ = ack_pending_ = true;
    }
  } else if (seg.has(kFin) && state_ == TcpState::TimeWait) {
    ack_now_ = ack_pending_ = true;  // our ACK of it was lost
  }
  finish(now);
}

void TcpConnection::on_syn_sent(const TcpSegment& seg, time_point now) {
  if (seg.has(kAck) && seg.ack != iss_ + 1) {
    if (!seg.has(kRst)) emit(seg.ack, kRst, {});
    return;
  }
  if (seg.has(kRst)) {
    if (seg.has(kAck)) close_with(TcpFailure::Refused);
    return;
  }
  if (!seg.has(kSyn)) return;
  irs_ = seg.seq;
  rcv_nxt_ = seg.seq + 1;
  // The edge our SYN offered was counted from a receive sequence not yet
  // known: it starts again from the peer's, or for half of its initial
  // sequence numbers it would lie far ahead, the window would never seem
  // shut, and a reader that drains it would send no update.
  rcv_adv_ = rcv_nxt_;
  ws_ok_ = seg.options.window_shift.has_value();
  take_syn_options(seg);
  snd_wnd_ = seg.window;
  max_snd_wnd_ = snd_wnd_;
  snd_wl1_ = seg.seq;
  snd_wl2_ = seg.ack;
  if (!seg.has(kAck)) {
    // Both sides opened at once.
    state_ = TcpState::SynReceived;
    send_syn(true);
    return;
  }
  snd_una_ = iss_ + 1;
  state_ = write_shut_ ? TcpState::FinWait1 : TcpState::Established;
  retries_ = 0;
  rtx_deadline_.reset();
  rtt_from_ack(seg, iss_, now);
  clock_.handshake_done();
  ack_now_ = ack_pending_ = true;
}

void TcpConnection::process_data(const TcpSegment& seg, time_point now) {
  (void)now;
  uint32_t seq = seg.seq;
  auto data = seg.payload;
  if (seq_lt(seq, rcv_nxt_)) {
    const uint32_t skip = rcv_nxt_ - seq;
    if (skip >= data.size()) {
      ack_now_ = ack_pending_ = true;  // a duplicate
      return;
    }
    data = data.subspan(skip);
    seq = rcv_nxt_;
  }
  // Only what the buffer can take: the window we advertised lies within it.
  const uint32_t edge = rcv_nxt_ + uint32_t(rcv_buf_.free());
  if (!seq_lt(seq, edge)) {
    ack_now_ = ack_pending_ = true;
    return;
  }
  if (seq_gt(seq + uint32_t(data.size()), edge)) data = data.first(edge - seq);
  ack_pending_ = true;
  if (seq == rcv_nxt_) {
    rcv_nxt_ += uint32_t(rcv_buf_.push(data));
    ++unacked_segs_;
    // A FIN that came ahead of this data waits as much as held data does.
    if (!ooo_.empty() || ooo_fin_) {
      drain_ooo();
      ack_now_ = true;  // a hole filled: tell the sender at once
    }
  } else {
    insert_ooo(seq, data);
    ack_now_ = true;  // a hole: duplicate ACK with SACK
  }
}

void TcpConnection::insert_ooo(uint32_t seq, std::span<const uint8_t> data) {
  const uint32_t rel = seq - rcv_nxt_;
  size_t pos = ooo_.size();
  for (size_t i = 0; i < ooo_.size(); ++i) {
    const uint32_t r = ooo_[i].seq - rcv_nxt_;
    const uint32_t r_end = r + uint32_t(ooo_[i].data.size());
    if (r <= rel && rel + data.size() <= r_end) return;  // held already
    if (r > rel) {
      pos = i;
      break;
    }
  }
  if (ooo_.size() >= p_.ooo_limit) return;  // bounded; the sender will repeat it
  ooo_.insert(ooo_.begin() + long(pos), OooSeg{seq, {data.begin(), data.end()}});
  last_ooo_seq_ = seq;
}

void TcpConnection::drain_ooo() {
  size_t used = 0;
  for (; used < ooo_.size(); ++used) {
    auto& s = ooo_[used];
    if (seq_gt(s.seq, rcv_nxt_)) break;
    const uint32_t end = s.seq + uint32_t(s.data.size());
    if (seq_gt(end, rcv_nxt_)) {
      std::span<const uint8_t> rest(s.data);
      rest = rest.subspan(rcv_nxt_ - s.seq);
      rcv_nxt_ += uint32_t(rcv_buf_.push(rest));
    }
  }
  ooo_.erase(ooo_.begin(), ooo_.begin() + long(used));
  if (ooo_fin_ && *ooo_fin_ == rcv_nxt_) process_fin(now_);
}

void TcpConnection::process_fin(time_point now) {
  ooo_fin_.reset();
  ++rcv_nxt_;
  eof_ = true;
  ack_now_ = ack_pending_ = true;
  switch (state_) {
    case TcpState::Established:
      state_ = TcpState::CloseWait;
      break;
    case TcpState::FinWait1:
      state_ = TcpState::Closing;
      break;
    case TcpState::FinWait2:
      to_time_wait(now);
      break;
    default:
      break;
  }
}

void TcpConnection::to_time_wait(time_point now) {
  state_ = TcpState::TimeWait;
  rtx_deadline_.reset();
  persist_deadline_.reset();
  if (!closing_deadline_) closing_deadline_ = now + p_.closing_limit;
}

void TcpConnection::close_with(TcpFailure f) {
  if (failure_ == TcpFailure::None) failure_ = f;
  state_ = TcpState::Closed;
  rtx_deadline_.reset();
  persist_deadline_.reset();
  delack_deadline_.reset();
  closing_deadline_.reset();
  frto_new_deadline_.reset();
  frto_dup_deadline_.reset();
  reannounce_deadline_.reset();
  ack_pending_ = false;
  ooo_.clear();
  scoreboard_.clear();
  clock_.clear();
  if (f != TcpFailure::None) {
    // What was never delivered is gone with the connection.
    snd_buf_.pop(snd_buf_.size());
  }
}

// ---- time ----

std::optional<TcpConnection::time_point> TcpConnection::next_deadline() const {
  std::optional<time_point> d;
  for (const auto& t :
       {closing_deadline_, delack_deadline_, rtx_deadline_, persist_deadline_, frto_new_deadline_,
        frto_dup_deadline_, reannounce_deadline_, head_deadline()}) {
    if (t && (!d || *t < *d)) d = t;
  }
  return d;
}

void TcpConnection::on_timer(time_point now) {
  now_ = now;
  if (state_ == TcpState::Closed) return;
  if (closing_deadline_ && now >= *closing_deadline_) {
    const bool orderly = state_ == TcpState::TimeWait;
    if (!orderly) send_reset();
    close_with(orderly ? TcpFailure::None : TcpFailure::TimedOut);
    return;
  }
  if (delack_deadline_ && now >= *delack_deadline_) {
    delack_deadline_.reset();
    if (ack_pending_) send_ack_now();
  }
  if (frto_dup_deadline_ && now >= *frto_dup_deadline_) {
    // No proof came within the allowance: the duplicates told of a loss.
    frto_real_loss();
    try_send(now);
  }
  if (reannounce_deadline_ && now >= *reannounce_deadline_) {
    reannounce_deadline_.reset();
    if (!eof_) {
      send_ack_now();
      reannounce_backoff_ = std::min<Clock::duration>(reannounce_backoff_ * 2, p_.rto_max);
      // A peer silent through a dozen repeats, the last minutes apart, has
      // nothing to send or is gone.
      if (++reannounces_ < p_.max_retries) reannounce_deadline_ = now + reannounce_backoff_;
    }
  }
  if (frto_new_deadline_ && now >= *frto_new_deadline_) {
    // What the check waited for did not come (the writer, or the peer's
    // window): nothing new goes to bring the ACK that decides, so what is
    // outstanding goes again.
    frto_give_up();
    try_send(now);
  }
  resend_lost_head(now);
  if (rtx_deadline_ && now >= *rtx_deadline_) on_rto(now);
  if (state_ == TcpState::Closed) return;
  if (persist_deadline_ && now >= *persist_deadline_) {
    // A zero-window probe: an old sequence number makes the peer answer
    // with its current window.
    uint8_t opts[kTsOptLen];
    size_t n = build_ts(opts);
    emit(snd_una_ - 1, kAck, {opts, n});
    persist_backoff_ = std::min<Clock::duration>(persist_backoff_ * 2, p_.rto_max);
    persist_deadline_ = now + persist_backoff_;
  }
}

// ---- time-outs, and the check whether one was spurious ----
//
// The check (F-RTO, RFC 5682 2.1; with SACK, its 3.1), its states
// and transitions in one place:
//
// Off -> AwaitFirst: a time-out outside recovery, or in a fast recovery
//   whose repairs were all acknowledged with no hole reported since (it
//   lasts only until the new data it sent is acknowledged: no loss is in
//   evidence). Not while a fast recovery still has a repair out, nor while
//   an earlier time-out's resending is under way (step 1: the ACKs of
//   copies would pass for those of originals), nor where SACK already
//   reported a hole: a loss is in evidence, and SACK recovery resends only
//   what the peer lacks. Only the first missing segment goes again;
//   recover_ = SND.MAX. The threshold is set at this first time-out of a
//   loss only, never again at its back-offs, at time-outs of its recovery
//   (RFC 5681), or in a fast recovery, which set it already.
//
// AwaitFirst (step 2), on:
//   a repeat time-out before any ACK: the segment goes again; the check
//     stays (as Linux has it).
//   proof (below): spurious -> Off.
//   a duplicate ACK, SACK blocks with it or not: nothing; SACK blocks fill
//     the scoreboard (RFC 5682 3.1 step 2). A rise of the round trip that
//     holds one segment a little longer than the rest, or loses it, draws
//     duplicates from originals that merely came late.
//   an ACK that does not cover the copy, or one that covers recover_:
//     conventional recovery (2a) -> Off.
//   any other advancing ACK (2b): up to two new segments go, at once or,
//     where a writer waits for the room this ACK made or the peer's window
//     holds them back, as soon as those come -> AwaitSecond; with nothing
//     new to send, conventional recovery -> Off.
//   other ACKs (window updates): nothing.
//
// AwaitSecond (step 3), on:
//   proof: spurious -> Off (3b).
//   any other advancing ACK; an ACK that acknowledges nothing new, whatever
//     its window, once new data went; a duplicate ACK before: the loss was
//     real (3a): the window at most three segments, conventional recovery
//     -> Off. Without SACK such an ACK first waits a reordering allowance
//     (a quarter of the round trip, 1-50 ms) for proof: its duplicate may
//     answer originals behind one that was only held back a little longer.
//     Proof within it: spurious (3b); none: 3a.
//   the writer or the window not come within a fraction of a round trip,
//     nothing new sent: conventional recovery -> Off.
//
// Proof (what Linux takes, or less; never the time an ACK took):
//   - with timestamps, the echo alone: an advancing ACK echoes a timestamp
//     older than the first copy still out, so every byte below it arrived
//     as first sent (RFC 3522). It holds through the conventional recovery
//     too, until recover_ is acknowledged, and ends its resending; but
//     while a copy of something beyond the ACK is out, and the ACK does not
//     cover recover_, it waits for that copy's fate (see undo_allowed). An
//     ACK whose echo is the copy's, or newer, may have been drawn by the
//     copy, and proves nothing, whatever it covers: when the ACKs that
//     reported the segments behind a lost head are lost, the copy's ACK
//     covers originals never reported.
//   - without them, at any step, an ACK newly acknowledges data that went
//     only once, sent before the time-out, that no SACK had reported, and
//     no copy with it: a receiver that held the segments after a lost one
//     acknowledges them together with the copy, so that ACK is never proof
//     (Linux since 2018, without SACK). With SACK those segments were
//     reported before, unless the ACKs that reported them were lost, and
//     then they are the same case (Linux takes it, and calls a real loss
//     spurious).
//   - without timestamps, in step 3 only, with SACK, a block newly reports
//     data that went only once and was sent before the time-out: not all
//     of the flight was lost (RFC 5682 3.1). In step 2 such a block is what
//     a lost head draws from the segments behind it as much as a held one
//     does: Linux takes it there, and calls a real loss spurious.
// An ACK that reports only a segment that arrived twice (D-SACK: its first
// block below the cumulative ACK or inside what was SACKed) counts as
// neither a duplicate nor news, at any step.
//
// Spurious: the window and threshold the time-out cut come back; what a
// conventional recovery meant to resend goes no more.
//
// Conventional recovery: what is outstanding past the copy is taken for lost
// and goes again at once, in slow start (with SACK, only what the peer
// lacks). Whenever the check waits for an ACK, something new has gone, so
// one is certain to come unless the path loses it; for a writer or the
// peer's window it waits a fraction of a round trip at most.

namespace {
// How long the check waits for its new data to be able to go.
Clock::duration new_data_bound(std::optional<Clock::duration> srtt) {
  if (!srtt) return milliseconds(10);
  return std::clamp<Clock::duration>(*srtt / 4, milliseconds(1), milliseconds(50));
}
}  // namespace

void TcpConnection::on_rto(time_point now) {
  rtx_deadline_.reset();
  ++total_retx_;
  if (state_ == TcpState::SynSent || state_ == TcpState::SynReceived) {
    if (++retries_ > p_.syn_retries) {
      close_with(TcpFailure::TimedOut);
      return;
    }
    clock_.back_off();
    send_syn(state_ == TcpState::SynReceived);
    arm_rtx(now);
    return;
  }
  if (flight() == 0) return;
  if (++retries_ > p_.max_retries) {
    send_reset();
    close_with(TcpFailure::TimedOut);
    return;
  }
  ++timeouts_;
  needless_dups_ = 0;
  timeout_head_ = snd_una_;
  answered_rtt_.reset();
  clock_.back_off(ts_ok_);
  const bool repeat = frto_ == Frto::AwaitFirst;
  // A fast recovery whose repairs were all acknowledged, with no hole
  // reported since, lasts only until the data it sent after them is
  // acknowledged: a time-out then finds no loss in evidence, as outside
  // recovery, and is checked like one. (A round trip that rose during the
  // recovery outgrows a time-out timed by the samples before it.)
  const bool repaired = in_recovery_ && !rto_recovery_ && scoreboard_.empty() &&
                        !clock_.coverage(snd_una_, snd_una_ + 1).copy;
  const bool under_way = (in_recovery_ && !repaired) || (timed_out_ && seq_lt(snd_una_, recover_));
  const bool fresh_check = frto_ == Frto::Off && !under_way && scoreboard_.empty();
  // What the time-out cuts is kept, to be restored should it prove spurious.
  if (fresh_check) {
    undo_ = {{cwnd_, ssthresh_}};
    undo_seq_ = snd_una_;
  } else if (!repeat && !under_way) {
    undo_.reset();
  }
  // The threshold is set at the first time-out of a loss only (RFC 5681):
  // not again at its back-offs, nor at time-outs of what its own recovery
  // (or a fast recovery's) resends, where the flight is already small and
  // would leave the window to grow by one segment a round trip for good.
  if (!under_way && !in_recovery_) ssthresh_ = std::max<uint32_t>(flight() / 2, 2u * smss_);
  cwnd_ = smss_;
  cwnd_acc_ = 0;
  dupacks_ = 0;
  recover_ = snd_max_;
  timed_out_ = true;
  frto_new_ = 0;
  frto_new_deadline_.reset();
  frto_dup_deadline_.reset();
  const uint32_t n = head_len();
  const bool fin_only = n == 0 && write_shut_ && fin_sent_ && snd_una_ == fin_seq_;
  if ((repeat || fresh_check) && (n > 0 || fin_only)) {
    frto_ = Frto::AwaitFirst;
    in_recovery_ = false;
    rto_recovery_ = false;
    if (fresh_check && !clock_.any_resent()) copy_ts_.reset();
    send_data(snd_una_, n, now);
    frto_resent_ = snd_una_ + n + (fin_only ? 1 : 0);
  } else {
    frto_ = Frto::Off;
    rto_recovery(snd_una_);
    try_send(now);
  }
  if (!rtx_deadline_) arm_rtx(now);
}

void TcpConnection::rto_recovery(uint32_t from) {
  if (sack_ok_ && retries_ <= 2) {
    // What the peer reported holding stays reported: only the rest goes
    // again, from snd_una on, in slow start (RFC 6675 5.1).
    in_recovery_ = true;
    rto_recovery_ = true;
    rtx_next_ = seq_max(from, snd_una_);
    rtx_mark_ = snd_max_;
  } else {
    // Without SACK, or when time-outs repeat (the peer may have dropped
    // what it reported holding): everything from snd_una again.
    in_recovery_ = false;
    rto_recovery_ = false;
    scoreboard_.clear();
    snd_nxt_ = seq_max(from, snd_una_);
  }
}

bool TcpConnection::unsent() const {
  return seq_lt(snd_nxt_, data_end()) || (write_shut_ && !fin_sent_);
}

void TcpConnection::frto_end() {
  frto_ = Frto::Off;
  frto_new_ = 0;
  frto_new_deadline_.reset();
  frto_dup_deadline_.reset();
}

void TcpConnection::frto_give_up() {
  frto_end();
  // Once the copy is acknowledged, what goes again starts with the first
  // missing segment: its timer counts from this copy (as Linux restarts it
  // for a resent head). Left running from the ACK before, it expires
  // before the copy's ACK can come back over a long round trip.
  const bool head_again = seq_lt(snd_una_, recover_) && !seq_lt(snd_una_, frto_resent_);
  if (seq_lt(snd_una_, recover_)) rto_recovery(frto_resent_);
  // What is outstanding (snd_nxt_ may have gone back to it), counted again
  // from the copy's end, keeps a timer.
  if (seq_lt(snd_una_, snd_max_) && (head_again || !rtx_deadline_)) arm_rtx(now_);
}

void TcpConnection::spurious() {
  // The window and threshold the time-out cut come back, what a
  // conventional recovery still meant to resend goes no more, and fast
  // retransmit answers the next three duplicates again (RFC 5682 3b sets
  // recover to SND.UNA; ours counts duplicates that cover more than it).
  ++spurious_timeouts_;
  ++undos_;
  last_undo_ = Undo{undo_seq_, true};
  recover_ = snd_una_ - 1;
  timed_out_ = false;
  if (rto_recovery_) {
    in_recovery_ = false;
    rto_recovery_ = false;
  }
  snd_nxt_ = seq_max(snd_nxt_, snd_max_);
  if (undo_) {
    cwnd_ = std::max(cwnd_, undo_->first);
    ssthresh_ = std::max(ssthresh_, undo_->second);
    undo_.reset();
  }
  frto_end();
  // The timer that expired too soon runs again from here, with what the
  // ACKs since measured: left to its back-off, it would expire again
  // before the copy's ACK could come back over the path that slowed down.
  if (flight() > 0) arm_rtx(now_);
}

std::optional<Clock::duration> TcpConnection::check_rtt() const {
  auto rtt = clock_.srtt();
  if (answered_rtt_ && (!rtt || *answered_rtt_ > *rtt)) rtt = answered_rtt_;
  return rtt;
}

void TcpConnection::frto_on_ack(bool advanced, bool dup, bool proof) {
  if (proof) {
    spurious();
    return;
  }
  if (frto_ == Frto::AwaitFirst) {
    // Duplicates wait: with SACK they only fill the scoreboard (RFC 5682
    // 3.1 step 2), and without it they may answer originals that the rise
    // of a round trip merely held back, one of them a little longer.
    if (!advanced) return;
    // 2a.
    const bool covers_copy = seq_ge(snd_una_, frto_resent_);
    if (!covers_copy || !seq_lt(snd_una_, recover_)) {
      frto_give_up();
      return;
    }
    // 2b: new data goes at once; or, if a writer waits for the room this
    // ACK made, or the peer's window holds back what is there, it will go
    // as soon as they come (the window's update follows the ACK as soon as
    // the peer's reader takes the data), and the check waits that long, a
    // fraction of a round trip at most. The standard ends the check there;
    // then a path whose round trip merely rose would have the whole window
    // resent.
    const bool writer = writer_waits_ && !write_shut_;
    if (unsent() || writer) {
      frto_ = Frto::AwaitSecond;
      frto_new_ = kFrtoNewSegments;
      const bool goes_now = unsent() && seq_lt(snd_nxt_, snd_una_ + snd_wnd_);
      if (!goes_now) frto_new_deadline_ = now_ + new_data_bound(check_rtt());
      return;
    }
    frto_give_up();
    return;
  }
  // AwaitSecond.
  const bool new_went = frto_new_ < kFrtoNewSegments;
  if (!advanced && !dup && !new_went) return;  // a window update before the new data
  if (!advanced && !sack_ok_) {
    // Without SACK a duplicate says only that a segment before it is
    // missing: one the rise held back a little longer than the rest, or one
    // lost. The ACK of the original of one held comes within a reordering
    // allowance (as RFC 8985 grants), a fraction of a round trip: the check
    // waits that long for proof before it takes the loss for real.
    if (!frto_dup_deadline_) frto_dup_deadline_ = now_ + new_data_bound(check_rtt());
    return;
  }
  frto_real_loss();
}

void TcpConnection::frto_real_loss() {
  // 3a.
  cwnd_ = std::min<uint32_t>(cwnd_, 3u * smss_);
  frto_give_up();
}

// ---- application ----

size_t TcpConnection::read(std::span<uint8_t> out, time_point now) {
  now_ = now;
  const uint32_t before = window_held();
  const size_t n = rcv_buf_.read(out);
  if (n && synchronized() && state_ != TcpState::Closed && !eof_) {
    // Window update once the reader made a worthwhile amount of room.
    const uint32_t offer = window_offer();
    const uint32_t grow = offer > before ? offer - before : 0;
    const uint32_t worth = std::min<uint32_t>(uint32_t(rcv_buf_.limit()) / 2, 2u * smss_);
    // The window offered before was (nearly) shut: it reopens at once, as
    // soon as the offer may move, and not before.
    const bool was_shut = before < smss_;
    const bool reopens = was_shut && grow > 0;
    if (grow >= worth || reopens) {
      send_ack_now();
      // That update may be lost. A peer whose data stopped a time-out ago or
      // more has nothing on its way: it waits for its next zero-window probe,
      // whose gap doubled all the while the window was shut (or for ever, if it
      // never probes). Until it sends or probes, the open window then goes
      // again, and after twice as long each time. The first repeat waits for
      // what a peer that had the update would take to bring a copy of data it
      // then sent and lost: its time-out (ours standing for it) and a round
      // trip. So the repeat reaches such a peer after its own time-out for that
      // data, not before it, where a duplicate would draw a new segment (RFC
      // 3042) whose SACK after the time-out would pass for proof that it was
      // spurious. The wait exceeds the round trip, so no three identical ACKs
      // fall within one: a peer whose data is merely on its way counts at most
      // two duplicates (RFC 5681), and three only if its round trip grew past
      // seven such waits; and all of them reach it ahead of our ACK of that
      // data. A window shut for less than a time-out gets no repeat: its peer
      // either has data unacknowledged, which its own time-out resends, or
      // probes within its own time-out; and its data may be on a path slower
      // than our estimate (a connection that only receives times the path at
      // the handshake alone), where a repeat would reach it as a duplicate amid
      // its flight. A larger window announced meanwhile (no duplicate) starts
      // the wait again.
      const bool paused = !data_at_ || now - *data_at_ >= clock_.rto();
      const bool first = reopens && paused;
      if (first) {
        reannounce_backoff_ = clock_.rto() + clock_.srtt().value_or(Clock::duration{});
        reannounces_ = 0;
      }
      if (first || reannounce_deadline_) reannounce_deadline_ = now + reannounce_backoff_;
    }
  }
  return n;
}

size_t TcpConnection::write(std::span<const uint8_t> data, time_point now) {
  now_ = now;
  if (write_shut_ || state_ == TcpState::Closed) return 0;
  const size_t n = snd_buf_.push(data);
  writer_waits_ = n < data.size();
  if (n) try_send(now);
  return n;
}

void TcpConnection::shutdown_write(time_point now) {
  now_ = now;
  if (write_shut_ || state_ == TcpState::Closed) return;
  if (state_ == TcpState::SynSent) {
    close_with(TcpFailure::Aborted);
    return;
  }
  write_shut_ = true;
  fin_seq_ = data_end();
  if (state_ == TcpState::Established) state_ = TcpState::FinWait1;
  if (state_ == TcpState::CloseWait) state_ = TcpState::LastAck;
  try_send(now);
}

void TcpConnection::abort(time_point now) {
  now_ = now;
  if (state_ == TcpState::Closed) return;
  if (state_ != TcpState::SynSent) send_reset();
  close_with(TcpFailure::Aborted);
}

void TcpConnection::release(time_point now) {
  now_ = now;
  released_ = true;
  if (state_ == TcpState::Closed) return;
  if (!rcv_buf_.empty() || state_ == TcpState::SynSent) {
    abort(now);
    return;
  }
  shutdown_write(now);
}

}  // namespace netstack
