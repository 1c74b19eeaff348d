/*
 * Manages one instance's core through start, stop and rebuild. start_in_slot puts a new TaskGroup
 * into the shared GroupSlot and starts a core in it. A SlotGuard empties the slot when the attempt
 * fails or the core is given up, and Running pairs that guard with the CoreHandle. stop and
 * stop_task_group set the slot's stopping flag; shut_down_core and empty_slot wait until the group
 * is down and the slot is empty. rebuild fetches the configuration, shuts the old core down, gives
 * up if a stop came meanwhile, then starts a core and its device.
 */
#include "qel_core/core/network_info.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>

#include "qel_core/core/core_handle.h"
#include "qel_core/core/core_start.h"
#include "qel_core/core/device_start.h"
#include "qel_core/core/task_group.h"
#include "qel_core/log_manager.h"

namespace qel_core::core {

namespace asio = boost::asio;

namespace {

base::Result<void> not_started() { return base::fail(base::ErrorKind::Other, "组网实例未启动"); }

base::Error stopped() {
  return base::Error(base::ErrorKind::Closed, "已停止").context("创建任务组失败");
}

void mark_stopping(GroupSlot& slot) {
  std::lock_guard lock(slot.mu);
  slot.stopping = true;
}

}  // namespace

// Empties the group slot when destroyed: the group leaves the slot, is shut
// down, and the waiters of `slot_cleared` wake.
class NetworkInfo::SlotGuard {
 public:
  explicit SlotGuard(std::shared_ptr<GroupSlot> slot) : slot_(std::move(slot)) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  // The group is taken out under the lock but shut down after the lock is released, because the
  // slot's mutex is never held across other work. Waiters are notified last, so empty_slot finds
  // the slot empty when it wakes.
  ~SlotGuard() {
    std::shared_ptr<TaskGroup> group;
    {
      std::lock_guard lock(slot_->mu);
      group = std::move(slot_->group);
      slot_->group.reset();
    }
    if (group) group->shutdown();
    slot_->slot_cleared.notify_all();
  }

 private:
  std::shared_ptr<GroupSlot> slot_;
};

struct NetworkInfo::Running {
  std::unique_ptr<SlotGuard> guard;  // destroyed after the handle
  std::unique_ptr<CoreHandle> handle;
};

NetworkInfo::NetworkInfo(context::CoreConfig config, std::shared_ptr<InstanceLog> log,
                         CoreServices services, std::shared_ptr<ManagedConfigSource> managed)
    : config_(std::move(config)),
      log_(std::move(log)),
      services_(std::move(services)),
      managed_(std::move(managed)),
      slot_(std::make_shared<GroupSlot>()) {
  auto [tx, rx] = base::async::watch<Routes>(Routes{});
  route_tx_ = std::make_shared<base::async::WatchSender<Routes>>(std::move(tx));
  route_rx_ = std::move(rx);
}

NetworkInfo::~NetworkInfo() {
  if (managed_) managed_->release();
}

CoreHandle* NetworkInfo::core() const { return running_ ? running_->handle.get() : nullptr; }

asio::awaitable<base::Result<context::CoreConfig>> NetworkInfo::effective_config() {
  if (managed_) co_return co_await managed_->effective_config(config_);
  co_return config_;
}

asio::awaitable<base::Result<void>> NetworkInfo::start_core(context::CoreConfig config) {
  return start_in_slot(std::move(config), true);
}

asio::awaitable<base::Result<void>> NetworkInfo::start_in_slot(context::CoreConfig config,
                                                               bool fresh) {
  const auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<SlotGuard> guard;
  std::shared_ptr<TaskGroup> group;
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->group) {
      co_return base::fail(base::Error(base::ErrorKind::Other, "运行中").context("创建任务组失败"));
    }
    // A fresh start clears an earlier stop. A rebuild passes fresh as false and keeps the flag, so
    // a stop that arrived during the rebuild still wins.
    if (fresh) slot_->stopping = false;
    if (slot_->stopping) co_return base::fail(stopped());
    group = TaskGroup::create(ex);
    // The group enters the slot under the same lock as the checks, so a concurrent stop_task_group
    // on a copied slot sees it and shuts it down.
    slot_->group = group;
  }
  // From here on, every early return destroys the guard, which shuts the group down and empties
  // the slot; a failed start therefore leaves nothing open.
  guard = std::make_unique<SlotGuard>(slot_);
  auto started_op = Core::start(std::move(config), group, log_, route_tx_, services_);
  auto started = co_await std::move(started_op);
  if (!started) {
    log_->error_owned(fmt::format("创建网络失败: {}", started.error()));
    co_return base::fail(std::move(started.error()));
  }
  // On success the guard moves into Running. It is declared before the handle there, so the slot
  // is emptied only after the handle is destroyed.
  running_ = std::make_unique<Running>(Running{std::move(guard), std::move(*started)});
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<protocol::VirtualNetInfo>> NetworkInfo::start_device() {
  if (!running_) co_return base::fail(not_started().error());
  auto op = core::start_device(*running_->handle);
  co_return co_await std::move(op);
}

bool NetworkInfo::stopping() const {
  std::lock_guard lock(slot_->mu);
  return slot_->stopping;
}

asio::awaitable<void> NetworkInfo::stop() {
  // The flag goes up first, so a rebuild suspended elsewhere fails at its stopping check instead
  // of starting a new core.
  mark_stopping(*slot_);
  if (managed_) managed_->release();
  auto op = shut_down_core();
  co_await std::move(op);
}

asio::awaitable<void> NetworkInfo::shut_down_core() {
  // Moving running_ out makes core() return null at once. The handle's shutdown is awaited before
  // the guard drops, so the group leaves the slot only after the core is down.
  if (auto running = std::move(running_)) {
    {
      auto op = CoreHandle::shutdown(std::move(running->handle));
      co_await std::move(op);
    }
    running->guard.reset();
  }
  auto op = empty_slot(slot_);
  co_await std::move(op);
}

asio::awaitable<void> NetworkInfo::stop_task_group(std::shared_ptr<GroupSlot> slot) {
  mark_stopping(*slot);
  auto op = empty_slot(std::move(slot));
  co_await std::move(op);
}

asio::awaitable<void> NetworkInfo::empty_slot(std::shared_ptr<GroupSlot> slot) {
  std::shared_ptr<TaskGroup> group;
  {
    std::lock_guard lock(slot->mu);
    group = slot->group;
  }
  if (group) {
    group->shutdown();
    {
      auto op = group->wait_stopped();
      co_await std::move(op);
    }
    group.reset();
  }
  for (;;) {
    // The ticket is taken before the check, so a notification that lands between the check and the
    // wait still ends the wait. The loop returns only once the slot's holder has emptied it.
    const auto ticket = slot->slot_cleared.ticket();
    {
      std::lock_guard lock(slot->mu);
      if (!slot->group) co_return;
    }
    co_await slot->slot_cleared.wait(ticket);
  }
}

asio::awaitable<base::Result<protocol::VirtualNetInfo>> NetworkInfo::rebuild() {
  if (!running_) co_return base::fail(not_started().error());
  // The configuration is fetched before the old core is shut down, so a failure here leaves the
  // running core untouched.
  auto config_op = effective_config();
  auto config = co_await std::move(config_op);
  if (!config) co_return base::fail(std::move(config.error()));
  {
    auto op = shut_down_core();
    co_await std::move(op);
  }
  // A stop asked during the shutdown ends the rebuild here and leaves the instance without a core.
  if (stopping()) co_return base::fail(stopped());
  log_->info("重建组网实例");
  auto started_op = start_in_slot(std::move(*config), false);
  auto started = co_await std::move(started_op);
  if (!started) co_return base::fail(std::move(started.error()));
  auto op = start_device();
  co_return co_await std::move(op);
}

}  // namespace qel_core::core
