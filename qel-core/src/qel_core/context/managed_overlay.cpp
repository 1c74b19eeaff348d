#include "qel_core/context/managed_overlay.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace qel_core::context {

namespace {

using Copy = std::function<void(CoreConfig&, const CoreConfig&)>;

template <auto Field>
std::pair<std::string_view, Copy> field(std::string_view key) {
  return {key, [](CoreConfig& to, const CoreConfig& from) { to.*Field = from.*Field; }};
}

// One row per managed key; the overlay and the key list both read it.
const std::vector<std::pair<std::string_view, Copy>>& rows() {
  static const std::vector<std::pair<std::string_view, Copy>> table = {
      field<&CoreConfig::mtu>("mtu"),
      field<&CoreConfig::tun_name>("tun_name"),
      field<&CoreConfig::peer_address>("peer_address"),
      field<&CoreConfig::turn>("turn"),
      field<&CoreConfig::punch_model>("punch_model"),
      field<&CoreConfig::compress>("compress"),
      field<&CoreConfig::rtx>("rtx"),
      field<&CoreConfig::fec>("fec"),
      field<&CoreConfig::no_punch>("no_punch"),
      field<&CoreConfig::no_nat>("no_nat"),
      field<&CoreConfig::no_broadcast>("no_broadcast"),
      field<&CoreConfig::auto_sync_subnet>("auto_sync_subnet"),
      field<&CoreConfig::allow_mapping>("allow_port_mapping"),
      field<&CoreConfig::allow_ikev2>("allow_ikev2"),
      field<&CoreConfig::allow_wireguard>("allow_wireguard"),
      field<&CoreConfig::udp_stun>("udp_stun"),
      field<&CoreConfig::tcp_stun>("tcp_stun"),
      field<&CoreConfig::input>("input"),
      field<&CoreConfig::password>("password"),
      {"cert_mode",
       [](CoreConfig& to, const CoreConfig& from) {
         to.cert_mode = from.cert_mode;
         to.cert_mode_configured = from.cert_mode_configured;
       }},
      field<&CoreConfig::outbound_interface>("outbound_interface"),
      field<&CoreConfig::tunnel_addr>("tunnel_addr"),
      field<&CoreConfig::tunnel_port>("tunnel_port"),
      field<&CoreConfig::device_mode>("device_mode"),
      field<&CoreConfig::port_mapping>("port_mapping"),
      field<&CoreConfig::subnet_mapping>("subnet_mapping"),
      field<&CoreConfig::output>("output"),
  };
  return table;
}

}  // namespace

std::span<const std::string_view> managed_key_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [key, copy] : rows()) out.push_back(key);
    return out;
  }();
  return names;
}

CoreConfig overlay_managed(CoreConfig local, const CoreConfig& managed,
                           const std::set<std::string>& keys) {
  local.network_code = managed.network_code;
  local.device_id = managed.device_id;
  local.device_name = managed.device_name;
  local.ip = managed.ip;
  if (!managed.server.empty()) local.server = managed.server;
  for (const auto& [key, copy] : rows()) {
    if (keys.contains(std::string(key))) copy(local, managed);
  }
  return local;
}

void fill_subscription_auth(CoreConfig& config, const std::array<uint8_t, 32>& credential_key,
                            std::span<const uint8_t> instance_id,
                            std::shared_ptr<std::atomic<uint64_t>> applied_revision) {
  SubscriptionCredential auth;
  auth.credential_key = credential_key;
  auth.auth_text = config.network_code;
  auth.auth_text2 = config.device_id;
  auth.auth_bytes.assign(instance_id.begin(), instance_id.end());
  auth.applied_revision = std::move(applied_revision);
  if (config.subscription_auth) auth.pending_pushes = config.subscription_auth->pending_pushes;
  config.subscription_auth = std::move(auth);
}

bool toml_equal(const ConfigValue& a, const ConfigValue& b) {
  using T = ConfigValue::Type;
  if (a.type != b.type) return false;
  switch (a.type) {
    case T::Null:
      return true;
    case T::Bool:
      return a.b == b.b;
    case T::Int:
      return a.i == b.i;
    case T::UInt:
      return a.u == b.u;
    case T::Float:
      return a.f == b.f;  // numeric: a NaN equals nothing
    case T::String:
    case T::DateTime:
      return a.s == b.s;
    case T::Array:
      return std::equal(
          a.items.begin(), a.items.end(), b.items.begin(), b.items.end(),
          [](const ConfigValue& x, const ConfigValue& y) { return toml_equal(x, y); });
    case T::Table:
      if (a.entries.size() != b.entries.size()) return false;
      return std::all_of(a.entries.begin(), a.entries.end(), [&](const auto& entry) {
        const auto* other = b.find(entry.first);
        return other != nullptr && toml_equal(entry.second, *other);
      });
  }
  return false;
}

}  // namespace qel_core::context
