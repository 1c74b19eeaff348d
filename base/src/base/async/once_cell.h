#pragma once
// A value set at most once, awaited by any number of tasks.
//
//   base::async::OnceCell<Info> cell;
//   cell.set(info);                              // false if already set
//   const Info* p = cell.get();                  // null until set; never changes after
//   Info v = co_await cell.wait();               // a copy, once set
//   Info v = co_await cell.get_or_init([&]() -> awaitable<Info> { ... });
//   Result<Info> r = co_await cell.get_or_try_init([&]() -> awaitable<Result<Info>> { ... });
//
// get_or_init runs the initialiser in the first caller only; the others wait
// for its result. If the initialiser throws or is cancelled, nothing is set,
// the exception goes to that caller and one waiting get_or_init caller runs
// its own initialiser. Waits honour Asio cancellation (throw
// boost::system::system_error(operation_aborted)). Thread-safe; the cell must
// outlive its pending waits; not copyable.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/wait_list.h"

namespace base::async {

template <class T>
class OnceCell {
 public:
  OnceCell() : st_(std::make_shared<State>()) {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value once set, else null. The pointer stays valid as long as the cell.
  const T* get() const {
    if (!st_->ready.load(std::memory_order_acquire)) return nullptr;
    return &*st_->value;
  }

  // Sets the value if none is set (or being initialised); false otherwise.
  bool set(T v) {
    std::lock_guard g(st_->mu);
    if (st_->value || st_->initializing) return false;
    st_->publish(std::move(v));
    return true;
  }

  // A copy of the value, waiting until it is set.
  boost::asio::awaitable<T> wait() {
    for (;;) {
      if (const T* p = get()) co_return *p;
      co_await park_until_changed(false);
    }
  }

  // The value; runs `init` (a callable returning awaitable<T>) when none is
  // set and no other caller is initialising.
  template <class F>
  boost::asio::awaitable<T> get_or_init(F init) {
    for (;;) {
      if (const T* p = get()) co_return *p;
      if (co_await park_until_changed(true)) break;  // we are the initialiser
    }
    std::optional<T> made;
    std::exception_ptr failure;
    try {
      made.emplace(co_await init());
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard g(st_->mu);
      st_->initializing = false;
      if (made) {
        if (!st_->value) st_->publish(std::move(*made));
      } else {
        // Every waiter looks again; one of the get_or_init callers takes over.
        st_->waiters.wake_all([] { return false; });
      }
    }
    if (failure) std::rethrow_exception(failure);
    co_return *get();
  }

  // get_or_init for an initialiser that can fail: `init` returns
  // awaitable<std::expected<T, E>>. A failure sets nothing and goes to this
  // caller only; one waiting caller then runs its own initialiser.
  template <class F>
  auto get_or_try_init(F init)
      -> boost::asio::awaitable<typename std::invoke_result_t<F>::value_type> {
    using R = typename std::invoke_result_t<F>::value_type;
    for (;;) {
      if (const T* p = get()) co_return R(*p);
      if (co_await park_until_changed(true)) break;  // we are the initialiser
    }
    std::optional<R> made;
    std::exception_ptr failure;
    try {
      made.emplace(co_await init());
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard g(st_->mu);
      st_->initializing = false;
      if (made && made->has_value()) {
        if (!st_->value) st_->publish(std::move(**made));
      } else {
        st_->waiters.wake_all([] { return false; });
      }
    }
    if (failure) std::rethrow_exception(failure);
    if (!made->has_value()) co_return std::move(*made);
    co_return R(*get());
  }

 private:
  struct State {
    std::mutex mu;
    std::optional<T> value;
    std::atomic<bool> ready{false};
    bool initializing = false;
    detail::WaitList<bool> waiters;  // woken with true when set, false to retry

    void publish(T v) {
      value.emplace(std::move(v));
      ready.store(true, std::memory_order_release);
      waiters.wake_all([] { return true; });
    }
  };

  // Waits until the value is set or an initialiser gave up. With `claim`,
  // returns true at once (claiming the initialisation) when no value is set
  // and nobody is initialising.
  boost::asio::awaitable<bool> park_until_changed(bool claim) {
    auto st = st_;
    bool claimed = false;
    auto out = co_await detail::try_or_park<bool>(
        st, st->mu, st->waiters,
        [s = st.get(), claim, &claimed]() -> std::optional<bool> {
          if (s->value) return true;
          if (claim && !s->initializing) {
            s->initializing = true;
            claimed = true;
            return true;
          }
          return std::nullopt;
        },
        [](auto&) {});
    if (out.status != WaitStatus::Ready) throw_cancelled();
    co_return claimed;
  }

  std::shared_ptr<State> st_;
};

}  // namespace base::async
