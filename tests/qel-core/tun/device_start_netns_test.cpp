// The device start after registration on real TUN and TAP devices: the
// device start rules of the recording backend, checked again in the kernel.

#include <gtest/gtest.h>

#include "qel-core/core/core_env.h"
#include "qel_core/core/device_start.h"
#include "qel_core/tun/device_backend_linux.h"
#include "support/netns_util.h"

namespace {

namespace asio = boost::asio;
using asio::any_io_executor;
using asio::awaitable;
using core_env::small_config;
using qel_core::context::DeviceMode;
using qel_core::core::CoreHandle;

std::string sh(std::vector<std::string> argv) {
  std::string out;
  support::run_command(std::move(argv), &out);
  return out;
}

struct Seen {
  std::string link, addr, routes, after_link, after_routes, second_error;
  bool started = false;
};

Seen run_device_start(DeviceMode mode, std::optional<std::string> name,
                      std::optional<uint16_t> mtu) {
  Seen seen;
  test_support::RecordingServices rec;
  auto services = rec.services();
  services.device = std::make_shared<qel_core::tun::LinuxDeviceBackend>();
  core_env::in_namespace("qel-tun", [&](any_io_executor ex) -> awaitable<void> {
    auto config = small_config(mode);
    config.tun_name = name;
    config.mtu = mtu;
    config.input = {*qel_core::context::InputRoute::parse("192.168.7.0/24,10.26.0.7")};
    auto started_op = core_env::start(ex, config, services);
    auto started = co_await std::move(started_op);
    EXPECT_TRUE(started.handle);
    if (!started.handle) co_return;
    auto& core = **started.handle;
    auto op = qel_core::core::start_device(core);
    auto net = co_await std::move(op);
    EXPECT_TRUE(net) << net.error().full();
    seen.started = net.has_value();
    const std::string dev = name.value_or(mode == DeviceMode::Tap ? "tap0" : "tun0");
    seen.link = sh({"ip", "link", "show", dev});
    seen.addr = sh({"ip", "-4", "addr", "show", dev});
    seen.routes = sh({"ip", "route"});
    auto again_op = qel_core::core::start_device(core);
    auto again = co_await std::move(again_op);
    if (!again) seen.second_error = again.error().full();
    {
      auto stop = CoreHandle::shutdown(std::move(*started.handle));
      co_await std::move(stop);
    }
    seen.after_link = sh({"ip", "link", "show", dev});
    seen.after_routes = sh({"ip", "route"});
  });
  return seen;
}

TEST(DeviceStartOnTun, TunWithNameMtuAddressAndRoutes) {
  QEL_REQUIRE_NETNS();
  auto seen = run_device_start(DeviceMode::Tun, "qel9", 1400);
  ASSERT_TRUE(seen.started);
  EXPECT_NE(seen.link.find("mtu 1400"), std::string::npos) << seen.link;
  EXPECT_NE(seen.link.find(",UP"), std::string::npos) << seen.link;
  EXPECT_NE(seen.addr.find("inet 10.26.0.5/24"), std::string::npos) << seen.addr;
  EXPECT_NE(seen.routes.find("192.168.7.0/24 via 10.26.0.7 dev qel9"), std::string::npos)
      << seen.routes;
  EXPECT_EQ(seen.second_error, "start_device requires tun/tap mode and can only be called once");
  // The stop deletes the route and closes the device.
  EXPECT_EQ(seen.after_routes.find("192.168.7.0/24"), std::string::npos) << seen.after_routes;
  EXPECT_NE(seen.after_link.find("does not exist"), std::string::npos) << seen.after_link;
}

TEST(DeviceStartOnTun, TapTakesTheMacOfTheAddress) {
  QEL_REQUIRE_NETNS();
  auto seen = run_device_start(DeviceMode::Tap, std::nullopt, std::nullopt);
  ASSERT_TRUE(seen.started);
  EXPECT_NE(seen.link.find("link/ether 02:00:0a:1a:00:05"), std::string::npos) << seen.link;
  EXPECT_NE(seen.link.find("mtu 1380"), std::string::npos) << seen.link;
  EXPECT_NE(seen.addr.find("inet 10.26.0.5/24"), std::string::npos) << seen.addr;
}

}  // namespace
