#include "support/recording_device.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "qel_core/core/task_group.h"

namespace test_support {

namespace asio = boost::asio;
using qel_core::core::Device;

namespace {

std::string mode_text(qel_core::context::DeviceMode m) {
  switch (m) {
    case qel_core::context::DeviceMode::No:
      return "no";
    case qel_core::context::DeviceMode::Tun:
      return "tun";
    case qel_core::context::DeviceMode::Tap:
      return "tap";
  }
  // Reached only for a value outside the three listed enumerators.
  return "?";
}

// Stand-in for the device write loop: takes what the instance sends to the device.
asio::awaitable<void> drain(std::shared_ptr<qel_core::core::DeviceChannelHolder> holder) {
  std::optional<base::async::Receiver<base::TransmissionBuffer>> rx;
  {
    std::lock_guard lock(holder->mu);
    rx = holder->rx;
  }
  if (!rx) co_return;
  while (co_await rx->receive()) {
  }
}

// Never finishes on its own, and holding the device pointer keeps the device alive for as long as
// the task exists.
asio::awaitable<void> idle(std::shared_ptr<Device>) {
  base::async::Notify never;
  co_await never.wait();
}

}  // namespace

std::vector<std::string> RecordingDeviceBackend::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingDeviceBackend::calls_of(const std::string& prefix) const {
  std::vector<std::string> out;
  // Filters a snapshot from calls(), so mu_ is not held while matching.
  for (auto& c : calls()) {
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

void RecordingDeviceBackend::fail_next(const std::string& what, std::string text) {
  std::lock_guard lock(mu_);
  failures_.emplace_back(what, std::move(text));
}

void RecordingDeviceBackend::record(std::string line) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(line));
}

// Queue order decides: after fail_next("set_device_mtu", "a") and fail_next("set_device_mtu",
// "b"), the first call fails with "a", the second with "b", and the third succeeds. Entries for
// other calls stay queued.
std::optional<std::string> RecordingDeviceBackend::take_failure(const std::string& what) {
  std::lock_guard lock(mu_);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->first == what) {
      auto text = std::move(it->second);
      failures_.erase(it);
      return text;
    }
  }
  return std::nullopt;
}

asio::awaitable<base::Result<std::shared_ptr<Device>>> RecordingDeviceBackend::create_device(
    qel_core::core::DeviceSettings s) {
  // An absent MAC prints as "-"; otherwise six bytes print as lowercase two-digit hex joined by
  // colons.
  std::string mac = "-";
  if (s.mac) {
    const auto& m = *s.mac;
    mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4],
                      m[5]);
  }
  record(fmt::format("create_device name={} mode={} mtu={} mac={}", s.name.value_or("-"),
                     mode_text(s.mode), s.mtu, mac));
  // The call stays recorded even when it is made to fail.
  if (auto f = take_failure("create_device")) co_return base::fail(base::ErrorKind::Other, *f);
  // "qel-tun0" is used when the settings name no device.
  co_return std::make_shared<RecordingDevice>(s.name.value_or("qel-tun0"));
}

base::Result<qel_core::core::DeviceLoops> RecordingDeviceBackend::start_device_loops(
    const qel_core::core::DeviceContext& ctx, std::shared_ptr<Device> device,
    qel_core::core::DeviceInputs inputs, qel_core::context::DeviceMode mode) {
  record(fmt::format("start_device_loops mode={}", mode_text(mode)));
  if (auto f = take_failure("start_device_loops")) return base::fail(base::ErrorKind::Other, *f);
  qel_core::core::DeviceLoops loops;
  loops.read = ctx.group->spawn(idle(device), true);
  loops.write = ctx.group->spawn(drain(inputs.channel), true);
  loops.restarting = std::make_shared<std::atomic<bool>>(false);
  loops.device = std::move(device);
  return loops;
}

asio::awaitable<base::Result<void>> RecordingDeviceBackend::set_device_ip(Device&, base::Ipv4 ip,
                                                                          uint8_t prefix_len) {
  record(fmt::format("set_device_ip {}/{}", ip, prefix_len));
  if (auto f = take_failure("set_device_ip")) co_return base::fail(base::ErrorKind::Other, *f);
  co_return base::Result<void>{};
}

asio::awaitable<void> RecordingDeviceBackend::reconcile_system_routes(
    Device&, qel_core::core::Routes routes) {
  // Only the number of routes is recorded, and this call has no failure hook.
  record(fmt::format("reconcile_system_routes {}", routes.size()));
  co_return;
}

asio::awaitable<base::Result<void>> RecordingDeviceBackend::set_device_mtu(Device&, uint16_t mtu) {
  record(fmt::format("set_device_mtu {}", mtu));
  if (auto f = take_failure("set_device_mtu")) co_return base::fail(base::ErrorKind::Other, *f);
  co_return base::Result<void>{};
}

base::Result<std::string> RecordingDeviceBackend::read_device_name(Device& device) {
  record("read_device_name");
  if (auto f = take_failure("read_device_name")) return base::fail(base::ErrorKind::Other, *f);
  // The lock is taken only after take_failure and record, since both lock mu_ themselves and it is
  // not recursive.
  std::lock_guard lock(mu_);
  return adapter_name.value_or(device.name());
}

base::Result<void> RecordingDeviceBackend::set_device_name(Device& device,
                                                           const std::string& name) {
  record(fmt::format("set_device_name {}", name));
  if (auto f = take_failure("set_device_name")) return base::fail(base::ErrorKind::Other, *f);
  // Assumes the device came from create_device of this backend.
  static_cast<RecordingDevice&>(device).rename(name);
  std::lock_guard lock(mu_);
  adapter_name = name;
  return {};
}

}  // namespace test_support
