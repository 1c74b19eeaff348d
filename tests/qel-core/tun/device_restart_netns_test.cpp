// Replacing the device of a running instance: on a real TUN device in a
// namespace of its own (name, address, routes, MTU, descriptors over many
// restarts), and the refusals and failures on the recording backend.

#include "qel_core/tun/device_restart.h"

#include <gtest/gtest.h>

#include "qel-core/core/core_env.h"
#include "qel_core/core/device_start.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core_wiring.h"
#include "support/netns_util.h"

namespace {

namespace asio = boost::asio;
using asio::any_io_executor;
using asio::awaitable;
using core_env::small_config;
using qel_core::context::CoreConfig;
using qel_core::context::DeviceMode;
using qel_core::core::CoreHandle;

std::string sh(std::vector<std::string> argv) {
  std::string out;
  support::run_command(std::move(argv), &out);
  return out;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string last_line(const qel_core::InstanceLog& log) {
  auto e = log.entries();
  return e.empty() ? std::string() : e.back().message;
}

CoreConfig device_config(DeviceMode mode) {
  auto config = small_config(mode);
  config.tun_name = "qel9";
  config.mtu = 1400;
  config.input = {*qel_core::context::InputRoute::parse("192.168.7.0/24,10.26.0.7")};
  return config;
}

// The change that drops the device name.
CoreConfig without_name(const CoreHandle& core) {
  auto next = core.config;
  next.tun_name.reset();
  return next;
}

awaitable<base::Result<void>> restart(CoreHandle& core, const CoreConfig& next) {
  auto routes = core.ctx.route_state->combined();
  auto op = qel_core::tun::restart_device(core, next, std::move(routes));
  co_return co_await std::move(op);
}

TEST(DeviceRestart, TunComesBackUnderTheDefaultNameWithAddressAndRoutes) {
  QEL_REQUIRE_NETNS();
  core_env::in_namespace("qel-restart", [&](any_io_executor ex) -> awaitable<void> {
    co_await core_env::warm_up(ex);
    // The program's own parts; a fixed address needs no server.
    auto config = device_config(DeviceMode::Tun);
    config.ip = qel_core::context::VirtualIp{base::Ipv4(10, 26, 0, 5), 24};
    config.udp_stun.clear();
    config.tcp_stun.clear();
    auto started_op = core_env::start(ex, config, qel_core::wired_core_services());
    auto started = co_await std::move(started_op);
    EXPECT_TRUE(started.handle);
    if (!started.handle) co_return;
    auto& core = **started.handle;
    {
      auto op = qel_core::core::start_device(core);
      auto net = co_await std::move(op);
      EXPECT_TRUE(net) << net.error().full();
    }
    EXPECT_TRUE(has(sh({"ip", "link", "show", "qel9"}), "mtu 1400"));
    const auto old_read = core.device.slot->state->read_loop.id;

    auto r = co_await restart(core, without_name(core));
    EXPECT_TRUE(r) << r.error().full();
    EXPECT_EQ(last_line(*core.log), "已重启虚拟网卡");
    EXPECT_EQ(core.config.tun_name, std::nullopt);
    EXPECT_TRUE(has(sh({"ip", "link", "show", "qel9"}), "does not exist"));
    const auto link = sh({"ip", "link", "show", "tun0"});
    EXPECT_TRUE(has(link, "mtu 1400")) << link;
    EXPECT_TRUE(has(link, ",UP")) << link;
    const auto addr = sh({"ip", "-4", "addr", "show", "tun0"});
    EXPECT_TRUE(has(addr, "inet 10.26.0.5/24")) << addr;
    const auto routes = sh({"ip", "route"});
    EXPECT_TRUE(has(routes, "192.168.7.0/24 via 10.26.0.7 dev tun0")) << routes;
    EXPECT_NE(core.device.slot->state->read_loop.id, old_read) << "new loops";
    EXPECT_FALSE(core.group->is_closed()) << "the old loops' end did not stop the instance";

    // Many restarts keep the descriptor count (each old device closes).
    {
      auto r1 = co_await restart(core, without_name(core));
      EXPECT_TRUE(r1);
    }
    const int before = core_env::fd_count();
    for (int i = 0; i < 50; ++i) {
      auto ri = co_await restart(core, without_name(core));
      EXPECT_TRUE(ri) << i << ": " << ri.error().full();
      if (!ri) break;
    }
    EXPECT_EQ(core_env::fd_count(), before);
    const auto after = sh({"ip", "-4", "addr"});
    EXPECT_TRUE(has(after, "inet 10.26.0.5/24")) << after;
    EXPECT_FALSE(core.group->is_closed());
    auto stop = CoreHandle::shutdown(std::move(*started.handle));
    co_await std::move(stop);
  });
}

TEST(DeviceRestart, RefusalsAndFailuresKeepTheOldDevice) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  core_env::in_namespace("qel-restart", [&](any_io_executor ex) -> awaitable<void> {
    // Device mode no: nothing to restart.
    {
      auto started_op = core_env::start(ex, device_config(DeviceMode::No), rec.services());
      auto started = co_await std::move(started_op);
      EXPECT_TRUE(started.handle);
      if (!started.handle) co_return;
      auto& core = **started.handle;
      auto r = co_await restart(core, without_name(core));
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().full(), "当前为无虚拟网卡模式，没有可重启的虚拟网卡任务");
      }
      auto stop = CoreHandle::shutdown(std::move(*started.handle));
      co_await std::move(stop);
    }
    auto started_op = core_env::start(ex, device_config(DeviceMode::Tun), rec.services());
    auto started = co_await std::move(started_op);
    EXPECT_TRUE(started.handle);
    if (!started.handle) co_return;
    auto& core = **started.handle;
    // Before the device start.
    {
      auto r = co_await restart(core, without_name(core));
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().full(), "虚拟网卡尚未启动");
      }
    }
    {
      auto op = qel_core::core::start_device(core);
      auto net = co_await std::move(op);
      EXPECT_TRUE(net);
    }
    const auto device = core.device.slot->state->device;
    // A device that cannot be made: nothing recorded, so the next change tries again.
    rec.device->fail_next("create_device", "no room");
    auto next = without_name(core);
    next.mtu = 1300;
    {
      auto r = co_await restart(core, next);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().full(), "no room");
      }
    }
    EXPECT_EQ(core.config.tun_name, std::optional<std::string>("qel9"));
    EXPECT_EQ(core.config.mtu, std::optional<uint16_t>(1400));
    EXPECT_TRUE(core.ctx.config->get() == core.config) << "the slot lags the running configuration";
    EXPECT_EQ(core.device.slot->state->device, device);
    // Loops already told to stop.
    core.device.slot->state->restarting->store(true);
    {
      auto r = co_await restart(core, next);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().full(), "虚拟网卡已经暂停");
      }
    }
    EXPECT_EQ(core.device.slot->state->device, device);
    core.device.slot->state->restarting->store(false);
    // Then it works, with the change's MTU; no name set, the MTU falls back.
    {
      auto r = co_await restart(core, next);
      EXPECT_TRUE(r) << r.error().full();
    }
    EXPECT_EQ(core.config.mtu, std::optional<uint16_t>(1300));
    EXPECT_EQ(core.config.tun_name, std::nullopt);
    // The info answer reads the slot: it shows the new MTU and no name.
    EXPECT_TRUE(core.ctx.config->get() == core.config) << "the slot lags the running configuration";
    EXPECT_EQ(rec.device->calls_of("create_device").back(),
              "create_device name=- mode=tun mtu=1300 mac=-");
    next.mtu.reset();
    core.config.mtu.reset();
    {
      auto r = co_await restart(core, next);
      EXPECT_TRUE(r) << r.error().full();
    }
    EXPECT_EQ(rec.device->calls_of("create_device").back(),
              "create_device name=- mode=tun mtu=1380 mac=-");
    auto stop = CoreHandle::shutdown(std::move(*started.handle));
    co_await std::move(stop);
  });
}

TEST(DeviceRestart, TapWithoutAnAddressHasNoMac) {
  QEL_REQUIRE_NETNS();
  test_support::RecordingServices rec;
  rec.registration->kind = test_support::RegistrationScript::Kind::KeepPending;
  core_env::in_namespace("qel-restart", [&](any_io_executor ex) -> awaitable<void> {
    auto started_op = core_env::start(ex, device_config(DeviceMode::Tap), rec.services());
    auto started = co_await std::move(started_op);
    EXPECT_TRUE(started.handle);
    if (!started.handle) co_return;
    auto& core = **started.handle;
    auto r = co_await restart(core, without_name(core));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().full(), "网络尚未注册，无法确定 TAP 网卡 MAC");
    }
    auto stop = CoreHandle::shutdown(std::move(*started.handle));
    co_await std::move(stop);
  });
}

}  // namespace
