#pragma once
// What the instance tests share: a namespace of their own with a
// multi-thread runtime inside it, a small configuration, the descriptor count
// of the process, and a start with recording plug-ins.

#include <dirent.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_core/context/core_config.h"
#include "qel_core/core/core_handle.h"
#include "qel_core/core/core_start.h"
#include "qel_core/core/task_group.h"
#include "qel_core/log_manager.h"
#include "support/netns_util.h"
#include "support/recording_core_services.h"
#include "support/run_mt.h"

namespace core_env {

namespace asio = boost::asio;
using qel_core::context::CoreConfig;
using qel_core::context::DeviceMode;

// Open descriptors of this process.
inline int fd_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

inline CoreConfig small_config(DeviceMode mode = DeviceMode::No) {
  CoreConfig c;
  c.server = {
      qel_core::context::ServerAddress{"127.0.0.1:9", qel_core::context::ProtocolType::TlsTcp}};
  c.network_code = "net";
  c.device_id = "device";
  c.device_name = "node";
  c.device_mode = mode;
  return c;
}

// Runs `body` (returning awaitable<void>) on a 4-thread runtime in a new
// namespace; `before` runs on the namespace's thread before the runtime starts.
inline void in_namespace(const char* prefix,
                         std::function<asio::awaitable<void>(asio::any_io_executor)> body,
                         std::function<void()> before = {}) {
  auto ns = support::NetNs::create(prefix);
  ASSERT_TRUE(ns) << ns.error().full();
  std::exception_ptr failure;
  const bool entered = ns->run_inside([&] {
    try {
      if (before) before();
      test_async::run_mt([&](asio::any_io_executor ex) { return body(ex); });
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(entered);
  if (failure) std::rethrow_exception(failure);
}

// The runtime opens its reactor's descriptors on first use; counting starts after that.
inline asio::awaitable<void> warm_up(asio::any_io_executor ex) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  asio::steady_timer t(ex, std::chrono::milliseconds(0));
  co_await t.async_wait(asio::use_awaitable);
}

struct Started {
  std::shared_ptr<qel_core::core::TaskGroup> group;
  std::shared_ptr<qel_core::InstanceLog> log;
  // The web layer's side of the route source (the route watch runs while it is read).
  std::optional<base::async::WatchReceiver<qel_core::core::Routes>> routes;
  base::Result<std::unique_ptr<qel_core::core::CoreHandle>> handle;
};

inline asio::awaitable<Started> start(asio::any_io_executor ex, CoreConfig config,
                                      qel_core::core::CoreServices services) {
  auto group = qel_core::core::TaskGroup::create(ex);
  auto log = qel_core::InstanceLog::create("test");
  auto [tx, rx] = base::async::watch<qel_core::core::Routes>({});
  auto source = std::make_shared<base::async::WatchSender<qel_core::core::Routes>>(std::move(tx));
  auto op = qel_core::core::Core::start(std::move(config), group, log, std::move(source),
                                        std::move(services));
  auto r = co_await std::move(op);
  co_return Started{group, log, std::move(rx), std::move(r)};
}

}  // namespace core_env
