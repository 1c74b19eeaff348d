#pragma once
// Two TCP connections joined by a simulated link, in virtual time: the link
// loses, duplicates, reorders and delays packets from a seeded generator,
// and time jumps to the next packet arrival or timer. A direction may also
// pass a drop-tail bottleneck, or deliver in bursts.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "netstack/ipv4_header.h"
#include "netstack/tcp_connection.h"

namespace netstack::testing {

struct LinkConfig {
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;  // probability of an extra delay that lets later packets pass
  Clock::duration delay = std::chrono::milliseconds(5);
  Clock::duration reorder_delay = std::chrono::milliseconds(3);
  uint32_t seed = 1;
};

// A router queue in front of a slower link: packets leave one after another
// at `rate`, each once its bytes are serialized behind those queued before
// it, and then travel the one-way delay (the one in force when they came
// to the queue, as every packet has its own). One that arrives while `limit`
// packets are in the router (the one on the wire among them) is dropped, as
// a drop-tail queue does.
struct Bottleneck {
  double rate = 0;   // bit/s
  size_t limit = 0;  // packets
};

// One direction's bytes: a deterministic pattern, and the SHA-256 of both ends.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::array<uint8_t, 32> digest() {
    std::array<uint8_t, 32> d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &len);
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct Stream {
  explicit Stream(size_t n) : total(n) {}
  size_t total = 0;
  size_t written = 0;
  size_t read = 0;
  bool shut = false;
  Sha256 tx;
  Sha256 rx;
};

class TcpSim {
 public:
  using time_point = Clock::time_point;
  static constexpr int kClient = 0;
  static constexpr int kServer = 1;

  TcpSim(TcpParams client, TcpParams server, LinkConfig link, uint32_t client_isn = 1000,
         uint32_t server_isn = 5000)
      : cp_(client), sp_(server), link_(link), rng_(link.seed), server_isn_(server_isn) {
    now_ = time_point{} + std::chrono::hours(1);
    epoch_ = now_;
    if (tracing()) std::fprintf(stderr, "=== sim\n");
    // Its SYN enters the link with the first step, after the test set its hooks.
    conn_[kClient] = std::make_unique<TcpConnection>(cp_, tuple(kClient), client_isn, now_);
  }

  static TcpTuple tuple(int side) {
    TcpTuple c{base::Ipv4(10, 26, 0, 9), 50000, base::Ipv4(192, 168, 77, 5), 80};
    if (side == kClient) return c;
    return {c.remote_ip, c.remote_port, c.local_ip, c.local_port};
  }

  TcpConnection* conn(int side) { return conn_[side].get(); }
  // Both sides completed the handshake.
  bool established() const {
    return conn_[kServer] && conn_[kServer]->synchronized() && conn_[kClient]->synchronized();
  }
  // Runs until both sides completed the handshake; false if they never do.
  bool handshake() {
    return run_until([&] { return established(); });
  }
  // Packets sent by `from` pass `b` first. Set before the packets it should
  // see are sent.
  void set_bottleneck(int from, Bottleneck b) { bottleneck_[from] = b; }
  // Packets sent by `from` arrive at the next multiple of `every` (counted
  // from the start) at or after when they would have: what a link that
  // gathers packets and hands them over in bursts does, such as an ACK
  // path through a radio's scheduler or a host that coalesces interrupts.
  void release_every(int from, Clock::duration every) { release_[from] = every; }
  // The one-way delay of packets sent from now on (those on the way keep
  // theirs), as when a path moves from a direct route to a relay.
  void set_delay(Clock::duration d) { link_.delay = d; }
  time_point now() const { return now_; }
  // Drops every packet from `side` while set (a cut link).
  std::function<bool(int from, const TcpSegment&)> drop_if;
  // An extra delay for a packet `drop_if` let pass, asked right after it for
  // the same packet: one segment held back behind those sent after it.
  std::function<Clock::duration(int from, const TcpSegment&)> hold_if;
  // Told of every packet the bottleneck drops, right after `drop_if` and
  // `hold_if` were asked of it.
  std::function<void(int from, const TcpSegment&)> queue_dropped;
  // Runs after every event `step` ran (a packet delivered, or timers), so a
  // test can watch state that changes only there, event by event.
  std::function<void()> after_event;
  // Every packet that entered the link, by sender, as sent.
  std::vector<std::pair<int, std::vector<uint8_t>>> log;
  bool keep_log = false;
  size_t max_packet = 0;

  void flush(int side) {
    if (!conn_[side]) return;
    for (auto& pkt : conn_[side]->take_output()) {
      auto bytes = pkt.as_slice();
      max_packet = std::max(max_packet, bytes.size());
      std::vector<uint8_t> v(bytes.begin(), bytes.end());
      if (keep_log) log.emplace_back(side, v);
      auto seg = parse_tcp(std::span<const uint8_t>(v).subspan(kIpv4HeaderLen));
      if (seg) trace("snd", side, *seg);
      if (drop_if && seg && drop_if(side, *seg)) {
        trace("DROP", side, *seg);
        continue;
      }
      if (chance(link_.loss)) continue;
      const Clock::duration held = hold_if && seg ? hold_if(side, *seg) : Clock::duration{};
      int copies = chance(link_.duplicate) ? 2 : 1;
      for (int i = 0; i < copies; ++i) {
        auto at = now_;
        if (bottleneck_[side]) {
          const auto left = enter_bottleneck(side, v.size());
          if (!left) {
            if (queue_dropped && seg) queue_dropped(side, *seg);
            continue;
          }
          at = *left;
        }
        at += link_.delay + held;
        at += chance(link_.reorder) ? link_.reorder_delay : Clock::duration{};
        if (release_[side]) at = released(at, *release_[side]);
        queue_.push_back({at, seq_++, 1 - side, v});
        std::push_heap(queue_.begin(), queue_.end(), later);
      }
    }
  }

  // Runs one event (packet arrival or timer); false when nothing is left.
  bool step() {
    start();
    bool is_packet = false;
    const auto next = next_event(&is_packet);
    if (!next) return false;
    now_ = std::max(now_, *next);
    if (is_packet) {
      std::pop_heap(queue_.begin(), queue_.end(), later);
      Pkt p = std::move(queue_.back());
      queue_.pop_back();
      deliver(p.to, p.bytes);
    } else {
      for (int s : {kClient, kServer}) {
        if (!conn_[s]) continue;
        auto d = conn_[s]->next_deadline();
        if (d && *d <= now_) {
          conn_[s]->on_timer(now_);
          flush(s);
        }
      }
    }
    if (after_event) after_event();
    return true;
  }

  // Runs every event due by `t`, then moves the clock to `t`; false when the
  // connections kept timers due without moving on (a livelock).
  bool advance_to(time_point t) {
    start();
    int still = 0;
    for (auto next = next_event(); next && *next <= t; next = next_event()) {
      const auto before = now_;
      step();
      still = now_ == before ? still + 1 : 0;
      if (still > 100000) return false;
    }
    now_ = std::max(now_, t);
    return true;
  }

  // When the next packet arrives or timer runs (and whether it is a packet:
  // a timer due at the same instant runs after it).
  std::optional<time_point> next_event(bool* is_packet = nullptr) const {
    std::optional<time_point> next;
    if (!queue_.empty()) next = queue_.front().at;
    bool packet = next.has_value();
    for (int s : {kClient, kServer}) {
      if (!conn_[s]) continue;
      auto d = conn_[s]->next_deadline();
      if (d && (!next || *d < *next)) {
        next = d;
        packet = false;
      }
    }
    if (is_packet) *is_packet = packet;
    return next;
  }

  void deliver(int to, const std::vector<uint8_t>& bytes) {
    auto seg = parse_tcp(std::span<const uint8_t>(bytes).subspan(kIpv4HeaderLen));
    if (!seg) return;
    trace("rcv", to, *seg);
    if (!conn_[to]) {
      if (to == kServer && seg->has(tcp_flags::kSyn) && !seg->has(tcp_flags::kAck)) {
        conn_[to] = std::make_unique<TcpConnection>(sp_, tuple(kServer), *seg, server_isn_, now_);
        flush(to);
      }
      return;
    }
    conn_[to]->on_segment(*seg, now_);
    flush(to);
  }

  // Moves application data: writes what each side still has to send, reads
  // what arrived (a side with `paused` set does not read).
  void pump_app(Stream* up, Stream* down, bool paused_server = false) {
    std::vector<uint8_t> buf(64 * 1024);
    auto move = [&](int side, Stream* out, Stream* in, bool paused) {
      auto* c = conn_[side].get();
      if (!c || !c->synchronized()) return;
      if (out) {
        while (out->written < out->total) {
          size_t n = std::min(buf.size(), out->total - out->written);
          // The pattern depends on the position only, so a short write can
          // be offered again unchanged.
          for (size_t i = 0; i < n; ++i) buf[i] = pattern(out->written + i);
          size_t took = c->write({buf.data(), n}, now_);
          if (took == 0) break;
          out->tx.update(buf.data(), took);
          out->written += took;
        }
        if (out->written == out->total && !out->shut) {
          c->shutdown_write(now_);
          out->shut = true;
        }
      }
      if (in && !paused) {
        while (true) {
          size_t n = c->read(buf, now_);
          if (n == 0) break;
          in->rx.update(buf.data(), n);
          in->read += n;
        }
      }
      flush(side);
    };
    move(kClient, up, down, false);
    move(kServer, down, up, paused_server);
  }

  static uint8_t pattern(size_t i) { return uint8_t((i * 2654435761u) >> 13); }

  // Runs until `done` or `limit` of virtual time passed; false on time-out.
  bool run_until(const std::function<bool()>& done, Clock::duration limit = std::chrono::hours(2)) {
    auto end = now_ + limit;
    while (!done()) {
      if (now_ > end) return false;
      if (!step()) return done();
    }
    return true;
  }

  // Carries `up` (client to server) and `down` through the link until both
  // arrived whole and both sides read the end of the stream.
  bool transfer(Stream& up, Stream& down, Clock::duration limit = std::chrono::hours(2)) {
    auto end = now_ + limit;
    pump_app(&up, &down);
    while (!(up.read == up.total && down.read == down.total && conn_[kServer] &&
             conn_[kServer]->eof() && conn_[kClient]->eof())) {
      if (now_ > end || !step()) return false;
      pump_app(&up, &down);
    }
    return true;
  }

 private:
  // QEL_TCP_TRACE set: every packet sent, dropped on the link and
  // delivered goes to stderr, with both sides' window, time-out and counts
  // (a sim begins with "=== sim"), so a run of the table can be followed
  // from its row and seed.
  static bool tracing() {
    static const bool on = std::getenv("QEL_TCP_TRACE") != nullptr;
    return on;
  }
  void trace(const char* what, int side, const TcpSegment& s) const {
    if (!tracing()) return;
    std::fprintf(stderr, "%10.3f %s %s seq %u ack %u len %zu fl %02x win %u ts %u/%u sack",
                 std::chrono::duration<double, std::milli>(now_ - epoch_).count(), what,
                 side == kClient ? "C" : "S", s.seq, s.ack, s.payload.size(), s.flags, s.window,
                 s.options.ts_val, s.options.ts_ecr);
    for (int i = 0; i < s.options.sack_count; ++i) {
      std::fprintf(stderr, " [%u,%u)", s.options.sack[i].left, s.options.sack[i].right);
    }
    for (const int who : {side, 1 - side}) {
      const auto* c = conn_[who].get();
      if (!c) continue;
      std::fprintf(stderr, " | %s cwnd %u rto %lld to %d sp %d", who == kClient ? "C" : "S",
                   c->cwnd(),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(c->rto()).count()),
                   c->timeouts(), c->spurious_timeouts());
    }
    std::fprintf(stderr, "\n");
  }

  struct Pkt {
    time_point at;
    uint64_t order;
    int to;
    std::vector<uint8_t> bytes;
  };
  void start() {
    if (started_) return;
    started_ = true;
    flush(kClient);
  }
  // When a packet of `bytes` that reaches `from`'s bottleneck now is on
  // the wire in full, or nullopt when the queue is full.
  std::optional<time_point> enter_bottleneck(int from, size_t bytes) {
    auto& in_router = departures_[from];
    while (!in_router.empty() && in_router.front() <= now_) in_router.pop_front();
    if (in_router.size() >= bottleneck_[from]->limit) return std::nullopt;
    const auto serialized =
        std::chrono::nanoseconds(std::llround(double(bytes) * 8 * 1e9 / bottleneck_[from]->rate));
    const auto leaves = (in_router.empty() ? now_ : in_router.back()) + serialized;
    in_router.push_back(leaves);
    return leaves;
  }
  time_point released(time_point at, Clock::duration every) const {
    const auto late = (at - epoch_) % every;
    return late == Clock::duration{} ? at : at + (every - late);
  }
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < p; }

  TcpParams cp_;
  TcpParams sp_;
  LinkConfig link_;
  std::mt19937 rng_;
  uint32_t server_isn_;
  time_point now_;
  time_point epoch_;
  std::unique_ptr<TcpConnection> conn_[2];
  std::optional<Bottleneck> bottleneck_[2];
  std::deque<time_point> departures_[2];  // of the packets in each router, in order
  std::optional<Clock::duration> release_[2];
  // A heap, the earliest arrival on top; of those due at one instant, the
  // first sent.
  static bool later(const Pkt& a, const Pkt& b) {
    return a.at != b.at ? a.at > b.at : a.order > b.order;
  }
  std::vector<Pkt> queue_;
  uint64_t seq_ = 0;
  bool started_ = false;
};

}  // namespace netstack::testing
