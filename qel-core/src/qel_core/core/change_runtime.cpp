/*
 * Applies configuration changes to a running instance without a restart. apply_policy_change
 * builds a fresh settings snapshot from the next configuration, carries the current snapshot's
 * mappings, ranges and routes over, publishes it, then copies the policy keys into the running
 * configuration and its slot. apply_server_change acts only when the server list differs: it
 * checks that the instance group is still open, stores the new list, then awaits the server
 * plug-in's change_servers and logs each connection that plug-in reports as stopped or started.
 */
#include "qel_core/core/change_runtime.h"

// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log.h"
#include "qel_core/core/core_handle.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core/task_group.h"
#include "qel_core/log_manager.h"

namespace qel_core::core {

namespace asio = boost::asio;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::core::change_runtime");
  return log;
}

}  // namespace

void apply_policy_change(CoreHandle& core, const context::CoreConfig& next) {
  auto current = core.settings->load();
  // The core's existing FEC encoder is handed over only when `next` has FEC on; otherwise the
  // snapshot gets null.
  auto fresh = RuntimeSettings::from_config(next, next.fec ? core.fec : nullptr, {}, {});
  // What the policy does not own stays the same object.
  fresh.subnet_mapping = current->subnet_mapping;
  fresh.net_ranges = current->net_ranges;
  fresh.input = current->input;
  fresh.output = current->output;
  // The snapshot is stored before the running configuration is touched, so snapshot readers see
  // the new policy first.
  core.settings->store(std::move(fresh));

  // Only these policy keys are copied; server, ip and every other running key keep their values.
  auto& c = core.config;
  c.turn = next.turn;
  c.punch_model = next.punch_model;
  c.peer_address = next.peer_address;
  c.compress = next.compress;
  c.rtx = next.rtx;
  c.fec = next.fec;
  c.no_punch = next.no_punch;
  c.no_nat = next.no_nat;
  c.no_broadcast = next.no_broadcast;
  c.auto_sync_subnet = next.auto_sync_subnet;
  c.allow_mapping = next.allow_mapping;
  c.allow_ikev2 = next.allow_ikev2;
  c.allow_wireguard = next.allow_wireguard;
  c.udp_stun = next.udp_stun;
  c.tcp_stun = next.tcp_stun;
  // With no config slot, only the handle's own copy changes.
  if (core.ctx.config) set_current_config(*core.ctx.config, c);
  if (core.log) core.log->info("已应用策略类配置变更");
}

asio::awaitable<base::Result<void>> apply_server_change(
    CoreHandle& core, std::vector<context::ServerAddress> servers) {
  // An equal list skips every step but the final log line, so repeating the same change does
  // nothing.
  if (servers != core.config.server) {
    // Checked before anything is written, so a refusal leaves the running configuration as it was.
    if (!core.group || core.group->is_closed()) {
      co_return base::fail(base::ErrorKind::Closed, "服务端连接任务已停止，无法应用地址变更");
    }
    core.config.server = std::move(servers);
    if (core.ctx.config) set_current_config(*core.ctx.config, core.config);
    if (core.services.server) {
      auto moved_op = core.services.server->change_servers(core.ctx, core.config);
      auto moved = co_await std::move(moved_op);
      // A nullopt result (no server side) logs no per-server lines.
      if (moved) {
        for (const auto& [id, text] : moved->stopped) {
          SPDLOG_LOGGER_INFO(logger(), "已停止服务端连接任务: {} {}", id, text);
        }
        for (const auto& [id, text] : moved->started) {
          SPDLOG_LOGGER_INFO(logger(), "已为新增服务端创建连接任务: {} {}", id, text);
        }
      }
    }
  }
  if (core.log) core.log->info("已应用服务端地址变更");
  co_return base::Result<void>{};
}

}  // namespace qel_core::core
