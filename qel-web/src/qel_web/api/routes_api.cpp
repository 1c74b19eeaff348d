/*
 * Renders the peer side's route table for the routes request and registers the three view routes:
 * info, peers and routes. route_detail_json is also used for each record in the peers answer.
 */
#include <boost/asio/awaitable.hpp>

#include "qel_core/tunnel_core/p2p/peer_side.h"
#include "qel_web/api/route_util.h"
#include "qel_web/api/view_api.h"
#include "qel_web/instances/core_network.h"

namespace qel_web::api {

nlohmann::ordered_json route_detail_json(const qel_core::tunnel_core::p2p::Route& route) {
  nlohmann::ordered_json j;
  j["addr"] = route.key.to_string();
  j["protocol"] = std::string(corvane::endpoint::to_string(route.key.protocol));
  // The hop count; the table's computed preference is not shown.
  j["metric"] = route.hops;
  j["rtt"] = route.rtt;
  j["loss_rate"] = route.loss;
  return j;
}

// Each table entry becomes an address with its routes, in the snapshot's order. A running core
// without a peer side answers an empty array, still as success.
ApiResponse handle_routes(const AppState& state, const FileReq& req) {
  auto snapshot = state.instances->running_snapshot_of(req.file_name);
  const auto* core = dynamic_cast<const CoreSnapshot*>(snapshot.get());
  if (!core) return ApiResponse::error("QEL not running");
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  if (core->ctx.peer) {
    for (const auto& [ip, routes] : core->ctx.peer->routes->snapshot()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& r : routes) list.push_back(route_detail_json(r));
      nlohmann::ordered_json item;
      item["ip"] = ip.to_string();
      item["routes"] = std::move(list);
      data.push_back(std::move(item));
    }
  }
  return ApiResponse::success(std::move(data));
}

// Info and peers are coroutines passed through respond; routes runs synchronously and converts its
// envelope directly.
void add_view_routes(http::Router& router, const AppState& state) {
  router.get("/api/info", http::with_query<FileReq>([state](FileReq r) {
               return respond(handle_info(state, std::move(r)));
             }));
  router.get("/api/peers", http::with_query<FileReq>([state](FileReq r) {
               return respond(handle_peers(state, std::move(r)));
             }));
  router.get("/api/routes", http::with_query<FileReq>(
                                [state](FileReq r) -> boost::asio::awaitable<http::Response> {
                                  co_return handle_routes(state, r).into_response();
                                }));
}

}  // namespace qel_web::api
