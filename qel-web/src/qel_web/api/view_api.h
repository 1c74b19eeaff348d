#pragma once
// The live views of one instance, read from the running core's shared state
// through the instance's running snapshot; the state lock is held only to
// copy the snapshot (and, for the info view, the record's few fields), never
// across a lookup in the core or a remote call.
//
//   GET /api/info?file_name=   -> the instance overview (card and detail panel)
//   GET /api/peers?file_name=  -> every known node, merged from three sources
//   GET /api/routes?file_name= -> the route table: [{"ip","routes":[...]}]

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_core/core/traffic_stats.h"
#include "qel_core/protocol/control_response.h"
#include "qel_core/protocol/nat_info.h"
#include "qel_core/protocol/peer_messages.h"
#include "qel_core/tunnel_core/p2p/route_table.h"
#include "qel_core/tunnel_core/server/status_table.h"
#include "qel_web/api_response.h"
#include "qel_web/http/router.h"
#include "qel_web/instances/instance_registry.h"

namespace qel_web::api {

// {"addr","protocol","metric","rtt","loss_rate"}: `metric` is the hop count,
// `loss_rate` the loss in 1/10000.
nlohmann::ordered_json route_detail_json(const qel_core::tunnel_core::p2p::Route& route);

// What the instance's own state says about one peer.
struct PeerDetails {
  std::optional<qel_core::tunnel_core::p2p::Route> route;  // the relay route
  std::optional<qel_core::protocol::NatInfo> nat;
  std::optional<std::pair<uint64_t, uint64_t>> probes;  // (sent, received)
  std::optional<qel_core::core::TrafficSample> traffic;
};
using PeerLookup = std::function<PeerDetails(base::Ipv4)>;

struct PeerSources {
  std::vector<qel_core::tunnel_core::server::ClientEntry> pushed;  // the servers' pushes
  std::vector<qel_core::protocol::PeerIdentity> identities;        // announced directly
  std::vector<qel_core::protocol::ClientInfo> fetched;             // asked of the servers
  std::optional<std::string> own_key_sign;
};

// 0 not compared (not a node), 1 equal, 2 neither has one, 3 only this
// node, 4 only the peer, 5 both differ.
int32_t key_equal(const std::optional<std::string>& own, const std::optional<std::string>& peer,
                  qel_core::protocol::ClientType type);

// One record per address, later sources over earlier ones, sorted by address.
nlohmann::ordered_json merge_peers(const PeerSources& sources, const PeerLookup& lookup);

boost::asio::awaitable<ApiResponse> handle_info(AppState state, FileReq req);
boost::asio::awaitable<ApiResponse> handle_peers(AppState state, FileReq req);
ApiResponse handle_routes(const AppState& state, const FileReq& req);

void add_view_routes(http::Router& router, const AppState& state);

}  // namespace qel_web::api
