#pragma once
// The virtual device seam: the device start and the address update reach the
// TUN/TAP device only through one DeviceBackend (the platform's device code
// fills it; tests use a recording one). Without a backend the device path
// fails with "启动虚拟网卡失败: …".

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/async/mutex.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/context/device_mode.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/task_group.h"

namespace qel_core::enhanced_tunnel {
class EnhancedInbound;
}
namespace qel_core::tun {
class DeviceDirect;
class OutboundHandler;
}  // namespace qel_core::tun

namespace qel_core::core {

inline constexpr uint16_t kDefaultDeviceMtu = 1380;

// A created device; the backend's own type derives from it.
class Device {
 public:
  virtual ~Device() = default;
  // The adapter's current name as the backend last knew it.
  virtual std::string name() const = 0;
};

struct DeviceSettings {
  std::optional<std::string> name;  // the configured tun_name
  context::DeviceMode mode = context::DeviceMode::Tun;
  uint16_t mtu = kDefaultDeviceMtu;
  std::optional<std::array<uint8_t, 6>> mac;  // tap mode only

  bool operator==(const DeviceSettings&) const = default;
};

// The device inputs, each in a shared holder the loops read from (a re-created
// loop takes over the same holders).
struct DeviceChannelHolder {
  std::mutex mu;
  std::optional<base::async::Receiver<base::TransmissionBuffer>> rx;
};
struct DeviceInputs {
  std::shared_ptr<DeviceChannelHolder> channel;
  std::shared_ptr<enhanced_tunnel::EnhancedInbound> inbound;
  // What the read loop hands each device packet to (null while no data path
  // builds one).
  std::shared_ptr<tun::OutboundHandler> outbound;
  // Where the write loop offers its device to the receive threads of the
  // peer sockets (tun mode; null: everything goes through the channel).
  std::shared_ptr<tun::DeviceDirect> direct = nullptr;
};

// What start_device_loops returns.
struct DeviceLoops {
  TaskRef read;
  TaskRef write;
  std::shared_ptr<std::atomic<bool>> restarting;  // set while the manager re-creates them
  std::shared_ptr<Device> device;
};

// The running device of an instance.
struct DeviceState {
  std::optional<std::string> name;
  context::DeviceMode mode = context::DeviceMode::Tun;
  std::optional<uint16_t> mtu;
  std::shared_ptr<Device> device;
  TaskRef read_loop;
  TaskRef write_loop;
  std::shared_ptr<std::atomic<bool>> restarting;
  DeviceInputs inputs;
};

// Held across the device operations (an asynchronous lock).
struct DeviceSlot {
  base::async::Mutex mu;
  std::optional<DeviceState> state;  // under mu
};

// The device context of a CoreHandle: the instance group (which receives the
// loops) and the device slot.
struct DeviceContext {
  std::shared_ptr<TaskGroup> group;
  std::shared_ptr<DeviceSlot> slot = std::make_shared<DeviceSlot>();
};

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<Device>>> create_device(
      DeviceSettings settings) = 0;
  // Spawns the read and write loops into ctx.group with keep_open set.
  virtual base::Result<DeviceLoops> start_device_loops(const DeviceContext& ctx,
                                                       std::shared_ptr<Device> device,
                                                       DeviceInputs inputs,
                                                       context::DeviceMode mode) = 0;
  virtual boost::asio::awaitable<base::Result<void>> set_device_ip(Device& device, base::Ipv4 ip,
                                                                   uint8_t prefix_len) = 0;
  // Reports its own problems in the program log.
  virtual boost::asio::awaitable<void> reconcile_system_routes(Device& device, Routes routes) = 0;
  virtual boost::asio::awaitable<base::Result<void>> set_device_mtu(Device& device,
                                                                    uint16_t mtu) = 0;
  virtual base::Result<std::string> read_device_name(Device& device) = 0;
  virtual base::Result<void> set_device_name(Device& device, const std::string& name) = 0;
};

// The tap MAC of a virtual address: 02:00 followed by its four octets.
std::array<uint8_t, 6> mac_from_ipv4(base::Ipv4 ip);

}  // namespace qel_core::core
