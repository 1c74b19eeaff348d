/*
 * Exercises FdWorker, which calls a handler on its own thread when a descriptor becomes readable,
 * through nonblocking pipes: reading on each wake, and stopping from outside, by destruction, by
 * the handler returning false and by the handler calling stop itself.
 */
#include "platform/fd_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"

namespace {

// Nonblocking ends, so drain returns at an empty pipe instead of blocking; the destructor closes
// both ends.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
  void put(char c) const { ASSERT_EQ(::write(w, &c, 1), 1); }
};

// Reads everything there is; returns the bytes read.
std::string drain(int fd) {
  std::string out;
  char buf[64];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Counts bytes rather than calls, since the 100 one-byte writes may be taken in fewer wakes.
TEST(FdWorker, HandlerRunsOnItsOwnThreadForEveryReadableWake) {
  Pipe p;
  std::atomic<int> bytes{0};
  std::atomic<bool> other_thread{false};
  const auto caller = std::this_thread::get_id();
  auto w = platform::FdWorker::start("test-worker", p.r, [&] {
    other_thread = std::this_thread::get_id() != caller;
    bytes += static_cast<int>(drain(p.r).size());
    return true;
  });
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < 100; ++i) p.put('x');
  EXPECT_TRUE(support::eventually([&] { return bytes.load() == 100; }));
  EXPECT_TRUE(other_thread.load());
  EXPECT_TRUE((*w)->running());
  (*w)->stop();
  EXPECT_FALSE((*w)->running());
  // Stopped: nothing more is read.
  p.put('y');
  // The stopped worker left the byte in the pipe, so this thread still reads it.
  EXPECT_EQ(drain(p.r), "y");
}

TEST(FdWorker, StopsWhileIdleAndWhenTheHandlerEndsIt) {
  Pipe idle;
  auto w = platform::FdWorker::start("idle", idle.r, [] { return true; });
  ASSERT_TRUE(w.has_value());
  w->reset();  // destructor stops a worker that never woke

  Pipe once;
  std::atomic<int> calls{0};
  auto ending = platform::FdWorker::start("ending", once.r, [&] {
    ++calls;
    return false;  // left unread: a level-triggered wait would call again
  });
  ASSERT_TRUE(ending.has_value());
  once.put('x');
  // Returning false ends the worker after one call even though the byte is still readable.
  EXPECT_TRUE(support::eventually([&] { return !(*ending)->running(); }));
  EXPECT_EQ(calls.load(), 1);
}

TEST(FdWorker, StopFromTheHandlerEndsAfterItReturns) {
  Pipe p;
  std::unique_ptr<platform::FdWorker> self;
  std::atomic<bool> ready{false};
  std::atomic<int> calls{0};
  // The handler spins on ready so that self is assigned before it calls stop through it.
  auto w = platform::FdWorker::start("self-stop", p.r, [&] {
    while (!ready) std::this_thread::yield();
    ++calls;
    self->stop();
    return true;
  });
  ASSERT_TRUE(w.has_value());
  self = std::move(*w);
  ready = true;
  p.put('x');
  EXPECT_TRUE(support::eventually([&] { return !self->running(); }));
  EXPECT_EQ(calls.load(), 1);
  // The worker is destroyed only after it has stopped from within its own handler.
  self.reset();
}

}  // namespace
