#pragma once
// Two QUIC endpoints joined by in-memory links that lose datagrams with a
// seeded random choice, under a manual clock: the clock jumps to the next
// arrival or deadline only when neither side has anything to do, so a run is
// the same every time and takes no real time.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "quic/endpoint.h"

namespace quic_test {

using namespace std::chrono_literals;

struct InFlight {
  quic::Instant at;
  base::SocketAddr from;
  std::vector<uint8_t> bytes;
};

class LossyLink {
 public:
  LossyLink(double loss, uint64_t seed, quic::Instant delay)
      : loss_(loss), rng_(seed), delay_(delay) {}
  void send(quic::Instant now, const base::SocketAddr& from, std::span<const uint8_t> bytes) {
    if (loss_ > 0 && std::bernoulli_distribution(loss_)(rng_)) {
      ++lost;
      return;
    }
    queue_.push_back({now + delay_, from, {bytes.begin(), bytes.end()}});
  }
  bool due(quic::Instant now) const { return !queue_.empty() && queue_.front().at <= now; }
  InFlight pop() {
    auto p = std::move(queue_.front());
    queue_.pop_front();
    return p;
  }
  quic::Instant next() const { return queue_.empty() ? quic::kNever : queue_.front().at; }
  uint64_t lost = 0;

 private:
  double loss_;
  std::mt19937_64 rng_;
  quic::Instant delay_;
  std::deque<InFlight> queue_;
};

class LossyNet {
 public:
  LossyNet(quic::Endpoint& a, quic::Endpoint& b, double loss = 0, uint64_t seed = 1,
           quic::Instant delay = 5ms)
      : a_(a), b_(b), ab_(loss, seed, delay), ba_(loss, seed * 7919 + 1, delay) {}

  quic::Instant now() const { return now_; }
  LossyLink& a_to_b() { return ab_; }
  LossyLink& b_to_a() { return ba_; }

  // One round: both sides send what they have, due datagrams arrive, due
  // timers run. Returns whether anything happened.
  bool step() {
    bool busy = flush(a_, ab_) | flush(b_, ba_);
    busy |= deliver(ab_, b_) | deliver(ba_, a_);
    for (auto* ep : {&a_, &b_}) {
      if (ep->next_deadline() <= now_) {
        ep->handle_timeout(now_);
        busy = true;
      }
    }
    return busy;
  }

  // Runs until `done` holds or the clock passes `limit` (simulated time).
  bool run_until(const std::function<bool()>& done,
                 quic::Instant limit = std::chrono::seconds(600)) {
    const auto end = now_ + limit;
    while (!done()) {
      if (step()) continue;
      const auto next = std::min({ab_.next(), ba_.next(), a_.next_deadline(), b_.next_deadline()});
      if (next == quic::kNever || next > end) return done();
      now_ = std::max(now_ + std::chrono::nanoseconds(1), next);
    }
    return true;
  }
  // Lets simulated time pass while both sides do what they must.
  void run_for(quic::Instant span) {
    const auto end = now_ + span;
    run_until([&] { return now_ >= end; }, span + 1ms);
  }

 private:
  bool flush(quic::Endpoint& ep, LossyLink& link) {
    bool any = false;
    while (auto t = ep.poll_transmit(buf_, now_)) {
      link.send(now_, ep.local(), std::span(buf_).first(t->len));
      any = true;
    }
    return any;
  }
  bool deliver(LossyLink& link, quic::Endpoint& to) {
    bool any = false;
    while (link.due(now_)) {
      auto p = link.pop();
      to.receive(p.from, p.bytes, now_);
      any = true;
    }
    return any;
  }

  quic::Endpoint& a_;
  quic::Endpoint& b_;
  LossyLink ab_;
  LossyLink ba_;
  quic::Instant now_{std::chrono::seconds(1000)};
  std::array<uint8_t, 2048> buf_{};
};

}  // namespace quic_test
