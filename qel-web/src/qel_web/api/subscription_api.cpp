/*
 * Handlers for a configuration file managed by a subscription link: status, clearing local
 * overrides, previewing what a link's server serves, and detaching into a plain file. File reads,
 * TOML parsing and link parsing run on the pool through on_pool. The subscription record is read
 * through StateWriter or read_subscription_state. Files are written with write_managed_toml, or
 * through a staged replace under the path lock. Status and clear both end in status_answer, which
 * compares the local table with the record's remote TOML to list local overrides.
 */
#include "qel_web/api/subscription_api.h"

#include <algorithm>
#include <set>

#include "qel_core/context/config_value.h"
#include "qel_core/context/managed_overlay.h"
#include "qel_core/context/start_config.h"
#include "qel_core/context/subscription_link.h"
#include "qel_core/context/virtual_ip.h"
#include "qel_core/managed_config/preview.h"
#include "qel_core/tunnel_core/server/config_push.h"
#include "qel_web/api/route_util.h"
#include "qel_web/http/extract.h"
#include "qel_web/instances/core_network.h"
#include "qel_web/instances/file_store.h"
#include "qel_web/pool_work.h"
#include "qel_web/subscription/state_file.h"
#include "qel_web/subscription/state_writer.h"

namespace qel_web::api {

namespace {

using qel_core::context::ConfigValue;
using subscription::SubscriptionStateFile;

constexpr std::string_view kNoLink = "该配置没有订阅链接";
constexpr std::string_view kDetachNoLink = "配置没有订阅链接";
constexpr std::string_view kNothingApplied =
    "尚未有可保留的已应用配置；请先成功启动一次，或手动改为普通配置后再解除服务端管理";

// Keys that are never reported as overrides.
const std::set<std::string_view> kIdentityKeys = {"subscription", "network_code", "device_id", "ip",
                                                  "device_name"};
// The only keys a clear with no field list keeps.
const std::set<std::string_view> kKeptOnClear = {"subscription", "config_name", "event_script"};

// Sorted and deduplicated, so a key repeated in the table appears once and the override lists come
// out sorted.
std::vector<std::string> sorted_keys(const ConfigValue& table) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : table.entries) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The file's text and its table, or the answer that ends the request.
struct LocalFile {
  std::string text;
  ConfigValue table;
};

// Read and parsed on the pool.
base::Result<LocalFile> read_local_now(const std::string& file_name) {
  auto text = files::read_regular_file(qel_core::context::config_file_path(file_name));
  if (!text) return base::fail(std::move(text.error()));
  auto table = qel_core::context::parse_toml_tree(*text);
  if (!table) return base::fail(std::move(table.error()));
  return LocalFile{std::move(*text), std::move(*table)};
}

bool has_verified_sync_server_of(const AppState& state, const std::string& file_name) {
  auto snapshot = state.instances->running_snapshot_of(file_name);
  auto* core = dynamic_cast<const CoreSnapshot*>(snapshot.get());
  // False when the instance is not running, its snapshot is not a core one, or it has no server
  // side.
  if (!core || !core->ctx.server) return false;
  return qel_core::tunnel_core::server::has_verified_sync_server(*core->ctx.server);
}

// The local overrides (on the pool), or the error that ends the request.
base::Result<std::vector<std::string>> overrides_of(const std::string& remote_toml,
                                                    const LocalFile& local) {
  // With a remote TOML, a key is an override when it differs from the server's copy. Without one,
  // every non-identity key counts; for example, local keys ip, fec and mtu give ["fec", "mtu"].
  if (!remote_toml.empty()) return local_override_keys(remote_toml, local.text);
  std::vector<std::string> overrides;
  for (auto& key : sorted_keys(local.table)) {
    if (!kIdentityKeys.contains(key)) overrides.push_back(std::move(key));
  }
  return overrides;
}

// The status computation both routes share, once the record is read.
boost::asio::awaitable<ApiResponse> status_answer(const AppState& state,
                                                  const std::string& file_name, LocalFile local,
                                                  SubscriptionStateFile s) {
  // The local file is moved into the pool call and cannot be used after it.
  auto compare = on_pool([remote = std::move(s.remote_toml), local = std::move(local)] {
    return overrides_of(remote, local);
  });
  auto overrides = co_await std::move(compare);
  if (!overrides) co_return ApiResponse::error(overrides.error().full());
  // The network code and device id come from the registry, not from the file.
  auto [network_code, device_id] = state.instances->managed_identity_of(file_name);
  nlohmann::ordered_json data;
  data["file_name"] = file_name;
  data["network_code"] = network_code;
  data["device_id"] = device_id;
  data["target_revision"] = s.target_revision;
  data["acknowledged_revision"] = s.acknowledged_revision;
  data["applied_revision"] = s.applied_revision;
  data["local_overrides"] = std::move(*overrides);
  // Absent values are written as JSON null.
  data["failed_revision"] =
      s.failed_revision ? nlohmann::ordered_json(*s.failed_revision) : nlohmann::ordered_json();
  data["last_error"] =
      s.last_error ? nlohmann::ordered_json(*s.last_error) : nlohmann::ordered_json();
  data["config_sync_verified"] = has_verified_sync_server_of(state, file_name);
  co_return ApiResponse::success(std::move(data));
}

std::optional<std::string> link_text(const ConfigValue& table) {
  const auto* v = table.find("subscription");
  // A subscription value of any type other than a string counts as no link.
  if (!v || v->type != ConfigValue::Type::String) return std::nullopt;
  return v->s;
}

void remove_key(ConfigValue& table, std::string_view key) {
  // Removes every entry with that key, including duplicates.
  std::erase_if(table.entries, [&](const auto& e) { return e.first == key; });
}

ConfigValue text_value(std::string s) {
  ConfigValue v;
  v.type = ConfigValue::Type::String;
  v.s = std::move(s);
  return v;
}

// Steps 8 to 13 of a preview, once the server's envelope is in.
ApiResponse preview_answer(const qel_core::context::SubscriptionLink& link,
                           const qel_core::protocol::SubscriptionConfigEnvelope& envelope) {
  // The managed address is checked before the server's TOML is even parsed.
  auto ip = qel_core::context::virtual_ip_net(envelope.managed_ip, envelope.managed_prefix_len);
  if (!ip) return ApiResponse::error(ip.error().full());
  auto table = qel_core::context::parse_toml_tree(envelope.toml);
  if (!table) return ApiResponse::error("服务端配置 TOML 无效");
  if (table->type != ConfigValue::Type::Table)
    return ApiResponse::error("服务端配置 TOML 根节点必须是表");
  // These keys are stripped from the server's table, and the envelope's own network_code and
  // device_id are appended after the rest.
  for (std::string_view key : {"network_code", "device_id", "subscription", "event_script",
                               "config_name", "device_name"}) {
    remove_key(*table, key);
  }
  table->entries.emplace_back("network_code", text_value(envelope.network_code));
  table->entries.emplace_back("device_id", text_value(envelope.device_id));
  auto text = qel_core::context::write_toml_tree(*table);
  if (!text) return ApiResponse::error(text.error().full());
  // The text is written before the ip and device name are set on the parsed configuration, so
  // validate sees the envelope's values while the returned text does not carry them.
  auto config = qel_core::context::StartConfig::deserialize(*table);
  if (!config) return ApiResponse::error(config.error().full());
  config->ip = *ip;
  config->device_name = envelope.managed_device_name;
  if (auto valid = config->validate(); !valid) return ApiResponse::error(valid.error().full());
  nlohmann::ordered_json data;
  data["server"] = nlohmann::ordered_json::array({link.server});
  data["cert_mode"] = link.cert_mode;
  data["network_code"] = envelope.network_code;
  data["device_id"] = envelope.device_id;
  data["revision"] = envelope.revision;
  data["device_name"] = *config->device_name;
  data["ip"] = ip->to_string();
  data["config"] = *text;
  return ApiResponse::success(std::move(data));
}

// The text a detach writes (on the pool): the configuration last applied,
// without its link; or the answer's error.
base::Result<std::string> detached_text(const SubscriptionStateFile& s) {
  // The applied configuration is preferred and the raw TOML is the fallback; the caller has
  // already refused a record without last_good_toml.
  const std::string retained =
      s.last_good_config ? s.last_good_config->serialize() : *s.last_good_toml;
  auto table = qel_core::context::parse_toml_tree(retained);
  if (!table) return base::fail(std::move(table.error()));
  if (table->type != ConfigValue::Type::Table)
    return base::fail(base::ErrorKind::InvalidData, "配置 TOML 根节点必须是表");
  remove_key(*table, "subscription");
  return qel_core::context::write_toml_tree(*table);
}

}  // namespace

// An absent or null fields means clear everything outside kKeptOnClear. Otherwise it must be an
// array of strings, and an empty array removes nothing.
base::Result<ClearOverridesReq> ClearOverridesReq::from_json(const nlohmann::json& doc) {
  if (auto ok = http::expect_object(doc, "SubscriptionClearOverridesRequest"); !ok)
    return base::fail(std::move(ok.error()));
  auto name = http::json_string_field(doc, "file_name");
  if (!name) return base::fail(std::move(name.error()));
  ClearOverridesReq req{std::move(*name), std::nullopt};
  auto it = doc.find("fields");
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_array())
      return base::fail(base::ErrorKind::InvalidData, "fields: expected an array");
    std::vector<std::string> fields;
    for (const auto& f : *it) {
      if (!f.is_string())
        return base::fail(base::ErrorKind::InvalidData, "fields: expected strings");
      fields.push_back(f.get<std::string>());
    }
    req.fields = std::move(fields);
  }
  return req;
}

base::Result<PreviewReq> PreviewReq::from_json(const nlohmann::json& doc) {
  if (auto ok = http::expect_object(doc, "SubscriptionPreviewRequest"); !ok)
    return base::fail(std::move(ok.error()));
  auto link = http::json_string_field(doc, "subscription");
  if (!link) return base::fail(std::move(link.error()));
  return PreviewReq{std::move(*link)};
}

// Each local key outside kIdentityKeys counts when the server lacks it or holds an unequal value.
// find on the local table cannot miss, because the key came from that table's own entries.
base::Result<std::vector<std::string>> local_override_keys(std::string_view server_toml,
                                                           std::string_view local_toml) {
  auto server = qel_core::context::parse_toml_tree(server_toml);
  if (!server) return base::fail(std::move(server.error()));
  auto local = qel_core::context::parse_toml_tree(local_toml);
  if (!local) return base::fail(std::move(local.error()));
  std::vector<std::string> out;
  for (auto& key : sorted_keys(*local)) {
    if (kIdentityKeys.contains(key)) continue;
    const auto* theirs = server->find(key);
    if (!theirs || !qel_core::context::toml_equal(*local->find(key), *theirs)) {
      out.push_back(std::move(key));
    }
  }
  return out;
}

// The local file must parse, carry a string link and hold a parseable link before the record is
// read; a stop request is checked just before the link is parsed.
boost::asio::awaitable<ApiResponse> handle_subscription_status(AppState state, FileReq req) {
  if (!is_valid_file_name(req.file_name)) co_return ApiResponse::error("Invalid file name");
  auto read = on_pool(
      [name = req.file_name](const base::async::StopToken& stop) -> base::Result<LocalFile> {
        auto local = read_local_now(name);
        if (!local) return local;
        auto link = link_text(local->table);
        if (!link) return base::fail(base::ErrorKind::InvalidInput, std::string(kNoLink));
        end_if_stopped(stop);
        if (auto parsed = qel_core::context::parse_subscription_link(*link); !parsed)
          return base::fail(std::move(parsed.error()));
        return local;
      });
  auto local = co_await std::move(read);
  if (!local) co_return ApiResponse::error(local.error().full());
  // A record no write could land is shown as its writers mean it.
  auto record = subscription::StateWriter::record(req.file_name);
  auto s = co_await std::move(record);
  auto answer = status_answer(state, req.file_name, std::move(*local), std::move(s));
  co_return co_await std::move(answer);
}

boost::asio::awaitable<ApiResponse> handle_subscription_clear_overrides(AppState state,
                                                                        ClearOverridesReq req) {
  if (!is_valid_file_name(req.file_name)) co_return ApiResponse::error("Invalid file name");
  std::optional<base::async::Mutex::Guard> op_guard;
  // The guard lasts until the handler returns, covering the rewrite, the record read and the
  // status computation.
  if (auto lock = state.instances->op_lock(req.file_name)) op_guard.emplace(co_await lock->lock());
  // The file read, the keys removed and the rest written out, on the pool;
  // the link is judged there too, and its refusal answered once the file is
  // rewritten.
  struct Cleared {
    LocalFile local;
    std::optional<std::string> link_refused;
  };
  auto clear = on_pool([name = req.file_name, fields = std::move(req.fields)](
                           const base::async::StopToken& stop) -> base::Result<Cleared> {
    auto local = read_local_now(name);
    if (!local) return base::fail(std::move(local.error()));
    auto& table = local->table;
    // Without a field list only kKeptOnClear's keys survive. With one, each listed key is removed
    // except "subscription", so ["mtu", "subscription"] removes mtu only.
    if (!fields) {
      std::erase_if(table.entries, [](const auto& e) { return !kKeptOnClear.contains(e.first); });
    } else {
      for (const auto& field : *fields) {
        if (field != "subscription") remove_key(table, field);
      }
    }
    auto link = link_text(table);
    // A table left without a string link writes nothing and answers the error.
    if (!link) return base::fail(base::ErrorKind::InvalidInput, std::string(kNoLink));
    auto text = qel_core::context::write_toml_tree(table);
    if (!text) return base::fail(std::move(text.error()));
    local->text = std::move(*text);
    Cleared out{std::move(*local), std::nullopt};
    end_if_stopped(stop);
    if (auto parsed = qel_core::context::parse_subscription_link(*link); !parsed)
      out.link_refused = parsed.error().full();
    return out;
  });
  auto cleared = co_await std::move(clear);
  if (!cleared) co_return ApiResponse::error(cleared.error().full());
  auto write = subscription::write_managed_toml(qel_core::context::config_file_path(req.file_name),
                                                cleared->local.text);
  if (auto written = co_await std::move(write); !written)
    co_return ApiResponse::error(written.error().full());
  if (cleared->link_refused) co_return ApiResponse::error(std::move(*cleared->link_refused));
  auto record = subscription::StateWriter::record(req.file_name);
  auto s = co_await std::move(record);
  auto answer = status_answer(state, req.file_name, std::move(cleared->local), std::move(s));
  co_return co_await std::move(answer);
}

// A preview touches no local file and takes no lock; it depends only on the link and what its
// server returns.
boost::asio::awaitable<ApiResponse> handle_subscription_preview(PreviewReq req) {
  // The link is the client's text, up to the body's size.
  auto parse = on_pool([text = std::move(req.subscription)] {
    return qel_core::context::parse_subscription_link(text);
  });
  auto link = co_await std::move(parse);
  if (!link) co_return ApiResponse::error(link.error().full());
  auto fetch = qel_core::managed_config::fetch_subscription_config(*link);
  auto envelope = co_await std::move(fetch);
  if (!envelope) co_return ApiResponse::error(envelope.error().full());
  // What the server sent is read and written out on the pool.
  auto judge = on_pool([link = std::move(*link), envelope = std::move(*envelope)] {
    return preview_answer(link, envelope);
  });
  co_return co_await std::move(judge);
}

boost::asio::awaitable<ApiResponse> handle_subscription_detach(FileReq req) {
  if (!is_valid_file_name(req.file_name)) co_return ApiResponse::error("Invalid file name");
  auto read = on_pool([name = req.file_name]() -> std::optional<std::string> {
    auto local = read_local_now(name);
    if (!local) return local.error().full();
    // A root that is not a table, or a table without a subscription key, is refused before any
    // lock is taken.
    if (local->table.type != ConfigValue::Type::Table || !local->table.find("subscription"))
      return std::string(kDetachNoLink);
    return std::nullopt;
  });
  if (auto refused = co_await std::move(read)) co_return ApiResponse::error(std::move(*refused));
  // A running instance of the file acknowledges and applies on: its writes
  // wait while the file is detached, and are dropped once it is. Its
  // writers, then the file: the order of every change of both.
  auto writers = co_await subscription::StateWriter::hold(req.file_name);
  auto read_record = subscription::read_subscription_state(req.file_name);
  auto s = co_await std::move(read_record);
  // Without an applied TOML there is nothing to keep, so the file is left as it is.
  if (!s.last_good_toml) co_return ApiResponse::error(std::string(kNothingApplied));
  auto build = on_pool([s = std::move(s)] { return detached_text(s); });
  auto text = co_await std::move(build);
  if (!text) co_return ApiResponse::error(text.error().full());
  const auto path = qel_core::context::config_file_path(req.file_name);
  auto lock = files::path_lock(path);
  auto guard = co_await lock->lock();
  // One call on the pool, run to its end once begun: the plain file staged
  // beside the subscribed one, the record removed, then the rename. A stop
  // or a crash between leaves the subscribed file without a record, never
  // a plain file beside its former record.
  // The writers are detached in the same call, whatever ends the handler
  // at its wait: none writes the record beside the plain file.
  auto commit =
      base::async::run_blocking([path, record = subscription_state_path(req.file_name),
                                 text = std::move(*text), &writers]() -> base::Result<void> {
        auto staged = subscription::stage_managed_toml(path, text);
        if (!staged) return base::fail(std::move(staged.error()));
        (void)files::remove_regular_file(record);
        auto replaced = staged->replace();
        // The writers are detached only after a successful rename; a failed replace leaves them
        // attached and answers its error.
        if (replaced) writers.detach();
        return replaced;
      });
  if (auto written = co_await std::move(commit); !written)
    co_return ApiResponse::error(written.error().full());
  co_return ApiResponse::success();
}

// Preview renders its answer on the pool because it carries the server's text; the other routes
// convert on the calling executor.
void add_subscription_routes(http::Router& router, const AppState& state) {
  router.get("/api/subscription/status", http::with_query<FileReq>([state](FileReq r) {
               return respond(handle_subscription_status(state, std::move(r)));
             }));
  router.post("/api/subscription/overrides/clear",
              http::with_json<ClearOverridesReq>([state](ClearOverridesReq r) {
                return respond(handle_subscription_clear_overrides(state, std::move(r)));
              }));
  router.post("/api/subscription/preview", http::with_json<PreviewReq>([](PreviewReq r) {
                return respond_on_pool(handle_subscription_preview(std::move(r)));
              }));
  router.post("/api/subscription/detach", http::with_json<FileReq>([](FileReq r) {
                return respond(handle_subscription_detach(std::move(r)));
              }));
}

}  // namespace qel_web::api
