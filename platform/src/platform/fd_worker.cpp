/*
 * Runs a poll loop on a thread of its own over one watched descriptor and a private eventfd. start
 * creates the eventfd, builds the worker and launches run, which calls the handler whenever the
 * watched descriptor is ready. The loop ends on a wake-up, a false return from the handler, or a
 * failed wait. stop sets stop_requested_, writes the eventfd and joins under join_mu_.
 */
#include "platform/fd_worker.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/log.h"

namespace platform {

namespace {

const base::log::Logger& log() {
  static const auto l = base::log::get("platform::fd_worker");
  return l;
}

}  // namespace

base::Result<std::unique_ptr<FdWorker>> FdWorker::start(std::string name, int fd,
                                                        Handler on_readable) {
  // Non-blocking, so stop's write returns at once even when the counter is full.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::fail(base::Error::os(errno).context("worker wake-up descriptor"));
  std::unique_ptr<FdWorker> w(new FdWorker(fd, wake, std::move(on_readable)));
  // The thread keeps a raw pointer, which stays valid because the destructor calls stop, and stop
  // joins before members are destroyed.
  w->thread_ = std::thread([raw = w.get(), name = std::move(name)]() mutable { raw->run(name); });
  return w;
}

FdWorker::FdWorker(int fd, int wake_fd, Handler on_readable)
    : fd_(fd), wake_fd_(wake_fd), on_readable_(std::move(on_readable)) {}

FdWorker::~FdWorker() {
  stop();
  ::close(wake_fd_);
}

void FdWorker::stop() {
  stop_requested_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  // A full counter still leaves the descriptor readable: nothing to retry.
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  std::lock_guard lock(join_mu_);
  // Joining from the worker thread itself would throw; the loop instead sees the flag once the
  // handler returns.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  running_.store(false, std::memory_order_release);
}

void FdWorker::run(std::string name) {
  if (name.size() > 15) name.resize(15);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stop_requested_.load(std::memory_order_acquire)) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      SPDLOG_LOGGER_ERROR(log(), "{}: wait failed: {}", name, base::Error::os(errno));
      break;
    }
    // The wake descriptor is checked before the watched one, so pending data cannot delay a stop.
    if (fds[1].revents != 0 || stop_requested_.load(std::memory_order_acquire)) break;
    if (fds[0].revents == 0) continue;
    if (fds[0].revents & POLLNVAL) {
      SPDLOG_LOGGER_ERROR(log(), "{}: descriptor closed under the worker", name);
      break;
    }
    if (!on_readable_()) break;
  }
  running_.store(false, std::memory_order_release);
}

}  // namespace platform
