/*
 * Stops an instance through its group stopper when it has one, or else by stopping its network
 * under the entry's lock. Either way the stop is bounded by stop_shutdown. It then takes the
 * network entry out of the registry and polls the status up to stop_poll_rounds times.
 */
#include "qel_web/instances/stop.h"

#include "base/async/deadline.h"
#include "base/async/sleep.h"

namespace qel_web {

boost::asio::awaitable<void> lock_and_stop(std::shared_ptr<NetworkEntry> entry) {
  auto guard = co_await entry->mu.lock();
  co_await entry->net->stop();
}

namespace {

boost::asio::awaitable<void> stop_group(std::shared_ptr<GroupStopper> stopper) {
  co_await stopper->stop_task_group();
}

}  // namespace

boost::asio::awaitable<base::Result<void>> stop_instance(AppState state, std::string file_name) {
  auto& registry = *state.instances;
  const auto& t = registry.timings();
  if (auto stopper = registry.group_stopper_of(file_name)) {
    auto op = base::async::with_deadline(t.stop_shutdown, stop_group(std::move(stopper)));
    // A time-out returns here, before take_network_info, so the entry stays in the registry.
    if (!co_await std::move(op))
      co_return base::fail(base::ErrorKind::TimedOut, "停止网络实例超时");
  } else if (auto entry = registry.network_info_of(file_name)) {
    auto op = base::async::with_deadline(t.stop_shutdown, lock_and_stop(std::move(entry)));
    if (!co_await std::move(op))
      co_return base::fail(base::ErrorKind::TimedOut, "停止网络实例超时");
  }
  registry.take_network_info(file_name);
  // The poll ends without an error even if the status never reaches Stopped.
  for (int round = 0; round < t.stop_poll_rounds; ++round) {
    if (registry.status(file_name) == InstanceStatus::Stopped) break;
    co_await base::async::sleep(t.stop_poll);
  }
  co_return base::Result<void>{};
}

}  // namespace qel_web
