#pragma once
// The stored configuration of one network instance, as read from its TOML
// file (or the JSON form kept in a subscription state file), written back as
// TOML and checked before it is saved or started.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/socket_addr.h"
#include "qel_core/context/config_value.h"
#include "qel_core/context/device_mode.h"
#include "qel_core/context/input_route.h"
#include "qel_core/context/subnet_mapping.h"
#include "qel_core/context/virtual_ip.h"

namespace qel_core::context {

// Fields in the order of the keys; the TOML writer follows it.
struct StartConfig {
  std::optional<std::string> config_name;
  std::optional<std::string> subscription;
  std::vector<std::string> server;
  std::vector<std::string> peer_address;
  std::vector<std::string> turn;
  std::vector<std::string> punch_model;
  std::optional<std::string> cert_mode;  // absent: no certificate check
  std::string network_code;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> tun_name;
  std::optional<std::string> outbound_interface;
  std::optional<VirtualIp> ip;
  std::optional<std::string> password;
  bool no_punch = false;
  bool no_broadcast = false;
  bool allow_ikev2 = false;
  bool allow_wireguard = false;
  bool compress = false;
  bool rtx = false;
  bool fec = false;
  std::vector<context::InputRoute> input;
  std::vector<context::SubnetMapping> subnet_mapping;
  std::vector<base::Ipv4Net> output;  // addresses as written
  bool auto_sync_subnet = false;
  bool no_nat = false;
  DeviceMode device_mode = DeviceMode::Tun;
  std::optional<bool> no_tun;  // removed key: read only to be refused
  std::optional<uint16_t> mtu;
  std::vector<std::string> port_mapping;
  bool allow_mapping = false;
  std::vector<std::string> udp_stun;
  std::vector<std::string> tcp_stun;
  std::vector<base::SocketAddr> tunnel_addr;
  std::optional<uint16_t> tunnel_port;
  std::optional<std::string> event_script;

  // Reads a TOML document. A syntax error or a repeated key fails before any
  // key is looked at. Errors carry the message as their text and, where the
  // reader knows it, the position as context ("line 3, column 7").
  static base::Result<StartConfig> from_toml_str(std::string_view text);
  // Builds the record from one table of keys, whichever format it came from:
  // a TOML table, or the JSON form (one object with the same keys, read with
  // parse_json_tree; null stands for an absent option). A repeated key fails
  // with "duplicate field `{}`".
  static base::Result<StartConfig> deserialize(const ConfigValue& table);

  // The TOML text: one "key = value" line per written key, no tables.
  std::string serialize() const;
  // The JSON form (compact), with the keys and value forms the reader takes.
  std::string to_json_str() const;

  // The removed `no_tun` key and the tunnel listen settings.
  base::Result<void> validate_tunnel() const;
  // `validate_tunnel`, then the virtual-address rule.
  base::Result<void> validate() const;

  bool operator==(const StartConfig&) const = default;
};

// The keys of a configuration table that no field reads, in document order.
// The reader ignores them (stored files may carry keys of other versions);
// callers name them in a warning, since a misspelt key is silently dropped.
std::vector<std::string> unknown_keys(const ConfigValue& table);

// "unknown key 'pasword' ignored".
std::string unknown_key_warning(std::string_view key);

// The warnings for the unknown keys of a table: one per key for the first
// kMaxUnknownKeyWarnings, then one for the rest ("12 more unknown keys
// ignored"), so that a document of many keys costs its reader a few lines.
inline constexpr std::size_t kMaxUnknownKeyWarnings = 16;
std::vector<std::string> unknown_key_warnings(const ConfigValue& table);

// "qel_config" / file name, relative to the working directory. Checks nothing.
std::filesystem::path config_file_path(std::string_view file_name);

// The TOML text of one string value, in the form the writer uses.
std::string toml_string(std::string_view text);

}  // namespace qel_core::context
