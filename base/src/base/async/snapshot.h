#pragma once
// An immutable value published for lock-free-style reading: writers replace
// the whole value, readers take a shared_ptr to the current one and keep using
// it for as long as they hold it.
//
//   base::async::Snapshot<Routes> routes;          // starts with Routes{}
//   routes.store(std::make_shared<const Routes>(r));
//   std::shared_ptr<const Routes> now = routes.load();
//
// Use this instead of std::atomic<std::shared_ptr<const T>>: libstdc++ 12's
// atomic<shared_ptr>::load releases its internal lock with a relaxed store,
// so a load and a following store race on the stored pointer (ThreadSanitizer
// reports it). Here the pointer copy sits under a tiny spin lock with proper
// acquire/release ordering; the critical section is one pointer copy and one
// reference-count increment, and the old value is released outside it.

#include <atomic>
#include <memory>
#include <utility>

namespace base::async {

template <class T>
class Snapshot {
 public:
  Snapshot() : value_(std::make_shared<const T>()) {}
  explicit Snapshot(std::shared_ptr<const T> v) : value_(std::move(v)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> load() const {
    lock();
    std::shared_ptr<const T> v = value_;
    unlock();
    return v;
  }

  void store(std::shared_ptr<const T> v) {
    lock();
    value_.swap(v);
    unlock();
    // `v` now holds the previous value; it is released here, outside the lock.
  }

 private:
  void lock() const {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
  }
  void unlock() const { locked_.store(false, std::memory_order_release); }

  mutable std::atomic<bool> locked_{false};
  std::shared_ptr<const T> value_;
};

}  // namespace base::async
