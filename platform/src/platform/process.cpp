/*
 * Starts programs with posix_spawn and makes sure each child that spawn_process returns is
 * eventually waited for. SpawnAttrs sets up the child: stdio on /dev/null, no descriptor above 2,
 * a new session, and a default signal set. spawn_process returns a ChildProcess holding the pid
 * and, when the kernel grants one, a pidfd. ChildProcess::wait awaits the pidfd on the coroutine's
 * executor and then calls waitpid. A ChildProcess released unreaped hands its pid to the Reaper
 * singleton, which waits on a detached thread, or keeps the pid for a later WNOHANG sweep when no
 * thread can be started.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

extern char** environ;

namespace platform {

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("platform::process");
  return log;
}

// Owns the spawn file actions and attributes from construction to destruction; copying is deleted
// because two copies would destroy the same objects twice.
class SpawnAttrs {
 public:
  SpawnAttrs() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnAttrs() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;

  // Returns 0 or the first posix_spawn error code, an errno value that the caller passes to
  // strerror. The opens of 0, 1 and 2 are added before closefrom(3), so the three /dev/null
  // descriptors survive the close.
  int setup() {
    for (int fd : {0, 1, 2}) {
      int rc = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null",
                                                  fd == 0 ? O_RDONLY : O_WRONLY, 0);
      if (rc != 0) return rc;
    }
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) return rc;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
    // An empty mask unblocks in the child every signal the spawning thread blocks.
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults); rc != 0) return rc;
    // The mask and defaults above take effect only with these flags set; POSIX_SPAWN_SETSID puts
    // the child in a session of its own.
    return ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Reaper::Reaper(StartThread start_thread) : start_thread_(std::move(start_thread)) {}

Reaper& Reaper::instance() {
  // Never destroyed: children may still be handed over during static
  // destruction.
  static auto* reaper =
      new Reaper([](std::function<void()> body) { std::thread(std::move(body)).detach(); });
  return *reaper;
}

// Sweeps first, so children kept earlier get another try on every hand-over. The thread blocks in
// waitpid until the child ends, retrying on EINTR.
void Reaper::reap(pid_t pid) {
  sweep();
  try {
    start_thread_([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::exception& e) {
    // Out of threads (std::system_error) or memory for one: this runs in
    // destructors, so nothing may escape. The child stays a zombie only until
    // a later sweep finds it ended.
    SPDLOG_LOGGER_WARN(logger(), "no reaper thread for process {}: {}; reaped later", pid,
                       e.what());
    std::lock_guard g(mu_);
    kept_.push_back(pid);
  }
}

// Uses WNOHANG, so it never blocks. For example, with kept {100, 200}: if 100 has ended, waitpid
// returns 100 and it is erased; 200, still running, returns 0 and stays; the result is 1.
std::size_t Reaper::sweep() {
  std::lock_guard g(mu_);
  std::erase_if(kept_, [](pid_t pid) {
    pid_t r;
    while ((r = ::waitpid(pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {
    }
    // Ended and reaped now, or no longer our child to reap.
    return r == pid || (r < 0 && errno == ECHILD);
  });
  return kept_.size();
}

// The source is left with pid and pidfd at -1, so its destructor neither closes nor hands anything
// over.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)), reaped_(o.reaped_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // Disposes of the child this object held before taking over the other's.
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    reaped_ = o.reaped_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  if (pid_ > 0 && !reaped_) Reaper::instance().reap(pid_);
  pid_ = -1;
}

// The pidfd is moved out into a stream_descriptor that closes it when the wait ends, even on
// cancellation. A cancelled wait leaves reaped_ false, so release hands the pid to the Reaper.
boost::asio::awaitable<base::Result<int>> ChildProcess::wait() {
  if (pid_ <= 0 || reaped_)
    co_return base::fail(base::ErrorKind::InvalidInput, "no child to wait for");
  if (pidfd_ >= 0) {
    // A pidfd becomes readable when the process ends.
    boost::asio::posix::stream_descriptor fd(co_await boost::asio::this_coro::executor,
                                             std::exchange(pidfd_, -1));
    auto [ec] = co_await fd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec)
      co_return base::failf(base::ErrorKind::Other, "wait for process {}: {}", pid_, ec.message());
  } else {
    // No pidfd: let the background reaper have it; nothing to report.
    co_return base::fail(base::ErrorKind::Other, "process end cannot be awaited here");
  }
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Set even when waitpid fails, so release never hands the pid on a second time.
  reaped_ = true;
  if (r < 0)
    co_return base::failf(base::ErrorKind::Other, "waitpid {}: {}", pid_, std::strerror(errno));
  co_return status;
}

std::vector<std::string> environment_without(std::span<const std::string_view> drop) {
  std::vector<std::string> out;
  // An entry without '=' gives npos to substr, so the whole entry is taken as the name.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (std::find(drop.begin(), drop.end(), name) == drop.end()) out.emplace_back(entry);
  }
  return out;
}

base::Result<ChildProcess> spawn_process(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::optional<std::vector<std::string>>& env) {
  Reaper::instance().sweep();
  SpawnAttrs attrs;
  if (int rc = attrs.setup(); rc != 0) return base::fail(base::ErrorKind::Other, std::strerror(rc));
  // argv[0] is the program, then args, then the terminator, hence size + 2. The pointers stay
  // valid because program and args outlive posix_spawn.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    envp.reserve(env->size() + 1);
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  // glibc reports exec failures here and reaps the failed child itself.
  if (int rc = ::posix_spawn(&pid, program.c_str(), attrs.actions(), attrs.attr(), argv.data(),
                             env ? envp.data() : environ);
      rc != 0) {
    return base::fail(base::ErrorKind::Other, std::strerror(rc));
  }
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return ChildProcess(pid, pidfd);
}

}  // namespace platform
