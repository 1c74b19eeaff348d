#pragma once
// The instance routes: start, stop, restart, the instance list, start status,
// instance log, effective configuration and removal of a stopped instance.
//
//   POST   /api/start    {"file_name"}  -> null (the start runs on)
//   POST   /api/stop     {"file_name"}  -> null
//   POST   /api/restart  {"file_name"}  -> null (the new start runs on)
//   GET    /api/instances               -> [{"file_name","config_name","status"}]
//   GET    /api/start/status?file_name= -> {"status"}
//   GET    /api/instance/logs?file_name= -> [{"level","message","time"}]
//   GET    /api/instance/config?file_name= -> the effective configuration text
//   DELETE /api/instance?file_name=     -> null

#include <boost/asio/awaitable.hpp>

#include "qel_web/api_response.h"
#include "qel_web/http/router.h"
#include "qel_web/instances/instance_registry.h"

namespace qel_web::api {

boost::asio::awaitable<ApiResponse> handle_start(AppState state, FileReq req);
boost::asio::awaitable<ApiResponse> handle_stop(AppState state, FileReq req);
boost::asio::awaitable<ApiResponse> handle_restart(AppState state, FileReq req);
ApiResponse handle_instances(const AppState& state);
ApiResponse handle_start_status(const AppState& state, const FileReq& req);
ApiResponse handle_instance_logs(const AppState& state, const FileReq& req);
ApiResponse handle_instance_config(const AppState& state, const FileReq& req);
ApiResponse handle_remove_instance(const AppState& state, const FileReq& req);

void add_instance_routes(http::Router& router, const AppState& state);

// Every route of this directory (configuration files, instances and their views).
void add_state_routes(http::Router& router, const AppState& state);

}  // namespace qel_web::api
