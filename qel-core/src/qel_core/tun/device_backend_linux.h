#pragma once
// The device backend of Linux builds: TUN/TAP devices, their loops, address,
// MTU, name and system routes.

#include <functional>
#include <memory>

#include "qel_core/core/device_backend.h"
#include "qel_core/tun/loops.h"

namespace qel_core::tun {

class LinuxDeviceBackend : public core::DeviceBackend {
 public:
  // Gives the read loop its outbound handler for the inputs of one start
  // (tests); without one the handler comes with the inputs.
  using OutboundProvider =
      std::function<std::shared_ptr<OutboundHandler>(const core::DeviceInputs&)>;
  explicit LinuxDeviceBackend(OutboundProvider outbound = {}) : outbound_(std::move(outbound)) {}

  boost::asio::awaitable<base::Result<std::shared_ptr<core::Device>>> create_device(
      core::DeviceSettings settings) override;
  base::Result<core::DeviceLoops> start_device_loops(const core::DeviceContext& ctx,
                                                     std::shared_ptr<core::Device> device,
                                                     core::DeviceInputs inputs,
                                                     context::DeviceMode mode) override;
  boost::asio::awaitable<base::Result<void>> set_device_ip(core::Device& device, base::Ipv4 ip,
                                                           uint8_t prefix_len) override;
  boost::asio::awaitable<void> reconcile_system_routes(core::Device& device,
                                                       core::Routes routes) override;
  boost::asio::awaitable<base::Result<void>> set_device_mtu(core::Device& device,
                                                            uint16_t mtu) override;
  base::Result<std::string> read_device_name(core::Device& device) override;
  base::Result<void> set_device_name(core::Device& device, const std::string& name) override;

 private:
  OutboundProvider outbound_;
};

}  // namespace qel_core::tun
