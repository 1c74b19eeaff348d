#pragma once
// A mutex for coroutines that may be held across co_await (unlike std::mutex,
// which must never be). Waiters get the lock in arrival order.
//
//   base::async::Mutex m;
//   {
//     auto guard = co_await m.lock();   // Mutex::Guard, unlocks when destroyed
//     co_await something();
//   }
//
// lock() honours Asio cancellation (throws
// boost::system::system_error(operation_aborted)) and a cancelled lock() never
// holds the mutex afterwards. try_lock() never waits. The Mutex must outlive
// its guards and pending locks. Thread-safe; not copyable.

#include <memory>
#include <mutex>
#include <optional>

#include "base/async/wait_list.h"

namespace base::async {

class Mutex {
  struct State;

 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    // Releases early; the guard then holds nothing.
    void unlock();

   private:
    friend class Mutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  // True while someone holds the lock (a snapshot, for diagnostics and tests).
  bool is_locked() const;

 private:
  struct State {
    std::mutex mu;
    bool locked = false;
    // A woken waiter receives the guard itself: a waiter destroyed before it
    // resumes (its context stopped) hands the lock on in turn.
    detail::WaitList<Guard> waiters;
  };
  static void release(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

}  // namespace base::async
