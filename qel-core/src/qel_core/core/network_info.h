#pragma once
// The web layer's handle of one configuration's instance: the configuration,
// the route source, the instance log, the slot of the running core's task
// group and the running core itself. The web layer keeps each NetworkInfo
// behind an asynchronous lock and calls every operation under it, except
// stop_task_group on a copied group slot.
//
//   NetworkInfo info(config, log, wired_core_services());
//   co_await info.start_core(config);        // "创建任务组失败: 运行中" when one runs
//   auto net = co_await info.start_device(); // waits for registration
//   co_await info.stop();

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/notify.h"
#include "base/async/watch.h"
#include "base/error.h"
#include "qel_core/context/core_config.h"
#include "qel_core/core/core_services.h"
#include "qel_core/core/route_list.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace qel_core {
class InstanceLog;
}

namespace qel_core::core {

struct CoreHandle;
class TaskGroup;

// The running core's group, shared with the web layer's instance record.
struct GroupSlot {
  std::mutex mu;  // never held across a wait
  std::shared_ptr<TaskGroup> group;
  // A stop was asked: no group enters the slot again, so a rebuild that
  // meets a stop ends with the instance instead of starting a core past it.
  bool stopping = false;
  base::async::Notify slot_cleared;  // fired (notify_all) when the slot is emptied
};

// What a server-managed instance adds to its network: the configuration the
// subscription server delivers, laid over the local one, and the release of
// the subscription when the instance stops.
class ManagedConfigSource {
 public:
  virtual ~ManagedConfigSource() = default;
  // Waits (without limit) for the first delivered configuration.
  virtual boost::asio::awaitable<base::Result<context::CoreConfig>> effective_config(
      context::CoreConfig local) = 0;
  // Ends the subscription's tasks; idempotent.
  virtual void release() = 0;
};

class NetworkInfo {
 public:
  NetworkInfo(context::CoreConfig config, std::shared_ptr<InstanceLog> log, CoreServices services,
              std::shared_ptr<ManagedConfigSource> managed = nullptr);
  ~NetworkInfo();
  NetworkInfo(const NetworkInfo&) = delete;
  NetworkInfo& operator=(const NetworkInfo&) = delete;

  // The configuration to start: a copy of the local one, or for a
  // server-managed instance the local one overlaid with the delivered one
  // (waiting for it).
  boost::asio::awaitable<base::Result<context::CoreConfig>> effective_config();
  boost::asio::awaitable<base::Result<context::CoreConfig>> load_config() {
    return effective_config();
  }

  // Starts a core in a new group (a stop asked before is over). "运行中"
  // under "创建任务组失败" when a group is in the slot; a failed start logs
  // "创建网络失败: {}", leaves the slot empty and nothing of the attempt open.
  boost::asio::awaitable<base::Result<void>> start_core(context::CoreConfig config);
  // Waits for registration, then starts the device (or applies the routes in
  // mode no); "组网实例未启动" without a running core.
  boost::asio::awaitable<base::Result<protocol::VirtualNetInfo>> start_device();
  // Shuts the running core down and releases it and the subscription; never
  // fails.
  boost::asio::awaitable<void> stop();
  // Shuts the running core down and waits until its slot is empty, as a
  // rebuild does before it starts the next one. Not a stop: the subscription
  // stays and `stopping` keeps its value, so giving up on a rebuilt core that
  // failed is not taken for a stop asked from outside.
  boost::asio::awaitable<void> shut_down_core();
  // A stop through a copied slot: no core starts in it any more; the group in
  // it is shut down and the wait ends when the slot's holder has emptied it.
  static boost::asio::awaitable<void> stop_task_group(std::shared_ptr<GroupSlot> slot);
  // Stops the running core and starts a new one with the effective
  // configuration, then its device ("重建组网实例" in the instance log). A
  // stop asked before the new core starts leaves the instance without one.
  boost::asio::awaitable<base::Result<protocol::VirtualNetInfo>> rebuild();
  // True once a stop was asked (here or through a copied slot); the
  // instance's own shut_down_core is not one.
  bool stopping() const;

  const std::shared_ptr<GroupSlot>& group_slot() const { return slot_; }
  // The running core, or null.
  CoreHandle* core() const;
  const context::CoreConfig& config() const { return config_; }
  const std::shared_ptr<InstanceLog>& log() const { return log_; }
  // The subscription of a server-managed instance, or null.
  const std::shared_ptr<ManagedConfigSource>& managed() const { return managed_; }
  // The combined route list the running core publishes.
  base::async::WatchReceiver<Routes> route_source() const { return *route_rx_; }

 private:
  class SlotGuard;
  struct Running;

  // Shuts the group in `slot` down and waits until the slot is empty.
  static boost::asio::awaitable<void> empty_slot(std::shared_ptr<GroupSlot> slot);
  // The start of a core; unless `fresh`, "已停止" under "创建任务组失败" once
  // a stop was asked.
  boost::asio::awaitable<base::Result<void>> start_in_slot(context::CoreConfig config, bool fresh);

  context::CoreConfig config_;
  std::shared_ptr<InstanceLog> log_;
  CoreServices services_;
  std::shared_ptr<ManagedConfigSource> managed_;
  std::shared_ptr<base::async::WatchSender<Routes>> route_tx_;
  std::optional<base::async::WatchReceiver<Routes>> route_rx_;
  std::shared_ptr<GroupSlot> slot_;
  std::unique_ptr<Running> running_;
};

}  // namespace qel_core::core
