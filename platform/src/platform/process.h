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

#include <sys/types.h>

#include <string>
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

base::Result<ChildProcess> spawn_process(const std::string& program,
                                         const std::vector<std::string>& args);

}  // namespace platform
