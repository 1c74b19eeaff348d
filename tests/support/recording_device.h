#pragma once
// A device backend that creates no device: it records every call as one line
// of text, can be told to fail a call, and runs stand-in loops that drain the
// device channel. The device-start rules run on it here and on the real TUN
// backend in the device tests.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel_core/core/device_backend.h"

namespace test_support {

class RecordingDevice : public qel_core::core::Device {
 public:
  explicit RecordingDevice(std::string name) : name_(std::move(name)) {}
  std::string name() const override {
    std::lock_guard lock(mu_);
    return name_;
  }
  void rename(std::string n) {
    std::lock_guard lock(mu_);
    name_ = std::move(n);
  }

 private:
  mutable std::mutex mu_;
  std::string name_;
};

class RecordingDeviceBackend : public qel_core::core::DeviceBackend {
 public:
  // The calls so far, e.g. "create_device name=- mode=tun mtu=1380 mac=-".
  std::vector<std::string> calls() const;
  // Lines of calls() that start with `prefix`.
  std::vector<std::string> calls_of(const std::string& prefix) const;
  // The next call of `what` (e.g. "create_device") fails with `text`.
  void fail_next(const std::string& what, std::string text);
  // The adapter name read_device_name reports (the created name by default).
  std::optional<std::string> adapter_name;

  boost::asio::awaitable<base::Result<std::shared_ptr<qel_core::core::Device>>> create_device(
      qel_core::core::DeviceSettings settings) override;
  base::Result<qel_core::core::DeviceLoops> start_device_loops(
      const qel_core::core::DeviceContext& ctx, std::shared_ptr<qel_core::core::Device> device,
      qel_core::core::DeviceInputs inputs, qel_core::context::DeviceMode mode) override;
  boost::asio::awaitable<base::Result<void>> set_device_ip(qel_core::core::Device& device,
                                                           base::Ipv4 ip,
                                                           uint8_t prefix_len) override;
  boost::asio::awaitable<void> reconcile_system_routes(qel_core::core::Device& device,
                                                       qel_core::core::Routes routes) override;
  boost::asio::awaitable<base::Result<void>> set_device_mtu(qel_core::core::Device& device,
                                                            uint16_t mtu) override;
  base::Result<std::string> read_device_name(qel_core::core::Device& device) override;
  base::Result<void> set_device_name(qel_core::core::Device& device,
                                     const std::string& name) override;

 private:
  void record(std::string line);
  // The failure queued for `what`, taken.
  std::optional<std::string> take_failure(const std::string& what);

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::deque<std::pair<std::string, std::string>> failures_;
};

}  // namespace test_support
