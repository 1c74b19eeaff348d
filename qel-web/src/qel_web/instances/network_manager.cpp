#include "qel_web/instances/network_manager.h"

#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "qel_core/context/effective_config.h"
#include "qel_web/instances/running_configs.h"

namespace qel_web {
namespace {

const base::log::Logger& network_manager_log() {
  static const auto log = base::log::get("qel_web::service_http");
  return log;
}

using Wake = std::variant<base::Result<void>, base::Result<RuntimeChange>>;

boost::asio::awaitable<Wake> race(InstanceNetwork& net, RuntimeChangeApplier& applier) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (net.wait_end() || applier.next_change(net));
  if (r.index() == 0) co_return Wake(std::in_place_index<0>, std::move(std::get<0>(r)));
  co_return Wake(std::in_place_index<1>, std::move(std::get<1>(r)));
}

// The next wake-up under the network's lock: the end of the core (or a
// closed source), or a change to apply.
boost::asio::awaitable<Wake> next_wake(NetworkEntry& entry, RuntimeChangeApplier* applier) {
  auto guard = co_await entry.mu.lock();
  if (!applier) co_return Wake(std::in_place_index<0>, co_await entry.net->wait_end());
  // On a strand of its own, like every race of two operations here.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto op = boost::asio::co_spawn(strand, race(*entry.net, *applier), boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

// Applies one change; false when the instance has no core afterwards.
boost::asio::awaitable<bool> apply_change(const AppState& state, const std::string& file_name,
                                          NetworkEntry& entry, RuntimeChangeApplier& applier,
                                          RuntimeChange change) {
  auto routes = change.inbound_routes;
  base::Result<void> applied;
  bool has_core = true;
  {
    auto guard = co_await entry.mu.lock();
    auto op = applier.apply(*entry.net, std::move(change));
    applied = co_await std::move(op);
    has_core = entry.net->has_core();
  }
  if (!applied) {
    auto line = fmt::format("应用运行期变化失败: {}", applied.error().full());
    SPDLOG_LOGGER_WARN(network_manager_log(), "{}", line);
    state.instances->instance_log_info(file_name, line);
    co_return has_core;
  }
  state.instances->instance_log_info(file_name,
                                     fmt::format("已应用运行期变化（入栈路由 {} 条）", routes));
  std::optional<std::string> text;
  {
    auto guard = co_await entry.mu.lock();
    auto config = co_await entry.net->load_config();
    if (config) text = qel_core::context::render_effective_config(*config, {.mask_password = true});
  }
  if (text) state.instances->store_effective_config(file_name, std::move(*text));
  co_return has_core;
}

}  // namespace

boost::asio::awaitable<void> network_manager_task(AppState state, std::string file_name,
                                                  RunGuard run_guard,
                                                  std::shared_ptr<NetworkEntry> entry,
                                                  std::shared_ptr<RuntimeChangeApplier> applier) {
  while (true) {
    auto wait = next_wake(*entry, applier.get());
    auto wake = co_await std::move(wait);
    if (wake.index() == 0) {
      auto& end = std::get<0>(wake);
      if (!end)
        SPDLOG_LOGGER_WARN(network_manager_log(), "运行期变化监听结束: {}", end.error().full());
      break;
    }
    auto& change = std::get<1>(wake);
    if (!change) {
      SPDLOG_LOGGER_WARN(network_manager_log(), "运行期变化监听结束: {}", change.error().full());
      break;
    }
    auto apply = apply_change(state, file_name, *entry, *applier, std::move(*change));
    if (!co_await std::move(apply)) break;  // a failed rebuild: handled as a stopped core
  }
  state.instances->take_network_info_if(file_name, entry);
  entry.reset();
  run_guard.release();
  auto update = running_configs_update(file_name);
  co_await std::move(update);
  SPDLOG_LOGGER_INFO(network_manager_log(), "Network manager stopped.");
}

}  // namespace qel_web
