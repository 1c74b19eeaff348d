/*
 * Starts one configured instance and hands it to its network manager. spawn_run_task launches
 * run_aborted_by detached, which runs run_to_end inside until_stopped on the handle's abort token;
 * run_to_end then runs run_instance_task. run_instance_task runs run_steps and sends a single
 * outcome. run_steps takes the network entry and starts the device under the entry's lock. It then
 * fills the run slot, marks the instance running under a RunGuard and records the delivery and the
 * effective config. Next it adds the name to the running-configs record. Finally it spawns
 * network_manager_task, moving the guard and the entry into it.
 */
#include "qel_web/instances/run_task.h"

#include <fmt/format.h>

#include "base/async/deadline.h"
#include "base/async/spawn.h"
#include "base/error.h"
#include "base/log.h"
#include "qel_core/context/effective_config.h"
#include "qel_web/instances/core_network.h"
#include "qel_web/instances/network_manager.h"
#include "qel_web/instances/running_configs.h"
#include "qel_web/instances/runtime_change.h"
#include "qel_web/subscription/state_writer.h"

namespace qel_web {
namespace {

const base::log::Logger& run_task_log() {
  static const auto log = base::log::get("qel_web::service_http");
  return log;
}

// What the device start leaves for the later steps.
struct Started {
  Registration registration;
  qel_core::context::DeviceMode mode = qel_core::context::DeviceMode::Tun;
  // Moved into the RunningInstance that fills the run slot, so later readers of the slot see the
  // core that was just started.
  std::shared_ptr<RunningSnapshot> snapshot;
  std::shared_ptr<GroupStopper> stopper;
  // The delivery the core was built from; null for a plain instance, in which case the state file
  // gets no applied record at start.
  std::shared_ptr<const qel_core::context::ManagedConfigUpdate> running;
};

// The lock covers the start and every read after it, so mode, snapshot, stopper and delivery all
// come from the same core. A start that succeeded but left no core is still reported as a failure.
boost::asio::awaitable<base::Result<Started>> start_device(const AppState& state,
                                                           const std::string& file_name,
                                                           NetworkEntry& entry) {
  auto guard = co_await entry.mu.lock();
  auto registered = co_await entry.net->start_device();
  if (!registered) {
    const auto& e = registered.error();
    SPDLOG_LOGGER_ERROR(run_task_log(), "Register failed: {}", e.full());
    state.instances->instance_log_info(file_name, fmt::format("注册失败:{}", e.full()));
    co_return base::failf(base::ErrorKind::Other, "注册失败：{}", e.full());
  }
  if (!entry.net->has_core()) co_return base::fail(base::ErrorKind::Other, "配置管理器 API 不可用");
  co_return Started{*registered, entry.net->device_mode(), entry.net->running_snapshot(),
                    entry.net->group_stopper(), entry.net->running_update()};
}

// Loads and renders under the lock but stores after releasing it, with the password masked. A
// failed load stores nothing, so the previously stored text stays.
boost::asio::awaitable<void> store_effective_config(const AppState& state,
                                                    const std::string& file_name,
                                                    NetworkEntry& entry) {
  std::optional<std::string> text;
  {
    auto guard = co_await entry.mu.lock();
    auto config = co_await entry.net->load_config();
    if (config) text = qel_core::context::render_effective_config(*config, {.mask_password = true});
  }
  if (text) state.instances->store_effective_config(file_name, std::move(*text));
}

boost::asio::awaitable<base::Result<void>> run_steps(AppState state, const RunTaskInputs& in) {
  auto& registry = *state.instances;
  auto entry = registry.network_info_of(in.file_name);
  if (!entry) co_return base::fail(base::ErrorKind::Other, "配置管理器不可用");
  auto device = start_device(state, in.file_name, *entry);
  auto started = co_await std::move(device);
  if (!started) co_return base::fail(std::move(started.error()));

  // The stop handles are published right after the device start, before the run slot is filled or
  // the instance is marked running.
  registry.set_group_stopper(in.file_name, started->stopper);
  const auto& reg = started->registration;
  registry.instance_log_info(in.file_name, fmt::format("注册成功 {}/{}", reg.ip, reg.prefix_len));
  SPDLOG_LOGGER_INFO(run_task_log(), "Network Started: {}/{}", reg.ip, reg.prefix_len);
  if (started->mode == qel_core::context::DeviceMode::No)
    registry.instance_log_info(in.file_name, "device_mode=no，不创建虚拟网卡");
  else
    registry.instance_log_info(
        in.file_name,
        fmt::format("创建并应用 {} 虚拟网卡成功", qel_core::context::to_string(started->mode)));

  RunningInstance running{in.display_name, in.file_name, in.config, std::move(started->snapshot)};
  if (auto r = registry.fill_run_slot(in.file_name, in.generation, std::move(running)); !r)
    co_return base::fail(std::move(r.error()));
  // The guard exists only once the slot holds this generation. If mark_running refuses, the guard
  // is released here and the failure goes back to run_instance_task, which then calls
  // stop_starting.
  RunGuard run_guard(state.instances, in.file_name, in.generation);
  if (!registry.mark_running(in.file_name, in.generation)) {
    run_guard.release();
    co_return base::fail(base::ErrorKind::Other, "实例启动完成时 generation 已失效");
  }
  // The network manager seeds Managed::recorded from the same running_update and records only a
  // delivery that differs from it, so this one is not written twice.
  if (in.state_writer && started->running) in.state_writer->applied(*started->running);

  auto store = store_effective_config(state, in.file_name, *entry);
  co_await std::move(store);
  // Added only after the effective config is stored. The network manager removes the name again
  // when the run ends, before it releases the run guard.
  auto record = running_configs_add(in.file_name);
  co_await std::move(record);

  auto ex = co_await boost::asio::this_coro::executor;
  // Changes at run time reach the program's core; other networks only end.
  auto applier = core_network_info(*entry->net) ? core_change_applier() : nullptr;
  // From here on, the manager task owns the run guard and the entry. run_steps returns success at
  // once without waiting for the manager.
  base::async::spawn_logged(
      ex,
      network_manager_task(state, in.file_name, std::move(run_guard), std::move(entry),
                           std::move(applier), in.state_writer),
      run_task_log(), "network manager");
  co_return base::Result<void>{};
}

// until_stopped races operations with a result.
boost::asio::awaitable<bool> run_to_end(AppState state, RunTaskInputs inputs,
                                        StartGuard start_guard,
                                        base::async::OneshotSender<RunOutcome> outcome) {
  auto task = run_instance_task(std::move(state), std::move(inputs), std::move(start_guard),
                                std::move(outcome));
  co_await std::move(task);
  co_return true;
}

// The run task under its abort handle: an abort cancels it at its current
// wait, its frame unwinds and its guards run.
boost::asio::awaitable<void> run_aborted_by(TaskHandle handle, AppState state, RunTaskInputs inputs,
                                            StartGuard start_guard,
                                            base::async::OneshotSender<RunOutcome> outcome) {
  auto body = base::async::until_stopped(
      handle.abort_token(),
      run_to_end(std::move(state), std::move(inputs), std::move(start_guard), std::move(outcome)));
  co_await std::move(body);
  // Runs once until_stopped has returned; the bool from run_to_end is discarded.
  handle.mark_finished();
}

}  // namespace

// stop_starting runs with the failure text before the start guard is released and the outcome is
// sent. On success, the start guard is only destroyed with the frame.
boost::asio::awaitable<void> run_instance_task(AppState state, RunTaskInputs inputs,
                                               StartGuard start_guard,
                                               base::async::OneshotSender<RunOutcome> outcome) {
  auto steps = run_steps(state, inputs);
  auto result = co_await std::move(steps);
  if (result) {
    outcome.send(std::nullopt);
    co_return;
  }
  const auto text = result.error().full();
  SPDLOG_LOGGER_ERROR(run_task_log(), "Failed to start QEL network: {}", text);
  state.instances->stop_starting(inputs.file_name, inputs.generation,
                                 fmt::format("启动失败: {}", text));
  start_guard.release();
  outcome.send(text);
}

// The spawned task gets its own copy of the handle, which it marks finished; the caller aborts
// through the returned one.
TaskHandle spawn_run_task(const boost::asio::any_io_executor& ex, AppState state,
                          RunTaskInputs inputs, StartGuard start_guard,
                          base::async::OneshotSender<RunOutcome> outcome) {
  TaskHandle handle;
  base::async::spawn_logged(ex,
                            run_aborted_by(handle, std::move(state), std::move(inputs),
                                           std::move(start_guard), std::move(outcome)),
                            run_task_log(), "run task");
  return handle;
}

}  // namespace qel_web
