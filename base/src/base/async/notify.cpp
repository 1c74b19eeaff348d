/*
 * Waiters park in a WaitList and receive `true` when notified. notify_one hands that value to the
 * oldest parked waiter or else stores the single permit. notify_all increments the epoch and wakes
 * everyone. Every wait runs through wait_on, which completes when it can take the permit or when
 * the epoch differs from the ticket's.
 */
#include "base/async/notify.h"

namespace base::async {

Notify::Notify() : st_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::lock_guard g(st_->mu);
  bool v = true;
  // With no waiter parked only the flag is set, so several calls with nobody waiting still leave a
  // single permit.
  if (!st_->waiters.wake_one(v)) st_->permit = true;
}

void Notify::notify_all() {
  std::lock_guard g(st_->mu);
  // The bump also reaches waiters that took a ticket but have not parked yet: a ticket at epoch 3
  // sees 4 and completes.
  ++st_->epoch;
  st_->waiters.wake_all([] { return true; });
}

Notify::Ticket Notify::ticket() const {
  std::lock_guard g(st_->mu);
  return Ticket{st_->epoch};
}

namespace {

boost::asio::awaitable<WaitStatus> wait_on(std::shared_ptr<Notify::State> st, uint64_t epoch,
                                           std::chrono::steady_clock::time_point deadline) {
  auto out = co_await detail::try_or_park<bool>(
      st, st->mu, st->waiters,
      [s = st.get(), epoch]() -> std::optional<bool> {
        // The permit is consumed here, so exactly one later wait benefits from a notify_one that
        // found nobody parked.
        if (s->permit) {
          s->permit = false;
          return true;
        }
        if (s->epoch != epoch) return true;
        return std::nullopt;
      },
      [](auto&) {}, deadline);
  co_return out.status;
}

}  // namespace

boost::asio::awaitable<void> Notify::wait() {
  // A fresh ticket means only a stored permit or a later notify_all completes this wait.
  const uint64_t epoch = ticket().epoch;
  auto status = co_await wait_on(st_, epoch, std::chrono::steady_clock::time_point::max());
  if (status != WaitStatus::Ready) throw_cancelled();
}

boost::asio::awaitable<void> Notify::wait(Ticket t) {
  auto status = co_await wait_on(st_, t.epoch, std::chrono::steady_clock::time_point::max());
  if (status != WaitStatus::Ready) throw_cancelled();
}

boost::asio::awaitable<bool> Notify::wait_until(Ticket t,
                                                std::chrono::steady_clock::time_point deadline) {
  auto status = co_await wait_on(st_, t.epoch, deadline);
  // A timeout yields false rather than an exception; only cancellation throws.
  if (status == WaitStatus::Cancelled) throw_cancelled();
  co_return status == WaitStatus::Ready;
}

}  // namespace base::async
