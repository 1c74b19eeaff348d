#include "qel_core/core/task_group.h"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/sleep.h"
#include "base/log.h"

namespace qel_core::core {

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::core::task_group");
  return log;
}

uint64_t next_task_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// One spawned task: its strand, its cancellation signal and its end. Every
// member except `done_` is touched only on the strand.
class TaskHandle : public std::enable_shared_from_this<TaskHandle> {
 public:
  TaskHandle(uint64_t id, const boost::asio::any_io_executor& ex)
      : id_(id), strand_(boost::asio::make_strand(ex)) {}

  uint64_t id() const { return id_; }
  boost::asio::strand<boost::asio::any_io_executor>& strand() { return strand_; }
  boost::asio::cancellation_signal& signal() { return signal_; }

  // Requests the task's end; the cancellation is emitted on the task's strand.
  void abort() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->abort_requested_ = true;
      if (self->started_ && !self->done_.load()) {
        self->signal_.emit(boost::asio::cancellation_type::terminal);
      }
    });
  }

  // On the strand: whether the task was aborted through its group.
  bool abort_requested() const { return abort_requested_; }

  // On the strand, when the task body is about to run: false if it was
  // aborted before that.
  bool start() {
    started_ = true;
    return !abort_requested_;
  }

  // On the strand, after the task's coroutine (and its guard) are gone.
  void finish() {
    done_.store(true);
    ended_.notify_all();
  }

  boost::asio::awaitable<void> join() {
    for (;;) {
      auto t = ended_.ticket();
      if (done_.load()) co_return;
      co_await ended_.wait(t);
    }
  }

 private:
  const uint64_t id_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::cancellation_signal signal_;
  bool started_ = false;
  bool abort_requested_ = false;
  std::atomic<bool> done_{false};
  base::async::Notify ended_;
};

// Lives in the task's coroutine frame from its first step until the frame is
// destroyed (end, abort, or runtime shutdown).
class TaskGroup::Guard {
 public:
  Guard(std::weak_ptr<TaskGroup> group, uint64_t id, bool keep_open)
      : group_(std::move(group)), id_(id), keep_open_(keep_open) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() {
    if (auto g = group_.lock()) g->task_ended(id_, keep_open_);
  }

 private:
  std::weak_ptr<TaskGroup> group_;
  uint64_t id_;
  bool keep_open_;
};

TaskGroup::TaskGroup(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

std::shared_ptr<TaskGroup> TaskGroup::create(boost::asio::any_io_executor ex) {
  return std::shared_ptr<TaskGroup>(new TaskGroup(std::move(ex)));
}

TaskGroup::~TaskGroup() { shutdown(); }

TaskRef TaskGroup::spawn(boost::asio::awaitable<void> task, bool keep_open) {
  std::shared_ptr<TaskHandle> handle;
  {
    std::lock_guard g(mu_);
    if (!closed_) {
      handle = std::make_shared<TaskHandle>(next_task_id(), ex_);
      tasks_[handle->id()] = handle;
    }
  }
  if (!handle) {
    // Destroyed unpolled, outside the lock: its destructors may call back
    // into this group (a child-group sentinel shuts its child down).
    auto drop = std::move(task);
    return TaskRef{weak_from_this(), std::nullopt};
  }
  // The entry exists before the task can run, so a task that ends at once
  // finds it. The start is posted, never run inline in the caller.
  boost::asio::post(handle->strand(), [handle, weak = weak_from_this(), task = std::move(task),
                                       keep_open]() mutable {
    auto& strand = handle->strand();
    auto slot = handle->signal().slot();
    boost::asio::co_spawn(
        strand, run_tracked(std::move(weak), handle, std::move(task), keep_open),
        boost::asio::bind_cancellation_slot(
            slot, boost::asio::bind_executor(strand,
                                             [handle](std::exception_ptr) { handle->finish(); })));
  });
  return TaskRef{weak_from_this(), handle->id()};
}

boost::asio::awaitable<void> TaskGroup::run_tracked(std::weak_ptr<TaskGroup> group,
                                                    std::shared_ptr<TaskHandle> handle,
                                                    boost::asio::awaitable<void> task,
                                                    bool keep_open) {
  if (!handle->start()) co_return;  // aborted before its first step
  Guard guard(std::move(group), handle->id(), keep_open);
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    // The catch runs on the task's strand, where the abort flag is set, so an
    // abort of ours is always seen here. "Operation aborted" without one means
    // something else cancelled an operation the task was waiting on.
    if (e.code() != boost::asio::error::operation_aborted) {
      SPDLOG_LOGGER_WARN(logger(), "task {} ended with an error: {}", handle->id(), e.what());
    } else if (!handle->abort_requested()) {
      SPDLOG_LOGGER_WARN(logger(), "task {} ended with an unrequested abort: {}", handle->id(),
                         e.what());
    }
  } catch (const std::exception& e) {
    SPDLOG_LOGGER_WARN(logger(), "task {} ended with an error: {}", handle->id(), e.what());
  } catch (...) {
    SPDLOG_LOGGER_WARN(logger(), "task {} ended with an unknown error", handle->id());
  }
}

void TaskGroup::task_ended(uint64_t id, bool keep_open) {
  std::shared_ptr<TaskHandle> drop;
  bool stopped = false;
  {
    std::lock_guard g(mu_);
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      drop = std::move(it->second);
      tasks_.erase(it);
    }
    if (tasks_.empty() && !keep_open) closed_ = true;
    stopped = closed_ && tasks_.empty();
  }
  if (stopped) stopped_.notify_all();
}

void TaskGroup::shutdown() {
  std::unordered_map<uint64_t, std::shared_ptr<TaskHandle>> taken;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    taken.swap(tasks_);
  }
  for (auto& [id, handle] : taken) handle->abort();
  taken.clear();
  stopped_.notify_all();
}

boost::asio::awaitable<void> TaskGroup::wait_stopped() {
  auto self = shared_from_this();
  for (;;) {
    auto t = stopped_.ticket();
    if (is_stopped()) co_return;
    co_await stopped_.wait(t);
  }
}

boost::asio::awaitable<void> TaskGroup::abort_and_wait(TaskRef ref) {
  if (!ref.id) co_return;
  std::shared_ptr<TaskHandle> handle;
  if (auto group = ref.group.lock()) {
    std::lock_guard g(group->mu_);
    if (auto it = group->tasks_.find(*ref.id); it != group->tasks_.end()) {
      handle = std::move(it->second);
      group->tasks_.erase(it);
    }
  }
  if (!handle) co_return;
  handle->abort();
  co_await handle->join();
}

std::shared_ptr<TaskGroup> TaskGroup::new_child() {
  auto child = create(ex_);
  // Shuts the child down when the sentinel's frame goes: unpolled (this group
  // was closed) or aborted with this group.
  struct ShutdownOnDestroy {
    std::shared_ptr<TaskGroup> child;
    explicit ShutdownOnDestroy(std::shared_ptr<TaskGroup> c) : child(std::move(c)) {}
    ShutdownOnDestroy(ShutdownOnDestroy&&) noexcept = default;
    ~ShutdownOnDestroy() {
      if (child) child->shutdown();
    }
  };
  auto sentinel = [](ShutdownOnDestroy) -> boost::asio::awaitable<void> {
    co_await base::async::sleep_until(std::chrono::steady_clock::time_point::max());
  };
  spawn(sentinel(ShutdownOnDestroy(child)), false);
  return child;
}

bool TaskGroup::is_closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

bool TaskGroup::is_stopped() const {
  std::lock_guard g(mu_);
  return closed_ && tasks_.empty();
}

std::size_t TaskGroup::task_count() const {
  std::lock_guard g(mu_);
  return tasks_.size();
}

}  // namespace qel_core::core
