#pragma once
// The handle of a detached task that can be aborted: abort() ends the task at
// its current wait (its frame unwinds, so its guards run) and is_finished()
// tells whether it has ended. Copies share one task.

#include <atomic>
#include <memory>

#include "base/async/stop.h"

namespace qel_web {

class TaskHandle {
 public:
  TaskHandle() : st_(std::make_shared<State>()) {}

  void abort() const { st_->abort.request_stop(); }
  bool is_finished() const { return st_->finished.load(std::memory_order_acquire); }

  // For the task itself: what it races against, and its end.
  base::async::StopToken abort_token() const { return st_->abort.token(); }
  void mark_finished() const { st_->finished.store(true, std::memory_order_release); }

 private:
  struct State {
    base::async::StopSource abort;
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<State> st_;
};

}  // namespace qel_web
