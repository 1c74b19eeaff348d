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
#include "qel_web/subscription/state_writer.h"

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

// What runs after a change, read in the same section of the network's lock
// as the change itself.
struct AfterChange {
  std::shared_ptr<RunningSnapshot> snapshot;  // null: no core any more
  std::shared_ptr<GroupStopper> stopper;
  std::shared_ptr<const qel_core::context::ManagedConfigUpdate> running;
};

// The instance being managed and the state file's account of it.
struct Managed {
  std::string file_name;
  uint64_t generation = 0;
  std::shared_ptr<subscription::StateWriter> state_writer;
  // The delivery the state file last recorded as applied.
  std::shared_ptr<const qel_core::context::ManagedConfigUpdate> recorded;

  void record(const base::Result<void>& applied, const AfterChange& after,
              const std::shared_ptr<const qel_core::context::ManagedConfigUpdate>& tried) {
    if (!state_writer) return;
    if (applied) {
      if (after.running && (!recorded || *recorded != *after.running)) {
        state_writer->applied(*after.running);
        recorded = after.running;
      }
      return;
    }
    // A route change that failed under the delivery that already runs is
    // not a failed revision.
    if (tried && (!after.running || *tried != *after.running)) {
      state_writer->failed(tried->revision, applied.error().full());
    }
  }
};

// Applies one change; false when the instance has no core afterwards.
boost::asio::awaitable<bool> apply_change(const AppState& state, Managed& m, NetworkEntry& entry,
                                          RuntimeChangeApplier& applier, RuntimeChange change) {
  const auto& file_name = m.file_name;
  auto routes = change.inbound_routes;
  auto tried = change.managed;
  base::Result<void> applied;
  AfterChange after;
  bool stop_asked = false;
  {
    auto guard = co_await entry.mu.lock();
    auto op = applier.apply(*entry.net, std::move(change));
    applied = co_await std::move(op);
    if (entry.net->has_core()) {
      after.snapshot = entry.net->running_snapshot();
      after.stopper = entry.net->group_stopper();
      after.running = entry.net->running_update();
    }
    // Read after the change: a stop asked from outside while it ran is what
    // cut it short, whether it met a rebuild or a change applied in place.
    stop_asked = entry.net->stopping();
  }
  // Info, peers, routes, the subscription status, stop and restart read the
  // core that runs now, never one a rebuild has stopped.
  state.instances->replace_running(file_name, m.generation, after.snapshot, after.stopper);
  const bool has_core = after.snapshot != nullptr;
  // The instance ends as the stop asked: nothing failed.
  if (stop_asked && (!applied || !has_core)) co_return false;
  m.record(applied, after, tried);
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

boost::asio::awaitable<void> network_manager_task(
    AppState state, std::string file_name, RunGuard run_guard, std::shared_ptr<NetworkEntry> entry,
    std::shared_ptr<RuntimeChangeApplier> applier,
    std::shared_ptr<subscription::StateWriter> state_writer) {
  Managed managed{file_name, run_guard.generation(), std::move(state_writer), nullptr};
  {
    // What the start recorded: the delivery the core was built from.
    auto guard = co_await entry->mu.lock();
    managed.recorded = entry->net->running_update();
  }
  if (const auto& hook = state.instances->timings().before_first_change_wait) {
    co_await hook(*entry->net);
  }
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
    auto apply = apply_change(state, managed, *entry, *applier, std::move(*change));
    // A rebuild that failed or met a stop: the run ends as a stopped core's.
    if (!co_await std::move(apply)) break;
  }
  state.instances->take_network_info_if(file_name, entry);
  entry.reset();
  // The name leaves the record while this generation still reads running:
  // no new start can come up before the removal lands and lose its own
  // entry to it, and whoever waits for the stopped status (a stop, a
  // restart) finds the record already written.
  auto update = running_configs_update(file_name);
  co_await std::move(update);
  run_guard.release();
  SPDLOG_LOGGER_INFO(network_manager_log(), "Network manager stopped.");
}

}  // namespace qel_web
