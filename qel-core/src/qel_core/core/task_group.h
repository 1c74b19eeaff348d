#pragma once
// The tasks of one running instance, stopped together.
//
// Every long-lived task of an instance is spawned into its TaskGroup. Closing
// the group (shutdown, or the end of its last ordinary task) aborts every task
// in it and refuses new ones; waiters learn when the group has stopped (closed
// and no task left). The group never restarts anything.
//
//   auto group = TaskGroup::create(io.get_executor());
//   TaskRef r = group->spawn(run_something(ctx), /*keep_open=*/false);
//   co_await TaskGroup::abort_and_wait(r);     // stop one task and wait for its end
//   group->shutdown();                          // abort all, close
//   co_await group->wait_stopped();
//
// Ownership: the instance and its handles hold the group by shared_ptr; tasks
// hold only weak references. Destroying the last shared_ptr shuts the group
// down.
//
// Tasks: each task runs on a strand of its own over the group's executor.
// Aborting a task emits terminal cancellation on that strand, never while the
// group lock is held; the task ends at its next suspension point (Asio
// operations then throw operation_aborted), or does not start at all when the
// abort came first. An exception that leaves a task ends that task only; it is
// logged, never rethrown.
//
// keep_open: the end of such a task never closes the group, even when it was
// the last one (device loops and server connections, which the network
// manager replaces while the instance runs).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/notify.h"

namespace qel_core::core {

class TaskGroup;
class TaskHandle;

// What spawn returns: the group (weakly) and the task's id; no id when the
// group was closed and nothing was spawned.
struct TaskRef {
  std::weak_ptr<TaskGroup> group;
  std::optional<uint64_t> id;
};

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  // A new open group with no task; its tasks run on `ex`.
  static std::shared_ptr<TaskGroup> create(boost::asio::any_io_executor ex);

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `task` in the group. A closed group destroys `task` without
  // running it and returns a TaskRef without id.
  TaskRef spawn(boost::asio::awaitable<void> task, bool keep_open = false);

  // Closes the group and aborts every task in it. Does not wait; calling it
  // again is harmless.
  void shutdown();

  // Completes when the group is closed and holds no task.
  boost::asio::awaitable<void> wait_stopped();

  // Aborts the one task of `ref` and waits for its end (at once when it has
  // no id, its group is gone, or the task already ended).
  static boost::asio::awaitable<void> abort_and_wait(TaskRef ref);

  // A group that is shut down whenever this one is (through a sentinel task
  // in this group). A child of a closed group is returned closed.
  std::shared_ptr<TaskGroup> new_child();

  bool is_closed() const;
  // Closed and no task left.
  bool is_stopped() const;
  std::size_t task_count() const;

  const boost::asio::any_io_executor& executor() const { return ex_; }

 private:
  class Guard;
  explicit TaskGroup(boost::asio::any_io_executor ex);
  static boost::asio::awaitable<void> run_tracked(std::weak_ptr<TaskGroup> group,
                                                  std::shared_ptr<TaskHandle> handle,
                                                  boost::asio::awaitable<void> task,
                                                  bool keep_open);
  void task_ended(uint64_t id, bool keep_open);

  boost::asio::any_io_executor ex_;
  mutable std::mutex mu_;  // over tasks_ and closed_; never held across a wait
  std::unordered_map<uint64_t, std::shared_ptr<TaskHandle>> tasks_;
  bool closed_ = false;
  base::async::Notify stopped_;  // fired with notify_all: wakes current waiters only
};

}  // namespace qel_core::core
