#include "base/async/mutex.h"

namespace base::async {

Mutex::Guard& Mutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    st_ = std::move(o.st_);
  }
  return *this;
}

void Mutex::Guard::unlock() {
  if (st_) Mutex::release(std::move(st_));
}

Mutex::Mutex() : st_(std::make_shared<State>()) {}

void Mutex::release(std::shared_ptr<State> st) {
  State& s = *st;
  auto keep = st;  // the state outlives the lock below, whoever ends up with `st`
  std::lock_guard g(s.mu);
  // Ownership passes straight to the oldest waiter, inside the guard it is
  // handed; the lock stays taken. Were it passed as a bare flag, a waiter
  // whose resumption is destroyed unrun would take the lock with it.
  Guard next(std::move(st));
  if (!s.waiters.wake_one(next)) {
    next.st_.reset();  // nobody to hand it to: not a release of its own
    s.locked = false;
  }
}

boost::asio::awaitable<Mutex::Guard> Mutex::lock() {
  auto st = st_;
  // Built outside the co_await expression: g++ 12 may destroy the
  // temporaries of one twice.
  auto op = detail::try_or_park<Guard>(
      st, st->mu, st->waiters,
      [&st]() -> std::optional<Guard> {
        if (st->locked) return std::nullopt;
        st->locked = true;
        return Guard(st);
      },
      [](auto&) {});
  auto out = co_await std::move(op);
  if (out.status != WaitStatus::Ready) throw_cancelled();
  co_return std::move(*out.result);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard g(st_->mu);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return Guard(st_);
}

bool Mutex::is_locked() const {
  std::lock_guard g(st_->mu);
  return st_->locked;
}

}  // namespace base::async
