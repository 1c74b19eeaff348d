#pragma once
// The configuration-file routes: list, read, save and delete the TOML files
// of the configuration directory "qel_config".
//
//   GET    /api/config/list                 -> [{"file_name","config_name"}, ...]
//   GET    /api/config?file_name=N          -> the file's text
//   POST   /api/config {"file_name"?, "config"} -> null
//   DELETE /api/config?file_name=N          -> null

#include <boost/asio/awaitable.hpp>

#include "qel_web/api_response.h"
#include "qel_web/http/router.h"
#include "qel_web/instances/instance_registry.h"

namespace qel_web::api {

boost::asio::awaitable<ApiResponse> handle_config_list();
boost::asio::awaitable<ApiResponse> handle_get_config(FileReq req);
boost::asio::awaitable<ApiResponse> handle_save_config(SaveConfigReq req);
boost::asio::awaitable<ApiResponse> handle_delete_config(AppState state, FileReq req);

void add_config_routes(http::Router& router, const AppState& state);

}  // namespace qel_web::api
