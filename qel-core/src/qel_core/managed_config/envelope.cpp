/*
 * Checks and applies the configuration envelopes a subscription server pushes.
 * verify_config_envelope checks the content digest, then the server proof, then the identity pin.
 * managed_update_from reads the envelope's TOML into a CoreConfig through read_table and the
 * toml_get_* readers, and records every top-level key as managed. apply_config_envelope moves the
 * shared revision cell forward, then publishes the update on the watch channel that
 * wait_initial_managed_config reads. apply_config_envelope does no checking of its own, so a
 * caller runs verify_config_envelope before it.
 */
#include "qel_core/managed_config/envelope.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "base/socket_addr.h"
#include "qel_core/context/cert_mode.h"
#include "qel_core/context/ip_text.h"
#include "qel_core/context/virtual_ip.h"
#include "qel_core/protocol/control_request.h"
#include "qel_core/protocol/subscription_proof.h"
#include "qel_core/tunnel_core/server/transport/server_transport.h"

namespace qel_core::managed_config {

namespace asio = boost::asio;
using context::ConfigValue;
using protocol::SubscriptionConfigEnvelope;

namespace {

// The logger is created once, on the first call, and later calls reuse it.
const base::log::Logger& log() {
  static const auto logger = base::log::get("qel_core::managed_config");
  return logger;
}

void warn_entry(std::string_view key, std::string_view entry) {
  SPDLOG_LOGGER_WARN(log(), "订阅信封中的 {} '{}' 无效", key, entry);
}

// Each entry of a list key through `parse`; failures skipped with a warning.
template <class T, class F>
std::vector<T> read_list(const ConfigValue& table, std::string_view key, F&& parse) {
  // Items of the list that are not strings are already dropped by toml_get_string_list without a
  // warning. Only entries that `parse` rejects are logged. For ["a", "bad"] with "bad" rejected,
  // the result holds a's value and "bad" gets one warning.
  std::vector<T> out;
  for (const auto& entry : toml_get_string_list(table, key)) {
    auto parsed = parse(entry);
    if (!parsed) {
      warn_entry(key, entry);
      continue;
    }
    out.push_back(std::move(*parsed));
  }
  return out;
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  // A key set to "" is read as absent, so an empty pushed string leaves the field unset, the same
  // as when the key is missing.
  if (text && text->empty()) return std::nullopt;
  return text;
}

// STUN entries without a port take the usual one, as local entries do.
std::vector<std::string> stun_entries(const ConfigValue& table, std::string_view key) {
  auto entries = toml_get_string_list(table, key);
  for (auto& e : entries) {
    // The check only looks for a colon, so "host" becomes "host:3478" and any entry that already
    // has a colon is kept as it is.
    if (e.find(':') == std::string::npos) e += ":3478";
  }
  return entries;
}

void read_servers(const ConfigValue& table, context::CoreConfig& out) {
  const auto* value = table.find("server");
  // A `server` key that is missing or is not an array leaves out.server untouched. Array items
  // that are not strings are skipped without a warning.
  if (!value || value->type != ConfigValue::Type::Array) return;
  for (const auto& item : value->items) {
    if (item.type != ConfigValue::Type::String) continue;
    auto server = context::parse_server_address(item.s);
    if (!server) {
      SPDLOG_LOGGER_WARN(log(), "订阅信封中的服务器地址 '{}' 无效: {}", item.s,
                         server.error().full());
      continue;
    }
    out.server.push_back(std::move(*server));
  }
}

// The pushed certificate mode; a mode that does not parse, or "skip", leaves
// the local one in force (the key stops being managed).
void read_cert_mode(const ConfigValue& table, context::CoreConfig& out,
                    std::set<std::string>& keys) {
  const auto text = value_as_str(table.find("cert_mode"));
  // A missing or non-string cert_mode is dropped from the managed keys. managed_update_from
  // inserted every top-level key before calling read_table, so this erase is what keeps the local
  // mode in force.
  if (!text) {
    keys.erase("cert_mode");
    return;
  }
  auto mode = context::CertMode::from_str(*text);
  // A mode that skips verification is refused in the same way as one that does not parse.
  if (!mode || mode->kind == context::CertMode::Kind::InsecureSkipVerification) {
    warn_entry("cert_mode", *text);
    keys.erase("cert_mode");
    return;
  }
  out.cert_mode = *mode;
  out.cert_mode_configured = true;
}

void read_device_mode(const ConfigValue& table, context::CoreConfig& out) {
  const auto text = value_as_str(table.find("device_mode"));
  if (!text) return;
  // The match ignores case, so "TAP" selects Tap. "tun", or an unknown value after its warning,
  // leaves device_mode as CoreConfig holds it, and the key stays managed.
  std::string lower = *text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (lower == "no") {
    out.device_mode = context::DeviceMode::No;
  } else if (lower == "tap") {
    out.device_mode = context::DeviceMode::Tap;
  } else if (lower != "tun") {
    warn_entry("device_mode", *text);
  }
}

void read_flags(const ConfigValue& t, context::CoreConfig& out) {
  // A flag that is absent or not a boolean reads as false. The envelope therefore turns off any
  // flag it does not name.
  out.compress = toml_get_bool(t, "compress");
  out.rtx = toml_get_bool(t, "rtx");
  out.fec = toml_get_bool(t, "fec");
  out.no_punch = toml_get_bool(t, "no_punch");
  out.no_nat = toml_get_bool(t, "no_nat");
  out.no_broadcast = toml_get_bool(t, "no_broadcast");
  out.auto_sync_subnet = toml_get_bool(t, "auto_sync_subnet");
  out.allow_mapping = toml_get_bool(t, "allow_port_mapping");
  out.allow_ikev2 = toml_get_bool(t, "allow_ikev2");
  out.allow_wireguard = toml_get_bool(t, "allow_wireguard");
}

void read_table(const ConfigValue& t, context::CoreConfig& out, std::set<std::string>& keys) {
  read_servers(t, out);
  // The MTU is unset when the value is absent, not an integer, or outside 0..65535.
  out.mtu = toml_get_u16(t, "mtu");
  out.tun_name = non_empty(toml_get_string(t, "tun_name"));
  read_flags(t, out);
  out.peer_address =
      read_list<context::PeerAddress>(t, "peer_address", context::PeerAddress::from_str);
  out.turn = read_list<context::TurnRule>(t, "turn", context::TurnRule::from_str);
  out.punch_model =
      read_list<context::PunchModelRule>(t, "punch_model", context::PunchModelRule::from_str);
  out.udp_stun = stun_entries(t, "udp_stun");
  out.tcp_stun = stun_entries(t, "tcp_stun");
  out.input = read_list<context::InputRoute>(t, "input", context::InputRoute::parse);
  out.password = non_empty(toml_get_string(t, "password"));
  read_cert_mode(t, out, keys);
  out.outbound_interface = non_empty(toml_get_string(t, "outbound_interface"));
  out.tunnel_addr = read_list<base::SocketAddr>(t, "tunnel_addr", base::parse_socket_addr);
  out.tunnel_port = toml_get_u16(t, "tunnel_port");
  read_device_mode(t, out);
  out.port_mapping =
      read_list<context::PortMapping>(t, "port_mapping", context::PortMapping::from_str);
  out.subnet_mapping =
      read_list<context::SubnetMapping>(t, "subnet_mapping", context::SubnetMapping::parse);
  out.output = read_list<base::Ipv4Net>(t, "output", context::parse_ipv4_net);
}

}  // namespace

std::pair<SourceSender, SourceReceiver> make_subscription_source() {
  return base::async::watch<SourceValue>(std::nullopt);
}

base::Result<void> verify_config_envelope(std::span<const uint8_t> credential_key,
                                          std::span<const uint8_t> client_nonce,
                                          const SubscriptionConfigEnvelope& e, IdentityPin& pin) {
  if (!protocol::content_digest_matches(e.content_sha256, e.toml, e.managed_ip.value(),
                                        e.managed_prefix_len, e.managed_device_name)) {
    return base::fail(base::ErrorKind::InvalidData, std::string(kHashMismatch));
  }
  if (!protocol::verify_server_proof(credential_key, client_nonce, e.server_proof.server_nonce,
                                     e.server_proof.server_proof)) {
    return base::fail(base::ErrorKind::InvalidData, std::string(kProofInvalid));
  }
  // An already pinned connection rejects any envelope that names a different network code or
  // device id, even when the digest and proof are valid.
  if (pin && (pin->first != e.network_code || pin->second != e.device_id)) {
    return base::fail(base::ErrorKind::InvalidData, std::string(kIdentityMismatch));
  }
  // The first envelope that passes fixes the pin. Later envelopes on this connection must match
  // it.
  if (!pin) pin.emplace(e.network_code, e.device_id);
  return {};
}

base::Result<context::ManagedConfigUpdate> managed_update_from(
    const SubscriptionConfigEnvelope& e) {
  auto table = context::parse_toml_tree(e.toml);
  if (!table) return base::fail(std::move(table.error()));
  context::ManagedConfigUpdate update;
  // Keys are collected before read_table runs, so read_cert_mode can erase cert_mode when it
  // declines the pushed value.
  for (const auto& [key, value] : table->entries) update.managed_keys.insert(key);
  read_table(*table, update.config, update.managed_keys);
  auto& c = update.config;
  c.network_code = e.network_code;
  c.device_id = e.device_id;
  c.device_name = e.managed_device_name;
  // c.ip stays as default-constructed when the address and prefix do not form a network.
  if (auto ip = context::virtual_ip_net(e.managed_ip, e.managed_prefix_len)) c.ip = *ip;
  update.revision = e.revision;
  update.toml = e.toml;
  return update;
}

ApplyOutcome apply_config_envelope(const SubscriptionConfigEnvelope& envelope, SourceSender& source,
                                   std::atomic<uint64_t>& last_applied) {
  // On failure, compare_exchange_weak reloads `last`, so the revision is checked again against any
  // value another thread stored. With the cell at 5, revision 5 passes and is applied again, while
  // revision 4 returns unapplied with no `refused` error.
  uint64_t last = last_applied.load();
  do {
    if (envelope.revision < last) return {false, envelope.revision, std::nullopt};
  } while (!last_applied.compare_exchange_weak(last, envelope.revision));
  // The cell already holds the new revision when parsing starts, so a TOML failure still counts
  // that revision as the last one applied.
  auto update = managed_update_from(envelope);
  if (!update) {
    // Read as an empty table, it would rebuild the instance with no server
    // and take the node off the network until the server noticed; the
    // delivery that runs stays in force instead.
    SPDLOG_LOGGER_WARN(log(), "订阅信封配置不是合法 TOML，未应用 revision {}: {}",
                       envelope.revision, update.error().full());
    return {false, envelope.revision, std::move(update.error())};
  }
  // The update replaces whatever the watch channel held, and receivers are told of the change.
  source.send(std::move(*update));
  return {true, envelope.revision, std::nullopt};
}

asio::awaitable<base::Result<void>> send_config_ack(
    tunnel_core::server::transport::ServerTransport& transport, uint64_t revision) {
  // The acknowledgement carries only the revision, encoded as one control request frame.
  auto bytes = protocol::encode_control_request(protocol::make_subscription_ack(revision));
  co_return co_await transport.send(
      tunnel_core::server::transport::OutgoingMessage::from_vector(bytes));
}

asio::awaitable<base::Result<context::ManagedConfigUpdate>> wait_initial_managed_config(
    SourceReceiver source) {
  while (true) {
    // Checking before waiting returns an update that was published before this coroutine started.
    if (auto held = source.borrow()) co_return std::move(*held);
    if (!co_await source.changed()) {
      // When the channel closes, it is checked once more, so a value sent just before the close is
      // not lost.
      if (auto held = source.borrow()) co_return std::move(*held);
      co_return base::fail(base::ErrorKind::Closed, std::string(kSourceClosed));
    }
  }
}

std::optional<uint16_t> toml_get_u16(const ConfigValue& table, std::string_view key) {
  const auto* v = table.find(key);
  if (!v) return std::nullopt;
  // Both signed and unsigned integers are accepted within 0..65535. For example, 70000 or -1 gives
  // nullopt.
  if (v->type == ConfigValue::Type::Int && v->i >= 0 && v->i <= 65535) return uint16_t(v->i);
  if (v->type == ConfigValue::Type::UInt && v->u <= 65535) return uint16_t(v->u);
  return std::nullopt;
}

std::optional<std::string> toml_get_string(const ConfigValue& table, std::string_view key) {
  return value_as_str(table.find(key));
}

bool toml_get_bool(const ConfigValue& table, std::string_view key) {
  const auto* v = table.find(key);
  // The result is true only for a boolean that is true. Strings such as "true" read as false.
  return v && v->type == ConfigValue::Type::Bool && v->b;
}

std::vector<std::string> toml_get_string_list(const ConfigValue& table, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = table.find(key);
  if (!v || v->type != ConfigValue::Type::Array) return out;
  for (const auto& item : v->items) {
    // Items of other types are dropped, so a mixed array keeps only its strings.
    if (item.type == ConfigValue::Type::String) out.push_back(item.s);
  }
  return out;
}

std::optional<std::string> value_as_str(const ConfigValue* value) {
  if (!value || value->type != ConfigValue::Type::String) return std::nullopt;
  return value->s;
}

}  // namespace qel_core::managed_config
