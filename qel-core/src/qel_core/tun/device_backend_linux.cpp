/*
 * Implements core::DeviceBackend for Linux. Each operation first recovers the LinuxDevice behind
 * the core::Device it is given. A device of any other type makes most calls fail with the
 * kDeviceNotStarted text, while reconcile_system_routes does nothing. Creation runs on the calling
 * coroutine's executor. Renaming has to bring the link down and back up, and marks the routes for
 * restoring.
 */
#include "qel_core/tun/device_backend_linux.h"

#include <boost/asio/this_coro.hpp>

#include "qel_core/tun/device.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qel_core::tun {

namespace asio = boost::asio;

namespace {

// Returns nullptr for a device of another type; each caller checks for it.
LinuxDevice* linux_device(core::Device& d) { return dynamic_cast<LinuxDevice*>(&d); }

base::Error foreign() { return base::Error(base::ErrorKind::Other, kDeviceNotStarted); }

}  // namespace

asio::awaitable<base::Result<std::shared_ptr<core::Device>>> LinuxDeviceBackend::create_device(
    core::DeviceSettings settings) {
  const auto ex = co_await asio::this_coro::executor;
  auto made = tun::create_device(ex, settings);
  if (!made) co_return base::fail(std::move(made.error()));
  co_return std::shared_ptr<core::Device>(std::move(*made));
}

base::Result<core::DeviceLoops> LinuxDeviceBackend::start_device_loops(
    const core::DeviceContext& ctx, std::shared_ptr<core::Device> device, core::DeviceInputs inputs,
    context::DeviceMode mode) {
  auto dev = std::dynamic_pointer_cast<LinuxDevice>(device);
  if (!dev) return base::fail(foreign());
  // A provider given at construction replaces the handler carried by the inputs.
  std::shared_ptr<OutboundHandler> outbound = outbound_ ? outbound_(inputs) : inputs.outbound;
  return tun::start_device_loops(ctx.group, std::move(dev), std::move(inputs), mode,
                                 std::move(outbound));
}

asio::awaitable<base::Result<void>> LinuxDeviceBackend::set_device_ip(core::Device& device,
                                                                      base::Ipv4 ip,
                                                                      uint8_t prefix_len) {
  auto* dev = linux_device(device);
  if (dev == nullptr) co_return base::fail(foreign());
  co_return dev->set_ip(ip, prefix_len);
}

asio::awaitable<void> LinuxDeviceBackend::reconcile_system_routes(core::Device& device,
                                                                  core::Routes routes) {
  // A device of another type is skipped without any error.
  if (auto* dev = linux_device(device)) dev->routes().reconcile(routes);
  co_return;
}

asio::awaitable<base::Result<void>> LinuxDeviceBackend::set_device_mtu(core::Device& device,
                                                                       uint16_t mtu) {
  auto* dev = linux_device(device);
  if (dev == nullptr) co_return base::fail(foreign());
  // The caller names the step ("设置MTU失败: ..."): the device's error as it is.
  co_return dev->tun().set_mtu(mtu);
}

base::Result<std::string> LinuxDeviceBackend::read_device_name(core::Device& device) {
  auto* dev = linux_device(device);
  if (dev == nullptr) return base::fail(foreign());
  return dev->tun().netlink().link_name(dev->index());
}

base::Result<void> LinuxDeviceBackend::set_device_name(core::Device& device,
                                                       const std::string& name) {
  auto* dev = linux_device(device);
  if (dev == nullptr) return base::fail(foreign());
  // The name is checked before the link is touched, so a bad name leaves the link up.
  if (auto v = platform::tun::validate_name(name); !v) return v;
  auto& nl = dev->tun().netlink();
  const uint32_t idx = dev->index();
  // The kernel renames only a link that is down; bring it back up after.
  auto up = nl.link_is_up(idx);
  if (!up) return std::unexpected(std::move(up.error()));
  // A link that was already down is renamed and then left down.
  if (*up) {
    if (auto r = nl.set_link_up(idx, false); !r) return r;
    // A link going down loses its routes: the next reconcile puts them back.
    dev->routes().address_changed();
  }
  auto renamed = nl.set_link_name(idx, name);
  // When the rename failed, its error wins over a failure to bring the link back up. When only
  // bringing it up failed, that error is returned.
  if (*up) {
    auto again = nl.set_link_up(idx, true);
    if (renamed && !again) return again;
  }
  return renamed;
}

}  // namespace qel_core::tun
