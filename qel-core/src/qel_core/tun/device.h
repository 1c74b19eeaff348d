#pragma once
// The virtual device of an instance on Linux: a TUN (tun mode) or TAP (tap
// mode) device opened with the configured name, MAC and MTU and brought up.
// It owns the system routes it added: when the last holder lets go, those
// routes are deleted first and the descriptor is closed after them.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "platform/tun/tun_device.h"
#include "qel_core/core/device_backend.h"
#include "qel_core/tun/system_routes.h"

namespace qel_core::tun {

class LinuxDevice : public core::Device {
 public:
  explicit LinuxDevice(std::shared_ptr<platform::tun::TunDevice> tun);
  ~LinuxDevice() override;

  // The interface's name now (an outside rename shows here).
  std::string name() const override;
  platform::tun::TunDevice& tun() const { return *tun_; }
  const std::shared_ptr<platform::tun::TunDevice>& shared_tun() const { return tun_; }
  uint32_t index() const { return tun_->index(); }

  // The address last set on the device, and the routes added to it. After a
  // failed `set_ip`, the device's IPv4 address when it has exactly one, else
  // none (the next `set_ip` then does the whole work again).
  std::optional<base::Ipv4Net> recorded_address() const;
  SystemRoutes& routes() { return routes_; }

  // Sets the IPv4 address (every other IPv4 address and the IPv4 default
  // routes of the interface go); unchanged when it is the recorded one.
  base::Result<void> set_ip(base::Ipv4 ip, uint8_t prefix_len);

 private:
  // Under mu_: the record after a failure, read from the kernel.
  void follow_device_locked();

  std::shared_ptr<platform::tun::TunDevice> tun_;
  mutable std::mutex mu_;
  std::optional<base::Ipv4Net> address_;  // under mu_
  SystemRoutes routes_;
};

// Opens the device of `settings` in the calling thread's network namespace:
// the link comes up with the MTU set; in tap mode with the MAC set.
base::Result<std::shared_ptr<LinuxDevice>> create_device(const boost::asio::any_io_executor& ex,
                                                         const core::DeviceSettings& settings);

// The text of an absent device.
inline constexpr const char* kDeviceNotStarted = "虚拟网卡尚未启动";

}  // namespace qel_core::tun
