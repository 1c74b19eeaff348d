#pragma once
// The subscription routes of server-managed configurations:
//
//   GET  /api/subscription/status?file_name=N            -> SubscriptionStatusResponse
//   POST /api/subscription/overrides/clear {"file_name","fields"?} -> the same, afresh
//   POST /api/subscription/preview {"subscription"}      -> what the link would run
//   POST /api/subscription/detach {"file_name"}          -> null (the file made plain)

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel_web/api_response.h"
#include "qel_web/http/router.h"
#include "qel_web/instances/instance_registry.h"

namespace qel_web::api {

struct ClearOverridesReq {
  std::string file_name;
  std::optional<std::vector<std::string>> fields;  // null: everything but the kept keys
  static base::Result<ClearOverridesReq> from_json(const nlohmann::json& doc);
};

struct PreviewReq {
  std::string subscription;
  static base::Result<PreviewReq> from_json(const nlohmann::json& doc);
};

// Top-level keys of the local text whose values the server text does not
// carry equally (identity keys never), in ascending byte order.
base::Result<std::vector<std::string>> local_override_keys(std::string_view server_toml,
                                                           std::string_view local_toml);

boost::asio::awaitable<ApiResponse> handle_subscription_status(AppState state, FileReq req);
boost::asio::awaitable<ApiResponse> handle_subscription_clear_overrides(AppState state,
                                                                        ClearOverridesReq req);
boost::asio::awaitable<ApiResponse> handle_subscription_preview(PreviewReq req);
boost::asio::awaitable<ApiResponse> handle_subscription_detach(FileReq req);

void add_subscription_routes(http::Router& router, const AppState& state);

}  // namespace qel_web::api
