/*
 * Puts the core's per-instance NetworkInfo behind the InstanceNetwork interface. CoreNetwork owns
 * one NetworkInfo built with the wired core services and forwards starting, stopping and config
 * loading to it. Its queries read the running core when info_.core() is non-null and otherwise
 * fall back to the loaded configuration or an empty answer. core_network_factory builds
 * CoreNetwork objects behind the interface, and core_network_info gets the NetworkInfo back out of
 * one.
 */
#include "qel_web/instances/core_network.h"

#include "qel_core/core/core_handle.h"
#include "qel_core/core/network_info.h"
#include "qel_core/core/task_group.h"
#include "qel_core/core_wiring.h"
#include "qel_core/tunnel_core/data_path.h"

namespace qel_web {
namespace {

using qel_core::core::NetworkInfo;

// Holds its own shared_ptr to the group slot, so the stopper keeps the slot alive without holding
// the CoreNetwork.
class SlotStopper final : public GroupStopper {
 public:
  explicit SlotStopper(std::shared_ptr<qel_core::core::GroupSlot> slot) : slot_(std::move(slot)) {}
  boost::asio::awaitable<void> stop_task_group() override {
    co_await NetworkInfo::stop_task_group(slot_);
  }

 private:
  std::shared_ptr<qel_core::core::GroupSlot> slot_;
};

class CoreNetwork final : public InstanceNetwork {
 public:
  CoreNetwork(qel_core::context::CoreConfig config, std::shared_ptr<qel_core::InstanceLog> log,
              std::shared_ptr<qel_core::core::ManagedConfigSource> managed)
      : info_(std::move(config), std::move(log), qel_core::wired_core_services(),
              std::move(managed)) {}

  boost::asio::awaitable<base::Result<void>> start_core() override {
    // The effective configuration is resolved first; if that fails, its error is returned and no
    // core is started.
    auto config = co_await info_.effective_config();
    if (!config) co_return base::fail(std::move(config.error()));
    auto start = info_.start_core(std::move(*config));
    co_return co_await std::move(start);
  }

  boost::asio::awaitable<base::Result<Registration>> start_device() override {
    auto net = co_await info_.start_device();
    if (!net) co_return base::fail(std::move(net.error()));
    // Only the device's address and prefix length are passed up as the registration.
    co_return Registration{net->ip, net->prefix_len};
  }

  bool has_core() const override { return info_.core() != nullptr; }

  std::string registration_problem() const override {
    auto* core = info_.core();
    if (!core) return {};
    auto status = core->registration.borrow();
    // Only a Pending registration's text counts as a problem; any other kind, and no core at all,
    // give an empty string.
    return status.kind == qel_core::core::RegistrationStatus::Kind::Pending ? status.text
                                                                            : std::string{};
  }

  qel_core::context::DeviceMode device_mode() const override {
    auto* core = info_.core();
    // With a running core, the mode of the config it runs with; before one exists, the mode of the
    // loaded configuration.
    return core ? core->config.device_mode : info_.config().device_mode;
  }

  std::shared_ptr<RunningSnapshot> running_snapshot() override {
    auto* core = info_.core();
    if (!core) return nullptr;
    // The snapshot gets a clone of the core context; the traffic counters stay null when the core
    // has no data path.
    return std::make_shared<CoreSnapshot>(core->ctx.clone(),
                                          core->data ? core->data->send.traffic : nullptr);
  }

  std::shared_ptr<const qel_core::context::ManagedConfigUpdate> running_update() const override {
    auto* core = info_.core();
    // Null without a core or when its config has no subscription auth; otherwise the update
    // delivered to it.
    if (!core || !core->config.subscription_auth) return nullptr;
    return core->config.subscription_auth->delivered;
  }

  std::shared_ptr<GroupStopper> group_stopper() override {
    // Each call makes a new stopper over the current group slot.
    return std::make_shared<SlotStopper>(info_.group_slot());
  }

  boost::asio::awaitable<base::Result<qel_core::context::CoreConfig>> load_config() override {
    co_return co_await info_.load_config();
  }

  boost::asio::awaitable<base::Result<void>> wait_end() override {
    auto* core = info_.core();
    if (core) {
      // The group, not the handle: a stop through the slot may release the
      // handle once the group has ended.
      auto group = core->group;
      co_await group->wait_stopped();
      co_return base::Result<void>{};
    }
    // Without a core there is no group to wait on: the loop runs until the route source reports
    // closed, and that ends in a Closed error rather than success.
    auto routes = info_.route_source();
    while (co_await routes.changed()) {
    }
    co_return base::fail(base::ErrorKind::Closed, "route source closed");
  }

  boost::asio::awaitable<void> stop() override { co_await info_.stop(); }

  bool stopping() const override { return info_.stopping(); }

  NetworkInfo& info() { return info_; }

 private:
  NetworkInfo info_;
};

}  // namespace

NetworkInfo* core_network_info(InstanceNetwork& net) {
  // Any InstanceNetwork not made by core_network_factory fails the cast and yields null.
  auto* core = dynamic_cast<CoreNetwork*>(&net);
  return core ? &core->info() : nullptr;
}

NetworkFactory core_network_factory() {
  return [](qel_core::context::CoreConfig config, std::shared_ptr<qel_core::InstanceLog> log,
            std::shared_ptr<qel_core::core::ManagedConfigSource> managed) {
    return std::shared_ptr<InstanceNetwork>(
        std::make_shared<CoreNetwork>(std::move(config), std::move(log), std::move(managed)));
  };
}

}  // namespace qel_web
