#pragma once
// The stack's clock. Time-outs (fragment reassembly, TCP timers) are
// measured on it, so tests can run them in virtual time.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/timings.h"

namespace netstack {

class Clock {
 public:
  using time_point = base::SteadyClock::time_point;
  using duration = base::SteadyClock::duration;
  virtual ~Clock() = default;

  virtual time_point now() const = 0;
  // A virtual clock moves only when told to; stacks then run their timers on
  // each advance instead of arming real timers.
  virtual bool is_virtual() const { return false; }
  // Registers a callback run after each advance of a virtual clock. The
  // callback is kept while `owner` lives.
  virtual void on_advance(std::weak_ptr<void> /*owner*/, std::function<void()> /*fn*/) {}
};

// The steady clock of the process.
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return base::SteadyClock::now(); }
};

std::shared_ptr<Clock> steady_clock();

// A clock that moves only through `advance`.
class ManualClock final : public Clock {
 public:
  time_point now() const override;
  bool is_virtual() const override { return true; }
  void on_advance(std::weak_ptr<void> owner, std::function<void()> fn) override;
  // Moves time forward and notifies the live subscribers.
  void advance(duration d);

 private:
  struct Subscriber {
    std::weak_ptr<void> owner;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  time_point now_{};
  std::vector<Subscriber> subscribers_;
};

}  // namespace netstack
