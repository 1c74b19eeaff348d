#pragma once
// The handle of one server-managed instance's subscription: the control
// task, its stop source, the subscription source it publishes to, its
// revision cell and the queue the relay connections fill with pushes.
// Releasing it (destruction or release()) requests the stop, then aborts the
// task at the wait it is in; the task's end closes the source.
//
//   auto manager = ConfigManager::start(ex, link);
//   auto config = co_await manager->effective_config(local);  // waits for revision 1..
//   auto rx = manager->source();                              // later updates

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/stop.h"
#include "base/error.h"
#include "qel_core/context/core_config.h"
#include "qel_core/context/subscription_link.h"
#include "qel_core/core/network_info.h"
#include "qel_core/managed_config/control_task.h"
#include "qel_core/managed_config/envelope.h"

namespace qel_core::managed_config {

class ConfigManager final : public core::ManagedConfigSource {
 public:
  struct Options {
    Timings timings;
    std::shared_ptr<InstanceLog> log;  // the private log; made when null
    AckObserver on_acknowledged;
    RefusalObserver on_refused;
  };

  // Spawns the control task for `link` (instance id already set).
  static std::shared_ptr<ConfigManager> start(const boost::asio::any_io_executor& ex,
                                              context::SubscriptionLink link, Options options);
  static std::shared_ptr<ConfigManager> start(const boost::asio::any_io_executor& ex,
                                              context::SubscriptionLink link) {
    return start(ex, std::move(link), Options{});
  }

  ~ConfigManager() override;
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Stop, then abort the task. Idempotent.
  void release() override;

  // True once release() ran (the instance stopped).
  bool released() const {
    std::lock_guard lock(mu_);
    return !abort_;
  }

  SourceReceiver source() const { return source_; }
  const std::shared_ptr<std::atomic<uint64_t>>& applied_revision() const { return revision_; }
  const std::shared_ptr<tunnel_core::server::PendingConfigPushes>& pending() const {
    return pending_;
  }
  const context::SubscriptionLink& link() const { return link_; }

  // `local` overlaid with `update`, with the credential filled in (identity
  // as overlaid, this task's instance id, revision cell and push queue).
  context::CoreConfig overlay(context::CoreConfig local,
                              const context::ManagedConfigUpdate& update) const;

  // Waits (without limit) for the first applied envelope, then overlays it.
  boost::asio::awaitable<base::Result<context::CoreConfig>> effective_config(
      context::CoreConfig local) override;

 private:
  struct Abort;
  explicit ConfigManager(SourceReceiver source) : source_(std::move(source)) {}

  context::SubscriptionLink link_;
  SourceReceiver source_;
  std::shared_ptr<std::atomic<uint64_t>> revision_;
  std::shared_ptr<tunnel_core::server::PendingConfigPushes> pending_;
  base::async::StopSource stop_;
  mutable std::mutex mu_;  // guards abort_
  std::shared_ptr<Abort> abort_;
};

}  // namespace qel_core::managed_config
