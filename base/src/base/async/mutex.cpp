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
  if (st_) {
    Mutex::release(*st_);
    st_.reset();
  }
}

Mutex::Mutex() : st_(std::make_shared<State>()) {}

void Mutex::release(State& st) {
  std::lock_guard g(st.mu);
  bool v = true;
  // Ownership passes straight to the oldest waiter; the lock stays taken.
  if (!st.waiters.wake_one(v)) st.locked = false;
}

boost::asio::awaitable<Mutex::Guard> Mutex::lock() {
  auto st = st_;
  auto out = co_await detail::try_or_park<bool>(
      st, st->mu, st->waiters,
      [s = st.get()]() -> std::optional<bool> {
        if (s->locked) return std::nullopt;
        s->locked = true;
        return true;
      },
      [](auto&) {});
  if (out.status != WaitStatus::Ready) throw_cancelled();
  co_return Guard(st);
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
