#include "qel_core/tun/device.h"

#include "qel_core/tun/datapath_workers.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/log.h"

namespace qel_core::tun {

namespace {

const base::log::Logger& log() {
  static const auto l = base::log::get("qel_core::tun::device");
  return l;
}

bool is_permission(const base::Error& e) { return e.is_os(EPERM) || e.is_os(EACCES); }

// On Linux the tap hint about the Windows driver would mislead; both modes
// read the same.
std::string open_context(context::DeviceMode mode, const base::Error& e) {
  const bool tap = mode == context::DeviceMode::Tap;
  if (is_permission(e)) {
    return tap ? "创建 TAP 失败：权限不足，请尝试以管理员身份运行程序"
               : "创建 TUN 失败：权限不足，请尝试以管理员身份运行程序";
  }
  return tap ? "创建 TAP 失败" : "创建 TUN 失败";
}

}  // namespace

LinuxDevice::LinuxDevice(std::shared_ptr<platform::tun::TunDevice> tun)
    : tun_(std::move(tun)), routes_(tun_->netlink(), tun_->index()) {}

LinuxDevice::~LinuxDevice() {
  // The routes go while the interface still exists; then the descriptor.
  routes_.cleanup();
  tun_->close();
}

std::string LinuxDevice::name() const {
  auto n = tun_->netlink().link_name(tun_->index());
  return n ? *n : tun_->name();
}

std::optional<base::Ipv4Net> LinuxDevice::recorded_address() const {
  std::lock_guard lock(mu_);
  return address_;
}

base::Result<void> LinuxDevice::set_ip(base::Ipv4 ip, uint8_t prefix_len) {
  std::lock_guard lock(mu_);
  const base::Ipv4Net want(ip, prefix_len);
  if (address_ == want) return {};
  auto& nl = tun_->netlink();
  const uint32_t idx = tun_->index();
  bool removed_any = false;
  // A failure part way leaves the device as it is then, and the record
  // follows it: a record naming an address the device lacks would make
  // asking for that address again a no-op.
  auto fail = [&](base::Error e) {
    follow_device_locked();
    // Removing an address took the routes through it along.
    if (removed_any) routes_.address_changed();
    return base::fail(std::move(e).context("设置IP失败"));
  };
  auto addrs = nl.ipv4_addresses(idx);
  if (!addrs) return fail(std::move(addrs.error()));
  // The new address first: when the kernel refuses it, the old one stays on
  // the device and in the record, and the two still agree.
  auto added = nl.add_ipv4_address(idx, want);
  if (!added && !added.error().is_os(EEXIST)) return fail(std::move(added.error()));
  for (const auto& a : *addrs) {
    if (a == want) continue;
    auto d = nl.delete_ipv4_address(idx, a);
    // Deleting a primary address may have taken the new one along as its
    // secondary before this one failed.
    if (!d && !d.error().is_os(EADDRNOTAVAIL)) return fail(std::move(d.error()));
    removed_any = true;
  }
  // An address in the old one's subnet was added as its secondary, which
  // the kernel removes with it: put it back.
  if (removed_any) {
    auto now = nl.ipv4_addresses(idx);
    if (!now) return fail(std::move(now.error()));
    if (std::find(now->begin(), now->end(), want) == now->end()) {
      auto again = nl.add_ipv4_address(idx, want);
      if (!again && !again.error().is_os(EEXIST)) return fail(std::move(again.error()));
    }
  }
  if (auto routes = nl.ipv4_routes(idx)) {
    for (const auto& r : *routes) {
      if (r.destination.prefix_len() == 0) (void)nl.delete_route(r);
    }
  }
  // Removing the old address took the routes through it along.
  routes_.address_changed();
  address_ = want;
  return {};
}

void LinuxDevice::follow_device_locked() {
  auto now = tun_->netlink().ipv4_addresses(tun_->index());
  if (now && now->size() == 1) {
    address_ = now->front();
  } else {
    address_.reset();
  }
}

base::Result<std::shared_ptr<LinuxDevice>> create_device(const boost::asio::any_io_executor& ex,
                                                         const core::DeviceSettings& settings) {
  using context::DeviceMode;
  if (settings.mode == DeviceMode::No) {
    return base::fail(base::ErrorKind::InvalidInput, "cannot create a device in no mode");
  }
  platform::tun::DeviceOptions opts;
  opts.name = settings.name;
  opts.layer =
      settings.mode == DeviceMode::Tap ? platform::tun::Layer::Tap : platform::tun::Layer::Tun;
  if (settings.mode == DeviceMode::Tap) opts.mac = settings.mac;
  opts.queues = tun_queues_wanted();
  if (settings.mode == DeviceMode::Tun) opts.offload = tun_offload_wanted();
  auto opened = platform::tun::TunDevice::open(ex, opts);
  if (!opened) {
    std::string ctx = open_context(settings.mode, opened.error());
    return base::fail(std::move(opened.error()).context(std::move(ctx)));
  }
  auto tun = std::move(*opened);
  if (auto m = tun->set_mtu(settings.mtu); !m) {
    tun->close();
    return base::failf(base::ErrorKind::Other, "设置MTU失败: {}", m.error());
  }
  if (auto up = tun->set_up(true); !up) {
    tun->close();
    std::string ctx = open_context(settings.mode, up.error());
    return base::fail(std::move(up.error()).context(std::move(ctx)));
  }
  SPDLOG_LOGGER_INFO(log(), "virtual device {} created (index {}, mtu {})", tun->name(),
                     tun->index(), settings.mtu);
  return std::make_shared<LinuxDevice>(std::move(tun));
}

}  // namespace qel_core::tun
