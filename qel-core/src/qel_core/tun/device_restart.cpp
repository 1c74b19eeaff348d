/*
 * Replaces a running instance's virtual device: it creates the new device, claims and stops the
 * old read and write loops, starts new loops on the same device inputs, and installs them in the
 * device slot. The slot's `restarting` flag does the claiming. Taking the old loops sets it, which
 * refuses a second restart or a paused device. Install checks that the slot still holds that same
 * flag pointer. The slot mutex is held only while the slot is read or written, never across device
 * creation or loop stops.
 */
#include "qel_core/tun/device_restart.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>

#include "base/log.h"
#include "qel_core/core/core_handle.h"
#include "qel_core/core/device_backend.h"
#include "qel_core/core/ip_update.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core/task_group.h"
#include "qel_core/log_manager.h"
#include "qel_core/tun/device.h"
#include "qel_core/tun/loops.h"

namespace qel_core::tun {

namespace asio = boost::asio;

namespace {

const base::log::Logger& general_log() {
  static const auto log = base::log::get("qel_core::tun::general");
  return log;
}

// Matched by text in restart_device to tell a lost race from other install failures.
constexpr const char* kReplaced = "虚拟网卡任务已被并发替换";

base::Error other(std::string text) { return base::Error(base::ErrorKind::Other, std::move(text)); }

// The address the new device carries: the configured one, else the one in use.
std::optional<base::Ipv4Net> device_address(const core::CoreHandle& core,
                                            const context::CoreConfig& next) {
  if (next.ip) return next.ip->net();
  if (auto net = core.ctx.virtual_net->get()) return base::Ipv4Net(net->ip, net->prefix_len);
  return std::nullopt;
}

// What the old loops leave behind once they were told to stop.
struct OldLoops {
  core::TaskRef read;
  core::TaskRef write;
  std::shared_ptr<std::atomic<bool>> flag;
  core::DeviceInputs inputs;
};

asio::awaitable<base::Result<OldLoops>> take_old_loops(core::DeviceSlot& slot) {
  auto guard_op = slot.mu.lock();
  auto guard = co_await std::move(guard_op);
  if (!slot.state) co_return base::fail(other(kDeviceNotStarted));
  auto& state = *slot.state;
  // A null flag, or one already set, means the loops were stopped or claimed elsewhere; exchange
  // sets it, so only one caller gets them.
  if (!state.restarting || state.restarting->exchange(true)) {
    co_return base::fail(other("虚拟网卡已经暂停"));
  }
  co_return OldLoops{state.read_loop, state.write_loop, state.restarting, state.inputs};
}

// Puts the new device and loops into the slot, unless another restart has
// put its own there since the old loops were taken.
asio::awaitable<base::Result<void>> install(core::CoreHandle& core, const OldLoops& old,
                                            const core::DeviceLoops& loops,
                                            std::shared_ptr<core::Device> device,
                                            const core::DeviceSettings& settings,
                                            const std::optional<base::Ipv4Net>& address) {
  auto guard_op = core.device.slot->mu.lock();
  auto guard = co_await std::move(guard_op);
  auto& state = core.device.slot->state;
  if (!state) co_return base::fail(other(kDeviceNotStarted));
  // Each install brings a fresh flag, so a different pointer means another restart installed its
  // loops after ours took the old ones.
  if (state->restarting != old.flag) co_return base::fail(other(kReplaced));
  state->device = std::move(device);  // the old one closes with its last holder
  state->read_loop = loops.read;
  state->write_loop = loops.write;
  state->restarting = loops.restarting;
  state->name = settings.name;
  state->mtu = settings.mtu;
  // The slot already holds the new loops here, so an address failure returns with them installed.
  if (address) {
    auto set_op =
        core.services.device->set_device_ip(*state->device, address->addr(), address->prefix_len());
    if (auto r = co_await std::move(set_op); !r) co_return r;
  }
  co_return base::Result<void>{};
}

}  // namespace

asio::awaitable<base::Result<void>> restart_device(core::CoreHandle& core,
                                                   const context::CoreConfig& next,
                                                   core::Routes routes) {
  const auto mode = core.config.device_mode;
  const auto address = device_address(core, next);
  core::DeviceSettings settings;
  // Left unset so the new device gets the default name.
  settings.name = std::nullopt;
  settings.mode = mode;
  // Next change's MTU, else the running one, else the default: next unset and running 1400 gives
  // 1400.
  settings.mtu = next.mtu.value_or(core.config.mtu.value_or(core::kDefaultDeviceMtu));
  // The TAP MAC comes from the address, so without one nothing is created.
  if (mode == context::DeviceMode::Tap) {
    if (!address) co_return base::fail(other("网络尚未注册，无法确定 TAP 网卡 MAC"));
    settings.mac = core::mac_from_ipv4(address->addr());
  }
  if (mode == context::DeviceMode::No) {
    co_return base::fail(other("当前为无虚拟网卡模式，没有可重启的虚拟网卡任务"));
  }
  if (core.has_device_inputs() || !core.services.device) {
    co_return base::fail(other(kDeviceNotStarted));
  }
  auto& backend = *core.services.device;
  auto created_op = backend.create_device(settings);
  auto created = co_await std::move(created_op);
  // Created before the old loops are claimed, so a creation failure leaves them running.
  if (!created) co_return base::fail(std::move(created.error()));
  if (!core.group || core.group->is_closed()) co_return base::fail(other("网络任务已经停止"));

  auto old_op = take_old_loops(*core.device.slot);
  auto old = co_await std::move(old_op);
  if (!old) co_return base::fail(std::move(old.error()));
  {
    // Aborting the old write loop gives back the channel receiver and detaches the direct device,
    // so the new loop can take both.
    auto op = stop_device_loops({old->read, old->write, old->flag, nullptr});
    co_await std::move(op);
  }
  auto loops = backend.start_device_loops(core.device, *created, old->inputs, mode);
  // A loop without a task id counts as a failed start; any loop that did start is stopped, and the
  // old ones stay stopped.
  if (!loops || !loops->read.id || !loops->write.id) {
    if (loops) {
      auto op = stop_device_loops(*loops);
      co_await std::move(op);
    }
    SPDLOG_LOGGER_ERROR(general_log(), "新的虚拟网卡任务启动失败，虚拟网卡任务保持停止状态");
    co_return base::fail(other("无法启动新的虚拟网卡任务"));
  }
  // Prefers the device the loops report over the one created.
  auto device = loops->device ? loops->device : *created;
  auto installed_op = install(core, *old, *loops, std::move(device), settings, address);
  if (auto r = co_await std::move(installed_op); !r) {
    // Only a lost race stops the new loops, since the slot keeps the other restart's loops.
    if (r.error().text() == kReplaced) {
      auto op = stop_device_loops(*loops);
      co_await std::move(op);
    }
    co_return r;
  }
  // Recorded only now that the new device runs.
  core.config.mtu = next.mtu;
  core.config.tun_name = next.tun_name;
  // Also when the network step below fails before it records anything.
  if (core.ctx.config) core::set_current_config(*core.ctx.config, core.config);
  // On failure here the new device stays in place and the configuration stays recorded.
  auto update_op = core::ip_update::update_virtual_ip(core, next, std::move(routes));
  if (auto r = co_await std::move(update_op); !r) co_return base::fail(std::move(r.error()));
  if (core.log) core.log->info("已重启虚拟网卡");
  co_return base::Result<void>{};
}

}  // namespace qel_core::tun
