/*
 * HTTP handlers for the instance lifecycle and its per-instance read views, plus the registration
 * of every route group of this directory. Start and restart validate the name, check that the file
 * exists, reserve a generation from the registry and spawn the start on the current executor,
 * answering before it finishes. Stop, and the stop inside a restart, hold the name's op_lock when
 * the registry hands one out, cancel any pending start and then stop the instance. The read
 * handlers answer directly from the registry and the log store.
 */
#include "qel_web/api/instance_api.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "base/async/spawn.h"
#include "base/log.h"
#include "qel_core/context/start_config.h"
#include "qel_web/api/config_api.h"
#include "qel_web/api/route_util.h"
#include "qel_web/api/subscription_api.h"
#include "qel_web/api/view_api.h"
#include "qel_web/instances/running_configs.h"
#include "qel_web/instances/start_task.h"
#include "qel_web/instances/stop.h"

namespace qel_web::api {
namespace {

// Created on first call and shared by every handler here.
const base::log::Logger& instance_api_log() {
  static const auto log = base::log::get("qel_web::service_http");
  return log;
}

// Runs after handle_restart has already answered, so a failed start can only be logged.
boost::asio::awaitable<void> restart_instance_task(AppState state, std::string file_name,
                                                   std::filesystem::path path,
                                                   uint64_t generation) {
  auto start = start_instance(state, file_name, std::move(path), generation);
  auto r = co_await std::move(start);
  if (!r)
    SPDLOG_LOGGER_ERROR(instance_api_log(), "重启 QEL 实例 {} 失败: {}", file_name, r.error().full);
}

ApiResponse ok() { return ApiResponse::success(); }

}  // namespace

boost::asio::awaitable<ApiResponse> handle_start(AppState state, FileReq req) {
  if (!is_valid_file_name(req.file_name)) co_return ApiResponse::error("Invalid file name");
  auto path = qel_core::context::config_file_path(req.file_name);
  if (!config_file_exists(path)) co_return ApiResponse::error("Config file not found");
  // A failed reservation answers its error text and nothing is spawned; the generation goes to the
  // start so it can be told apart from other starts of the same name.
  auto generation = state.instances->reserve(req.file_name);
  if (!generation) co_return ApiResponse::error(generation.error().full());
  auto ex = co_await boost::asio::this_coro::executor;
  spawn_start(ex, state, req.file_name, path, *generation);
  // Success means the start was spawned, not that it finished; its progress is read through
  // /api/start/status.
  co_return ok();
}

boost::asio::awaitable<ApiResponse> handle_stop(AppState state, FileReq req) {
  auto& registry = *state.instances;
  const auto& name = req.file_name;
  // An already stopped instance only has its leftover network info taken and answers an error,
  // without taking the lock.
  if (registry.status(name) == InstanceStatus::Stopped) {
    registry.take_network_info(name);
    co_return ApiResponse::error("Qel stopped");
  }
  std::optional<base::async::Mutex::Guard> op_guard;
  // The guard lives until the handler returns, so the stop and the running-configs update both run
  // under the lock; a name with no op_lock proceeds unlocked.
  if (auto lock = registry.op_lock(name)) op_guard.emplace(co_await lock->lock());
  // Looked at before the cancel: a cancelled start unregisters its own
  // network at once, which must not turn this stop into "实例不存在".
  bool present =
      registry.network_info_of(name) || registry.status(name) == InstanceStatus::Starting;
  registry.cancel_start(name);
  if (!present) co_return ApiResponse::error("实例不存在");
  auto stop = stop_instance(state, name);
  if (auto r = co_await std::move(stop); !r) co_return ApiResponse::error(r.error().full());
  // Reached only after a successful stop; a failed stop returns before the running configurations
  // are updated.
  auto update = running_configs_update(name);
  co_await std::move(update);
  co_return ok();
}

boost::asio::awaitable<ApiResponse> handle_restart(AppState state, FileReq req) {
  auto& registry = *state.instances;
  const auto& name = req.file_name;
  if (!is_valid_file_name(name)) co_return ApiResponse::error("Invalid file name");
  auto path = qel_core::context::config_file_path(name);
  if (!config_file_exists(path)) co_return ApiResponse::error("Config file not found");
  // A stopped instance skips the lock and the stop and goes straight to reserve. The guard is
  // scoped to this block, so it is released before the new generation is reserved.
  if (registry.status(name) != InstanceStatus::Stopped) {
    std::optional<base::async::Mutex::Guard> op_guard;
    if (auto lock = registry.op_lock(name)) op_guard.emplace(co_await lock->lock());
    registry.cancel_start(name);
    auto stop = stop_instance(state, name);
    if (auto r = co_await std::move(stop); !r)
      co_return ApiResponse::error(fmt::format("停止旧网络实例失败: {}", r.error().full()));
  }
  auto generation = registry.reserve(name);
  if (!generation) co_return ApiResponse::error(generation.error().full());
  auto ex = co_await boost::asio::this_coro::executor;
  // The task is spawned on this coroutine's executor and awaits the start to its end after the
  // answer has been sent.
  base::async::spawn_logged(ex, restart_instance_task(state, name, path, *generation),
                            instance_api_log(), "restart task");
  co_return ok();
}

ApiResponse handle_instances(const AppState& state) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (auto& s : state.instances->summaries())
    data.push_back({{"file_name", std::move(s.file_name)},
                    {"config_name", std::move(s.config_name)},
                    {"status", to_string(s.status)}});
  return ApiResponse::success(std::move(data));
}

ApiResponse handle_start_status(const AppState& state, const FileReq& req) {
  // Any name, known or not, gets whatever status the registry reports for it.
  nlohmann::ordered_json data = {{"status", to_string(state.instances->status(req.file_name))}};
  return ApiResponse::success(std::move(data));
}

ApiResponse handle_instance_logs(const AppState& state, const FileReq& req) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (auto& e : state.logs->entries(req.file_name))
    data.push_back({{"level", qel_core::to_string(e.level)},
                    {"message", std::move(e.message)},
                    {"time", std::move(e.time)}});
  return ApiResponse::success(std::move(data));
}

ApiResponse handle_instance_config(const AppState& state, const FileReq& req) {
  auto text = state.instances->effective_config_of(req.file_name);
  // An empty result means the instance is not running or its configuration is not ready yet.
  if (!text) return ApiResponse::error("实例未运行或配置尚未就绪");
  return ApiResponse::success(std::move(*text));
}

ApiResponse handle_remove_instance(const AppState& state, const FileReq& req) {
  auto& registry = *state.instances;
  // Leftover network info is taken only from a stopped instance; remove_stopped's own error is
  // passed through as the answer.
  if (registry.status(req.file_name) == InstanceStatus::Stopped)
    registry.take_network_info(req.file_name);
  if (auto r = registry.remove_stopped(req.file_name); !r)
    return ApiResponse::error(r.error().full());
  return ok();
}

namespace {

// Adapts a synchronous handler into a service that reads FileReq from the query string; the
// handler is copied into the lambda.
template <class F>
http::Service plain_query(F f) {
  return http::with_query<FileReq>(
      [f](FileReq r) -> boost::asio::awaitable<http::Response> { co_return f(r).into_response(); });
}

}  // namespace

// AppState is captured by value in each lambda, so every route keeps its own copy. Mutating routes
// read a JSON body, and the read routes use the query.
void add_instance_routes(http::Router& router, const AppState& state) {
  router.post("/api/start", http::with_json<FileReq>([state](FileReq r) {
                return respond(handle_start(state, std::move(r)));
              }));
  router.post("/api/stop", http::with_json<FileReq>([state](FileReq r) {
                return respond(handle_stop(state, std::move(r)));
              }));
  router.post("/api/restart", http::with_json<FileReq>([state](FileReq r) {
                return respond(handle_restart(state, std::move(r)));
              }));
  router.get("/api/instances", [state](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return handle_instances(state).into_response();
  });
  router.get("/api/start/status",
             plain_query([state](const FileReq& r) { return handle_start_status(state, r); }));
  router.get("/api/instance/logs",
             plain_query([state](const FileReq& r) { return handle_instance_logs(state, r); }));
  router.get("/api/instance/config",
             plain_query([state](const FileReq& r) { return handle_instance_config(state, r); }));
  router.del("/api/instance",
             plain_query([state](const FileReq& r) { return handle_remove_instance(state, r); }));
}

void add_state_routes(http::Router& router, const AppState& state) {
  add_config_routes(router, state);
  add_subscription_routes(router, state);
  add_instance_routes(router, state);
  add_view_routes(router, state);
}

}  // namespace qel_web::api
