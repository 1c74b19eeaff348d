#pragma once
// A thread of its own that waits on one descriptor and runs a handler each
// time the descriptor is readable: the loop of one packet-path worker (a TUN
// queue, a UDP socket). The handler runs to completion on this thread, so a
// batch read there is handled and written there without a hand-off to an
// executor; an executor thread never blocks on the descriptor.
//
// The wait is level-triggered (poll): a handler that leaves data unread is
// called again at once. `stop` wakes the thread through an event descriptor
// of its own and joins it; the handler is never running once `stop` returns.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace platform {

class FdWorker {
 public:
  // Called on the worker thread when `fd` is readable (or has an error or
  // hang-up pending: the handler's own read reports it). Returning false
  // ends the worker.
  using Handler = std::function<bool()>;

  // Starts the thread, named `name` (at most 15 bytes are kept). The worker
  // does not own `fd`: close it only after `stop`.
  static base::Result<std::unique_ptr<FdWorker>> start(std::string name, int fd,
                                                       Handler on_readable);
  ~FdWorker();
  FdWorker(const FdWorker&) = delete;
  FdWorker& operator=(const FdWorker&) = delete;

  // Ends the worker and joins its thread. Called from the worker's own
  // handler it only asks the loop to end after the handler returns.
  void stop();
  // False once the handler ended the loop, the wait failed, or stop ran.
  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  FdWorker(int fd, int wake_fd, Handler on_readable);
  void run(std::string name);

  int fd_;
  int wake_fd_;
  Handler on_readable_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> running_{true};
  std::mutex join_mu_;  // two owners stopping at once join once
  std::thread thread_;
};

}  // namespace platform
