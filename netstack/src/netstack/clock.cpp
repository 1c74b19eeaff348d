/*
 * A shared steady clock for real time, and a manual clock whose time and subscriber list sit under
 * one mutex.
 */
#include "netstack/clock.h"

namespace netstack {

std::shared_ptr<Clock> steady_clock() { return std::make_shared<SteadyClock>(); }

ManualClock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::on_advance(std::weak_ptr<void> owner, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  subscribers_.push_back({std::move(owner), std::move(fn)});
}

void ManualClock::advance(duration d) {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    std::erase_if(subscribers_, [](const Subscriber& s) { return s.owner.expired(); });
    for (auto& s : subscribers_) calls.push_back(s.fn);
  }
  // The callbacks run after the lock is released, so a callback can call now() or on_advance
  // without deadlocking on mu_.
  for (auto& fn : calls) fn();
}

}  // namespace netstack
