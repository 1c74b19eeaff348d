/*
 * Brings up an instance's virtual device once the network has registered. start_device waits for
 * registration, then takes either the no-device path, which only stores routes, or the device
 * path. The device path creates the device through the backend, starts its loops, records a
 * DeviceState in the slot, then sets the address and reconciles system routes. After either path
 * succeeds, the device event script runs. The slot's asynchronous mutex guards DeviceState, and
 * the device inputs can be taken from the handle only once.
 */
#include "qel_core/core/device_start.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "qel_core/core/core_handle.h"
#include "qel_core/event_script.h"
#include "qel_core/log_manager.h"

namespace qel_core::core {

namespace asio = boost::asio;
using protocol::VirtualNetInfo;

namespace {

constexpr const char* kOnceOnly = "start_device requires tun/tap mode and can only be called once";
constexpr const char* kAlreadyStarted = "device task already started";

base::Error other(std::string text) { return base::Error(base::ErrorKind::Other, std::move(text)); }

// The MTU defaults to 1380 when none is configured; a MAC is set only in tap mode and is derived
// from the registered address.
DeviceSettings device_settings(const CoreHandle& core, const VirtualNetInfo& net) {
  DeviceSettings d;
  d.name = core.config.tun_name;
  d.mode = core.config.device_mode;
  d.mtu = core.config.mtu.value_or(kDefaultDeviceMtu);
  if (d.mode == context::DeviceMode::Tap) d.mac = mac_from_ipv4(net.ip);
  return d;
}

// Creates the device and starts its loops; the device inputs are taken only
// after the device exists, so a failed creation can be tried again.
asio::awaitable<base::Result<void>> start_device_task(CoreHandle& core, DeviceSettings settings) {
  // A cheap check first: inputs that have already been taken mean the device was started.
  if (!core.has_device_inputs()) co_return base::fail(other(kAlreadyStarted));
  {
    auto guard_op = core.device.slot->mu.lock();
    auto guard = co_await std::move(guard_op);
    // The lock is released at the end of this block, before the device is created.
    if (core.device.slot->state) co_return base::fail(other(kAlreadyStarted));
  }
  auto backend = core.services.device;
  if (!backend) co_return base::fail(other("no virtual device support in this build"));
  auto created_op = backend->create_device(settings);
  auto created = co_await std::move(created_op);
  if (!created) co_return base::fail(std::move(created.error()));
  // Inputs are taken only after creation succeeds. If the inbound handler is missing, the receiver
  // is put back so the handle is left unchanged.
  auto rx = core.take_device_rx();
  if (!rx) co_return base::fail(other(kAlreadyStarted));
  auto inbound = core.take_device_inbound();
  if (!inbound) {
    core.put_back_device_rx(std::move(*rx));
    co_return base::fail(other(kAlreadyStarted));
  }
  DeviceInputs inputs{std::make_shared<DeviceChannelHolder>(), std::move(*inbound),
                      core.device_outbound, core.device_direct};
  inputs.channel->rx = std::move(*rx);
  auto loops = backend->start_device_loops(core.device, *created, inputs, settings.mode);
  if (!loops) co_return base::fail(std::move(loops.error()));
  auto guard_op = core.device.slot->mu.lock();
  auto guard = co_await std::move(guard_op);
  // The device returned by the loops is preferred; otherwise the newly created one is used.
  core.device.slot->state = DeviceState{
      settings.name, settings.mode, settings.mtu,      loops->device ? loops->device : *created,
      loops->read,   loops->write,  loops->restarting, std::move(inputs)};
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> device_path(CoreHandle& core) {
  if (!core.has_device_inputs()) co_return base::fail(other(kOnceOnly));
  auto net_op = wait_registered(core);
  auto net = co_await std::move(net_op);
  if (!net) co_return base::fail(std::move(net.error()));
  // The route snapshot is taken after registration and before the device starts, then applied as
  // it stands.
  Routes routes = core.ctx.route_state->combined();
  auto started_op = start_device_task(core, device_settings(core, *net));
  auto started = co_await std::move(started_op);
  if (!started) {
    // The failure is written to the instance log and also returned.
    core.log->error_owned(fmt::format("启动虚拟网卡失败: {}", started.error()));
    co_return started;
  }
  auto op = apply_device_network(std::move(routes), core, *net);
  co_return co_await std::move(op);
}

asio::awaitable<base::Result<void>> no_device_path(CoreHandle& core) {
  auto net_op = wait_registered(core);
  auto net = co_await std::move(net_op);
  if (!net) co_return base::fail(std::move(net.error()));
  Routes routes = core.ctx.route_state->combined();
  auto op = apply_device_network(std::move(routes), core, *net);
  co_return co_await std::move(op);
}

}  // namespace

// Returns at once if the virtual network is already known. Otherwise, Pending waits for a change,
// and a false result from changed() ends with an error. Registered without network info is an
// error, and Failed returns its status text.
asio::awaitable<base::Result<VirtualNetInfo>> wait_registered(CoreHandle& core) {
  if (auto net = core.ctx.virtual_net->get()) co_return *net;
  auto rx = core.registration;
  for (;;) {
    const RegistrationStatus status = rx.borrow_and_update();
    switch (status.kind) {
      case RegistrationStatus::Kind::Pending:
        if (!co_await rx.changed()) co_return base::fail(other("网络注册在完成前被停止"));
        break;
      case RegistrationStatus::Kind::Registered:
        if (auto net = core.ctx.virtual_net->get()) co_return *net;
        co_return base::fail(other("network is not registered"));
      case RegistrationStatus::Kind::Failed:
        co_return base::fail(other(status.text));
    }
  }
}

asio::awaitable<base::Result<void>> apply_device_network(Routes routes, CoreHandle& core,
                                                         VirtualNetInfo net) {
  // The route list is stored in every mode; in mode No, nothing else is done.
  core.ctx.route_list->store(routes);
  if (core.config.device_mode == context::DeviceMode::No) co_return base::Result<void>{};
  auto guard_op = core.device.slot->mu.lock();
  auto guard = co_await std::move(guard_op);
  auto& state = core.device.slot->state;
  // Fails unless both a started device and a backend exist.
  if (!state || !core.services.device) co_return base::fail(other("虚拟网卡尚未启动"));
  auto set_op = core.services.device->set_device_ip(*state->device, net.ip, net.prefix_len);
  auto set = co_await std::move(set_op);
  // If setting the address fails, routes are not reconciled; reconcile problems are never returned
  // from here.
  if (!set) co_return set;
  {
    auto op = core.services.device->reconcile_system_routes(*state->device, std::move(routes));
    co_await std::move(op);
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<VirtualNetInfo>> start_device(CoreHandle& core) {
  auto net_op = wait_registered(core);
  auto net = co_await std::move(net_op);
  // The network read here is what start_device returns, while the event script is given the
  // current value of virtual_net.
  if (!net) co_return net;
  auto path =
      core.config.device_mode == context::DeviceMode::No ? no_device_path(core) : device_path(core);
  if (auto r = co_await std::move(path); !r) co_return base::fail(std::move(r.error()));
  const auto ex = co_await asio::this_coro::executor;
  // Runs only after the chosen path has succeeded.
  event_script::run_device_event(ex, core.event_script, core.config.device_mode,
                                 core.ctx.virtual_net->get(), core.config.mtu,
                                 core.config.tun_name);
  co_return *net;
}

}  // namespace qel_core::core
