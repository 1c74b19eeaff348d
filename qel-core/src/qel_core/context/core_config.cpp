/*
 * Converts a StartConfig, whose lists are still text, into a typed CoreConfig. Tunnel settings are
 * checked first. Each list then goes through its own parser, and the first bad entry ends the
 * conversion. The certificate mode is settled, the device identifier and name are filled in from
 * HostSources when absent, and STUN entries get a default port. The rest of the file checks tunnel
 * listen addresses, derives the password signature with SHA-256, finds conflicting turn rules, and
 * builds one server's ServerSettings from a finished CoreConfig.
 */
#include "qel_core/context/core_config.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/hex.h"
#include "platform/host_name.h"
#include "qel_core/protocol/constants.h"

namespace qel_core::context {

namespace {

// Parses each entry with `parse`; the first failure becomes
// "<what> '<entry>': <parser text>".
template <class T, class F>
base::Result<std::vector<T>> parse_all(const std::vector<std::string>& entries,
                                       std::string_view what, F&& parse) {
  // Parsing stops at the first failure, so entries after a bad one are never parsed. The error
  // reads, for example, "invalid server address 'x': <parser text>".
  std::vector<T> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    auto r = parse(e);
    if (!r) {
      return base::failf(base::ErrorKind::InvalidInput, "{} '{}': {}", what, e, r.error().full());
    }
    out.push_back(std::move(*r));
  }
  return out;
}

// Any colon counts as a port already present; only entries with no colon at all get ":3478", e.g.
// "stun.host" becomes "stun.host:3478".
std::vector<std::string> complete_stun(std::vector<std::string> entries) {
  for (auto& e : entries) {
    if (e.find(':') == std::string::npos) e += ":3478";
  }
  return entries;
}

}  // namespace

HostSources HostSources::system() {
  // The host-name lambda asks the platform again each time it is called; into_core_config calls it
  // only when no device_name is configured.
  return HostSources{DeviceIdSources::system(), [] { return platform::host_name(); }};
}

base::Result<CoreConfig> into_core_config(StartConfig c, const HostSources& host) {
  // This runs on the raw StartConfig before any list is parsed, so a tunnel error is reported
  // ahead of any entry error.
  if (auto r = c.validate_tunnel(); !r) return std::unexpected(r.error());
  CoreConfig out;

  // When several lists hold bad entries, only one error is reported, and this order picks it:
  // server, peer_address, turn, punch_model, port_mapping.
  auto servers = parse_all<context::ServerAddress>(c.server, "invalid server address",
                                                   context::parse_server_address);
  if (!servers) return std::unexpected(servers.error());
  out.server = std::move(*servers);

  auto peers =
      parse_all<PeerAddress>(c.peer_address, "invalid peer address", PeerAddress::from_str);
  if (!peers) return std::unexpected(peers.error());
  out.peer_address = std::move(*peers);

  auto turns = parse_all<TurnRule>(c.turn, "invalid turn rule", TurnRule::from_str);
  if (!turns) return std::unexpected(turns.error());
  out.turn = std::move(*turns);

  auto punch = parse_all<PunchModelRule>(c.punch_model, "invalid punch_model rule",
                                         PunchModelRule::from_str);
  if (!punch) return std::unexpected(punch.error());
  out.punch_model = std::move(*punch);

  auto mappings =
      parse_all<PortMapping>(c.port_mapping, "invalid port_mapping", PortMapping::from_str);
  if (!mappings) return std::unexpected(mappings.error());
  out.port_mapping = std::move(*mappings);

  // Without cert_mode, the kind stays InsecureSkipVerification and cert_mode_configured stays
  // false, which the connection uses to warn. A cert_mode that is present but unparseable fails
  // here; there is no fallback.
  if (c.cert_mode) {
    auto mode = CertMode::from_str(*c.cert_mode);
    if (!mode) {
      return base::failf(base::ErrorKind::InvalidInput, "invalid cert_mode '{}': {}", *c.cert_mode,
                         mode.error().full());
    }
    out.cert_mode = *mode;
    out.cert_mode_configured = true;
  }

  if (c.device_id) {
    // A configured device_id is taken as given, without trimming. Otherwise get_device_id may
    // read, or create, the fallback file.
    out.device_id = std::move(*c.device_id);
  } else {
    auto id = get_device_id(host.device_id);
    if (!id) {
      return base::with_context(std::move(id), "failed to get device_id");
    }
    out.device_id = std::move(*id);
  }

  if (c.device_name) {
    out.device_name = std::move(*c.device_name);
  } else if (host.host_name) {
    // A failed host-name lookup gives an empty name. An empty host_name function leaves the name
    // empty without calling anything.
    out.device_name = host.host_name().value_or("");
  }

  out.udp_stun = complete_stun(std::move(c.udp_stun));
  out.tcp_stun = complete_stun(std::move(c.tcp_stun));

  // The config is taken by value, so these moves empty only the local copy, never the caller's
  // StartConfig.
  out.network_code = std::move(c.network_code);
  out.input = std::move(c.input);
  out.subnet_mapping = std::move(c.subnet_mapping);
  out.output = std::move(c.output);
  out.tunnel_addr = std::move(c.tunnel_addr);
  out.tun_name = std::move(c.tun_name);
  out.outbound_interface = std::move(c.outbound_interface);
  out.password = std::move(c.password);
  out.event_script = std::move(c.event_script);
  out.mtu = c.mtu;
  out.tunnel_port = c.tunnel_port;
  out.ip = c.ip;
  out.no_punch = c.no_punch;
  out.no_broadcast = c.no_broadcast;
  out.allow_ikev2 = c.allow_ikev2;
  out.allow_wireguard = c.allow_wireguard;
  out.compress = c.compress;
  out.rtx = c.rtx;
  out.fec = c.fec;
  out.auto_sync_subnet = c.auto_sync_subnet;
  out.no_nat = c.no_nat;
  out.allow_mapping = c.allow_mapping;
  out.device_mode = c.device_mode;
  return out;
}

base::Result<void> CoreConfig::validate_tunnel_addr() const {
  if (!tunnel_addr.empty() && tunnel_port) {
    return base::fail(base::ErrorKind::InvalidInput,
                      "tunnel_addr and tunnel_port cannot be configured together");
  }
  bool seen_v4 = false, seen_v6 = false;
  for (const auto& a : tunnel_addr) {
    // The reference selects which family's flag to test and set, so one loop covers both families.
    bool& seen = a.address().is_v6() ? seen_v6 : seen_v4;
    if (seen) {
      return base::fail(base::ErrorKind::InvalidInput,
                        "tunnel_addr supports at most one address per IP family");
    }
    seen = true;
    // Every entry is compared with the first, so the first entry trivially matches itself.
    if (a.port() != tunnel_addr.front().port()) {
      return base::fail(base::ErrorKind::InvalidInput,
                        "all tunnel_addr entries must use the same port");
    }
  }
  return {};
}

// Hashes prefix + password + suffix with SHA-256 and keeps the first 16 bytes as 32 hex digits. An
// empty password still gets a signature; only an absent one gives none.
std::optional<std::string> CoreConfig::key_sign() const {
  if (!password) return std::nullopt;
  std::string data;
  data.reserve(protocol::kKeySignPrefix.size() + password->size() +
               protocol::kKeySignSuffix.size());
  data += protocol::kKeySignPrefix;
  data += *password;
  data += protocol::kKeySignSuffix;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // The length check guards the 16-byte slice taken below.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    // SHA-256 over memory does not fail; a node without a signature would
    // silently join another group, so never hand out a wrong one.
    std::abort();
  }
  return base::to_hex(std::span<const uint8_t>(digest, 16));
}

// Compares every pair in index order and reports the first conflict. Rules with the same target
// and the same turn IP are accepted as duplicates.
base::Result<void> check_turn_rule_conflicts(std::span<const TurnRule> rules) {
  for (size_t i = 0; i < rules.size(); ++i) {
    for (size_t j = i + 1; j < rules.size(); ++j) {
      if (rules[i].target == rules[j].target && rules[i].turn_ip != rules[j].turn_ip) {
        return base::failf(base::ErrorKind::InvalidInput,
                           "conflicting turn rules for {}: {} and {}", rules[i].target,
                           rules[i].turn_ip, rules[j].turn_ip);
      }
    }
  }
  return {};
}

ServerSettings build_connect_config(const CoreConfig& config, size_t index,
                                    std::optional<uint32_t> default_interface,
                                    ServerHandles handles) {
  ServerSettings s;
  // at() throws std::out_of_range when index is not below the number of servers.
  s.server = config.server.at(index);
  s.network_code = config.network_code;
  s.device_id = config.device_id;
  // The signature is recomputed on every call; it is not cached on the config.
  s.key_sign = config.key_sign();
  s.subscription_auth = config.subscription_auth;
  s.default_interface = default_interface;
  // The virtual IP is left to the server exactly when the configuration gives none.
  s.no_virtual_ip = !config.ip.has_value();
  s.allow_ikev2 = config.allow_ikev2;
  s.allow_wireguard = config.allow_wireguard;
  s.cert_mode = config.cert_mode;
  s.cert_mode_configured = config.cert_mode_configured;
  s.handles = std::move(handles);
  return s;
}

}  // namespace qel_core::context
