#pragma once
// Starting programs without a shell and reaping them.
//
// spawn_process runs `program` with the given arguments as separate argv
// entries (no shell, no quoting: every argument reaches the program exactly
// as given), stdin/stdout/stderr on /dev/null, in a session of its own, with
// no descriptor of ours beyond the three standard ones and default signal
// dispositions. It returns once the process has been created or has failed to
// start (missing file, no permission, not executable: the exec error).
//
// Every child is reaped: ChildProcess::wait waits for the end without
// blocking a runtime thread, and a ChildProcess destroyed before its child
// was reaped hands the child to a background reaper, so no zombie is left.
// The child's environment is ours unless the caller gives one.

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace platform {

class ChildProcess {
 public:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Never waits and never kills: an unreaped child goes to the background reaper.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Waits for the process to end and reaps it; returns its wait status (as
  // waitpid reports it). Cancellation ends the wait; the child is then reaped
  // in the background.
  boost::asio::awaitable<base::Result<int>> wait();

 private:
  void release();
  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 when the kernel offers no pidfd
  bool reaped_ = false;
};

// `env`: the child's whole environment as "NAME=value" entries; without it
// the child gets this process's environment.
base::Result<ChildProcess> spawn_process(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& env = std::nullopt);

// This process's environment as "NAME=value" entries, without the variables
// named in `drop` (for children that must not learn them).
std::vector<std::string> environment_without(std::span<const std::string_view> drop);

// Reaps children whose owner is gone. Each child is waited for on a thread of
// its own (it may run for a long time; no runtime thread may block on it).
// When no thread can be created the child is kept and reaped, without
// waiting, by a later sweep: every spawn and every hand-over sweeps first.
class Reaper {
 public:
  // Starts `body` on a detached thread; throws std::system_error when no
  // thread can be created (as the std::thread constructor does).
  using StartThread = std::function<void(std::function<void()> body)>;

  explicit Reaper(StartThread start_thread);

  // The reaper of every ChildProcess, on std::thread.
  static Reaper& instance();

  void reap(pid_t pid);
  // Reaps the kept children that have ended; returns how many are still kept.
  std::size_t sweep();

 private:
  StartThread start_thread_;
  std::mutex mu_;
  std::vector<pid_t> kept_;  // could not get a thread; reaped by sweep
};

}  // namespace platform
