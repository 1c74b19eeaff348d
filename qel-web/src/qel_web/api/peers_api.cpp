/*
 * Builds the peers answer for a running instance. handle_peers gathers three sources from its core
 * snapshot: clients pushed by the server side, identities known to the peer side, and the client
 * list fetched from the servers. merge_peers folds them into one record per virtual IPv4 in that
 * order, each later source overwriting or merging into the earlier ones. Live details such as the
 * route, NAT, probe totals and traffic come from a lookup closure over the snapshot, and
 * record_json renders each record.
 */
#include <map>

#include <boost/asio/awaitable.hpp>

#include "base/socket_addr.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/tunnel_core/p2p/peer_side.h"
#include "qel_core/tunnel_core/p2p/transport/punch_info.h"
#include "qel_core/tunnel_core/server/rpc.h"
#include "qel_core/tunnel_core/server/server_side.h"
#include "qel_web/api/view_api.h"
#include "qel_web/instances/core_network.h"

namespace qel_web::api {
namespace {

using Json = nlohmann::ordered_json;
using qel_core::protocol::ClientType;

// A record starts offline, as QEL, with time 0 and key_equal 0, until a source sets its fields.
struct PeerRecord {
  std::optional<std::string> name;
  bool online = false;
  std::string version;
  ClientType client_type = ClientType::Qel;
  int64_t last_connected_time = 0;
  int32_t key_equal = 0;
  std::vector<base::Ipv4Net> subnets;
  PeerDetails details;
};

// Only Ikev2 and Wireguard get their own text; Qel and any value outside the switch read "QEL".
std::string_view client_type_text(ClientType t) {
  switch (t) {
    case ClientType::Ikev2:
      return "IKEV2";
    case ClientType::Wireguard:
      return "WIREGUARD";
    case ClientType::Qel:
      break;
  }
  return "QEL";
}

Json nat_json(const qel_core::protocol::NatInfo& nat) {
  Json j;
  j["nat_type"] = std::string(qel_core::protocol::to_string(nat.nat_type));
  Json ips = Json::array();
  for (const auto& ip : nat.public_ips) ips.push_back(ip.to_string());
  j["public_ips"] = std::move(ips);
  j["ipv6"] = nat.ipv6 ? Json(base::ipv6_to_string(*nat.ipv6)) : Json(nullptr);
  return j;
}

Json packet_loss_json(uint64_t sent, uint64_t received) {
  Json j;
  j["sent"] = sent;
  j["received"] = received;
  // Neither rounded nor clamped: more answers than probes read below zero.
  j["loss_rate"] = sent > 0 ? 1.0 - double(received) / double(sent) : 0.0;
  return j;
}

// Each nullable field is null when the lookup or the sources gave nothing for it.
Json record_json(base::Ipv4 ip, const PeerRecord& r) {
  Json j;
  j["ip"] = ip.to_string();
  j["name"] = r.name ? Json(*r.name) : Json(nullptr);
  j["online"] = r.online;
  j["route"] = r.details.route ? route_detail_json(*r.details.route) : Json(nullptr);
  j["version"] = r.version;
  j["client_type"] = std::string(client_type_text(r.client_type));
  j["last_connected_time"] = r.last_connected_time;
  j["key_equal"] = r.key_equal;
  j["nat_info"] = r.details.nat ? nat_json(*r.details.nat) : Json(nullptr);
  j["packet_loss"] = r.details.probes
                         ? packet_loss_json(r.details.probes->first, r.details.probes->second)
                         : Json(nullptr);
  if (r.details.traffic) {
    Json t;
    t["tx_bytes"] = r.details.traffic->tx_bytes;
    t["rx_bytes"] = r.details.traffic->rx_bytes;
    j["traffic"] = std::move(t);
  } else {
    j["traffic"] = nullptr;
  }
  Json subnets = Json::array();
  for (const auto& n : r.subnets) subnets.push_back(n.to_string());
  j["advertised_subnets"] = std::move(subnets);
  return j;
}

}  // namespace

// 0 for any non-QEL client; otherwise 1 when both signs exist and match, 5 when both exist and
// differ, 2 when neither exists, 3 when only the own sign exists and 4 when only the peer's does.
int32_t key_equal(const std::optional<std::string>& own, const std::optional<std::string>& peer,
                  ClientType type) {
  if (type != ClientType::Qel) return 0;
  if (own && peer) return *own == *peer ? 1 : 5;
  if (!own && !peer) return 2;
  return own ? 3 : 4;
}

Json merge_peers(const PeerSources& sources, const PeerLookup& lookup) {
  // Keyed by address: the map's order is the answer's (numeric, octet by octet).
  std::map<base::Ipv4, PeerRecord> records;
  // The pushed client_type is numeric: 1 is Ikev2, 2 is Wireguard and any other value is Qel. A
  // peer counts as online when the push says so or when a relay route to it exists. A repeated
  // address keeps its last entry.
  for (const auto& e : sources.pushed) {
    PeerRecord r;
    r.client_type = e.client_type == 1   ? ClientType::Ikev2
                    : e.client_type == 2 ? ClientType::Wireguard
                                         : ClientType::Qel;
    r.details = lookup(e.ip);
    r.online = e.online || r.details.route.has_value();
    records.insert_or_assign(e.ip, std::move(r));
  }
  // A new address gets a full lookup. An address already pushed keeps its NAT, probe and traffic
  // details and only refreshes the route. Either way the record is marked online, takes the
  // identity's name, version and subnets, and keeps the client type it had.
  for (const auto& p : sources.identities) {
    auto [it, fresh] = records.try_emplace(p.node_ip);
    auto& r = it->second;
    r.details = fresh ? lookup(p.node_ip)
                      : PeerDetails{lookup(p.node_ip).route, r.details.nat, r.details.probes,
                                    r.details.traffic};
    r.name = p.identity.name;
    r.version = p.identity.version;
    r.subnets = p.identity.advertised_subnets;
    r.online = true;
  }
  // Each fetched client replaces the whole record. The name and version fall back to the earlier
  // record only when the fetched one is empty, and the subnets always come from the earlier
  // record. The client type, the time and key_equal come from the server. The details are looked
  // up afresh.
  for (const auto& c : sources.fetched) {
    PeerRecord r;
    auto old = records.find(c.ip);
    if (!c.name.empty())
      r.name = c.name;
    else if (old != records.end())
      r.name = old->second.name;
    if (!c.version.empty())
      r.version = c.version;
    else if (old != records.end())
      r.version = old->second.version;
    if (old != records.end()) r.subnets = old->second.subnets;
    r.client_type = c.client_type;
    // The servers' value, copied bit for bit into a signed number.
    r.last_connected_time = static_cast<int64_t>(c.last_connected_time);
    r.key_equal = key_equal(sources.own_key_sign, c.key_sign, c.client_type);
    r.details = lookup(c.ip);
    r.online = c.online || r.details.route.has_value();
    records.insert_or_assign(c.ip, std::move(r));
  }
  Json out = Json::array();
  for (const auto& [ip, r] : records) out.push_back(record_json(ip, r));
  return out;
}

boost::asio::awaitable<ApiResponse> handle_peers(AppState state, FileReq req) {
  // The snapshot is copied under the state lock, which is released at once.
  auto snapshot = state.instances->running_snapshot_of(req.file_name);
  // A null or non-core snapshot means the instance is not running.
  const auto* snap = dynamic_cast<const CoreSnapshot*>(snapshot.get());
  if (!snap) co_return ApiResponse::error("QEL not running");
  const auto& ctx = snap->ctx;
  std::optional<qel_core::context::CoreConfig> config;
  if (ctx.config) config = ctx.config->get();

  PeerSources sources;
  if (config) sources.own_key_sign = config->key_sign();
  if (ctx.server) sources.pushed = ctx.server->clients->snapshot();
  if (ctx.peer) sources.identities = ctx.peer->identities->snapshot();
  // The server list is fetched only when the configuration names servers and a server side exists;
  // the fetch is awaited before any lookup runs.
  if (config && !config->server.empty() && ctx.server) {
    auto fetch =
        qel_core::tunnel_core::server::fetch_client_list(ctx.server->servers, ctx.server->rpc);
    sources.fetched = co_await std::move(fetch);
  }
  // Each lookup holds only its own table's lock.
  auto traffic = snap->traffic;
  // The closure holds references to ctx and traffic, which outlive it because merge_peers finishes
  // before the handler returns.
  const auto lookup = [&ctx, &traffic](base::Ipv4 ip) {
    PeerDetails d;
    if (ctx.peer) {
      d.route = ctx.peer->routes->relay_route(ip, nullptr);
      d.nat = ctx.peer->peer_nat_infos->get(ip);
      d.probes = ctx.peer->counters->totals_of(ip);
    }
    if (traffic) {
      if (auto t = traffic->get(ip)) d.traffic = *t;
    }
    return d;
  };
  co_return ApiResponse::success(merge_peers(sources, lookup));
}

}  // namespace qel_web::api
