/*
 * Builds the answer for one instance's info request. handle_info reads the registry's view and,
 * when the view compares its file, compares the configuration file on the pool against the
 * document its start kept. It then starts from empty_info's full set of fields. When the view
 * holds a CoreSnapshot, fill_running overwrites those fields from the running core, calling
 * fill_clients and fill_from_config. The key order of the answer is fixed once by empty_info,
 * because an ordered_json assignment to an existing key keeps that key's place.
 */
#include <boost/asio/awaitable.hpp>

#include "base/socket_addr.h"
#include "qel_core/context/config_value.h"
#include "qel_core/context/start_config.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/tunnel_core/p2p/peer_side.h"
#include "qel_core/tunnel_core/server/server_side.h"
#include "qel_web/api/view_api.h"
#include "qel_web/instances/core_network.h"
#include "qel_web/instances/file_store.h"
#include "qel_web/pool_work.h"

namespace qel_web::api {
namespace {

using Json = nlohmann::ordered_json;
using qel_core::context::CoreConfig;

// Reported as "mtu" only when a running configuration leaves its mtu unset; an empty slot reports
// null instead.
constexpr uint16_t kDefaultMtu = 1380;

// Each element goes through its own to_string, in the container's order; an empty container gives
// [] rather than null.
Json strings(const auto& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i.to_string());
  return out;
}

// Every field with its value for an empty run slot, in the answer's order.
Json empty_info(const InstanceView& v) {
  // Every key the fill functions write already exists here, so they replace values without moving
  // them; a new field must be added here as well to keep a fixed place.
  Json j;
  j["name"] = "";
  j["version"] = kVersion;
  j["ip"] = nullptr;
  j["prefix_len"] = nullptr;
  j["gateway"] = nullptr;
  j["device_id"] = "";
  j["status"] = to_string(v.status);
  j["current_config_name"] = nullptr;
  j["current_config_file"] = nullptr;
  j["online_client_num"] = 0;
  j["offline_client_num"] = 0;
  j["direct_client_num"] = 0;
  j["server_info"] = Json::array();
  j["nat_type"] = nullptr;
  j["public_ipv6"] = nullptr;
  j["public_ipv4s"] = Json::array();
  j["network_code"] = nullptr;
  j["mtu"] = nullptr;
  j["fec"] = nullptr;
  j["compress"] = nullptr;
  j["encrypt"] = nullptr;
  j["rtx"] = nullptr;
  j["allow_ikev2"] = false;
  j["allow_wireguard"] = false;
  j["tunnel_listen_addrs"] = Json::array();
  j["input"] = Json::array();
  j["output"] = Json::array();
  j["automatic_input"] = Json::array();
  j["config_changed"] = v.config_changed;
  return j;
}

void fill_from_config(Json& j, const CoreConfig& c) {
  j["name"] = c.device_name;
  j["device_id"] = c.device_id;
  j["network_code"] = c.network_code;
  j["mtu"] = c.mtu.value_or(kDefaultMtu);
  j["fec"] = c.fec;
  j["compress"] = c.compress;
  // Only whether a password is set is reported, never the password itself.
  j["encrypt"] = c.password.has_value();
  j["rtx"] = c.rtx;
  j["allow_ikev2"] = c.allow_ikev2;
  j["allow_wireguard"] = c.allow_wireguard;
  j["input"] = strings(c.input);
  j["output"] = strings(c.output);
}

void fill_clients(Json& j, const qel_core::core::CoreContext& ctx) {
  // Without a server side the three counts stay 0 and server_info stays the empty array from
  // empty_info.
  if (!ctx.server) return;
  uint64_t online = 0, offline = 0, direct = 0;
  // Each client counts once as online or offline, and also as direct when the peer side holds a
  // one-hop route to it; for example, three clients, two online, one of them with a hops == 1
  // route, give 2, 1 and 1.
  for (const auto& e : ctx.server->clients->snapshot()) {
    (e.online ? online : offline) += 1;
    // Without a peer side the online and offline counts still run, but direct stays 0.
    if (!ctx.peer) continue;
    auto routes = ctx.peer->routes->routes_of(e.ip);
    if (routes &&
        std::any_of(routes->begin(), routes->end(), [](const auto& r) { return r.hops == 1; })) {
      ++direct;
    }
  }
  j["online_client_num"] = online;
  j["offline_client_num"] = offline;
  j["direct_client_num"] = direct;
  Json servers = Json::array();
  for (const auto& [id, s] : ctx.server->status->snapshot()) {
    Json e;
    e["server"] = qel_core::context::server_display(s.server);
    e["connected"] = s.online;
    e["server_rtt"] = s.rtt ? Json(*s.rtt) : Json(nullptr);
    e["server_version"] = s.server_version ? Json(*s.server_version) : Json(nullptr);
    servers.push_back(std::move(e));
  }
  j["server_info"] = std::move(servers);
}

void fill_running(Json& j, const InstanceView& v, const CoreSnapshot& snap) {
  const auto& ctx = snap.ctx;
  std::optional<CoreConfig> config;
  if (ctx.config) config = ctx.config->get();
  fill_clients(j, ctx);
  // A NAT object whose snapshot is empty leaves nat_type, public_ipv6 and public_ipv4s at their
  // empty values.
  if (auto nat = ctx.nat ? ctx.nat->snapshot() : std::nullopt) {
    j["nat_type"] = std::string(qel_core::protocol::to_string(nat->nat_type));
    j["public_ipv6"] = nat->ipv6 ? Json(base::ipv6_to_string(*nat->ipv6)) : Json(nullptr);
    j["public_ipv4s"] = strings(nat->public_ips);
  }
  if (auto net = ctx.virtual_net ? ctx.virtual_net->get() : std::nullopt) {
    j["ip"] = net->ip.to_string();
    j["prefix_len"] = net->prefix_len;
    j["gateway"] = net->gateway ? Json(net->gateway->to_string()) : Json(nullptr);
  }
  // Without a configuration, name, device_id and the other configured fields keep empty_info's
  // values.
  if (config) fill_from_config(j, *config);
  // Always replaced with a fresh array, so it is empty when the context has no local endpoints.
  Json listen = Json::array();
  if (ctx.local_endpoints) {
    for (const auto& [addr, protocol] : ctx.local_endpoints->get()) {
      Json e;
      e["protocol"] = protocol;
      e["address"] = base::to_string(addr);
      listen.push_back(std::move(e));
    }
  }
  j["tunnel_listen_addrs"] = std::move(listen);
  if (ctx.route_state) j["automatic_input"] = strings(ctx.route_state->learned());
  // The configuration name and file come from the view's record of the run, not from the core
  // snapshot.
  j["current_config_name"] = v.run_config_name ? Json(*v.run_config_name) : Json(nullptr);
  j["current_config_file"] = v.run_file_name ? Json(*v.run_file_name) : Json(nullptr);
}

// Whether the configuration file, as it reads now, differs from the document
// its start kept; a file that cannot be read or parsed does. On the pool.
bool file_differs(const std::string& file_name, const qel_core::context::ConfigValue& started) {
  // An invalid name counts as changed without touching the file system.
  if (!is_valid_file_name(file_name)) return true;
  auto text = files::read_regular_file(qel_core::context::config_file_path(file_name));
  if (!text) return true;
  auto doc = qel_core::context::parse_toml_tree(*text);
  // A read or parse failure counts as changed; otherwise the parsed tree is compared with the
  // started one through toml_equal.
  return !doc || !qel_core::context::toml_equal(*doc, started);
}

}  // namespace

boost::asio::awaitable<ApiResponse> handle_info(AppState state, FileReq req) {
  auto& registry = *state.instances;
  // The record first: a name without one never reaches the file system. A
  // start recorded while the file was compared kept another document: the
  // file is compared with that one.
  auto view = registry.view_of(req.file_name);
  std::shared_ptr<const qel_core::context::ConfigValue> compared;
  bool changed = false;
  // On the first pass compared is null, so the file is read whenever the view compares it. If a
  // restart kept a new document during the read, the view is fetched again and the file is
  // compared once more against the new document. With compares_file false no read happens and
  // changed stays false.
  while (view && view->compares_file && view->started_document != compared) {
    compared = view->started_document;
    auto compare =
        on_pool([name = req.file_name, compared] { return file_differs(name, *compared); });
    changed = co_await std::move(compare);
    view = registry.view_of(req.file_name);
  }
  if (!view) co_return ApiResponse::error("实例不存在");
  // The result is false whenever the view does not compare its file, whatever the loop computed.
  view->config_changed = view->compares_file && changed;
  Json data = empty_info(*view);
  // Any other snapshot type, or none, leaves the empty-slot values next to the status.
  if (const auto* snap = dynamic_cast<const CoreSnapshot*>(view->snapshot.get())) {
    fill_running(data, *view, *snap);
  }
  co_return ApiResponse::success(std::move(data));
}

}  // namespace qel_web::api
