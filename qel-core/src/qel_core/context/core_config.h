#pragma once
// The typed configuration of one running network instance, converted from a
// stored StartConfig, and the per-server settings built from it.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/log_episodes.h"
#include "base/socket_addr.h"
#include "qel_core/context/cert_mode.h"
#include "qel_core/context/device_id.h"
#include "qel_core/context/device_mode.h"
#include "qel_core/context/input_route.h"
#include "qel_core/context/peer_address.h"
#include "qel_core/context/port_mapping.h"
#include "qel_core/context/punch_model_rule.h"
#include "qel_core/context/server_address.h"
#include "qel_core/context/start_config.h"
#include "qel_core/context/subnet_mapping.h"
#include "qel_core/context/turn_rule.h"
#include "qel_core/context/virtual_ip.h"

namespace qel_core::core {
class SharedLocalIdentity;
class VirtualNetSlot;
}  // namespace qel_core::core
namespace qel_core::tunnel_core::server {
class PendingConfigPushes;
}

namespace qel_core::context {

struct ManagedConfigUpdate;

// The subscription credential of a server-managed instance, sent with every
// registration. The applied revision is shared with the subscription task.
struct SubscriptionCredential {
  std::array<uint8_t, 32> credential_key{};  // never sent
  std::string auth_text;
  std::string auth_text2;
  std::vector<uint8_t> auth_bytes;
  std::shared_ptr<std::atomic<uint64_t>> applied_revision;
  // Where the instance's relay connections queue configuration pushes for
  // the control task (shared, never sent).
  std::shared_ptr<tunnel_core::server::PendingConfigPushes> pending_pushes;
  // The delivery this configuration was built from (or last brought in line
  // with at run time): what the instance runs, as opposed to what the
  // subscription task has acknowledged since.
  std::shared_ptr<const ManagedConfigUpdate> delivered;

  bool operator==(const SubscriptionCredential&) const = default;
};

struct CoreConfig {
  std::vector<context::ServerAddress> server;
  std::vector<PeerAddress> peer_address;
  std::vector<TurnRule> turn;
  std::vector<PunchModelRule> punch_model;
  std::string network_code;
  std::string device_id;
  std::string device_name;  // may be empty
  std::vector<context::InputRoute> input;
  std::vector<context::SubnetMapping> subnet_mapping;
  std::vector<base::Ipv4Net> output;
  std::vector<PortMapping> port_mapping;
  std::vector<std::string> udp_stun;  // "host:port"
  std::vector<std::string> tcp_stun;
  std::vector<base::SocketAddr> tunnel_addr;
  std::optional<std::string> tun_name;
  std::optional<std::string> outbound_interface;
  std::optional<std::string> password;
  std::optional<std::string> event_script;
  std::optional<SubscriptionCredential> subscription_auth;
  std::optional<uint16_t> mtu;
  std::optional<uint16_t> tunnel_port;
  std::optional<VirtualIp> ip;
  bool no_punch = false;
  bool no_broadcast = false;
  bool allow_ikev2 = false;
  bool allow_wireguard = false;
  bool compress = false;
  bool rtx = false;
  bool fec = false;
  bool auto_sync_subnet = false;
  bool no_nat = false;
  bool allow_mapping = false;
  CertMode cert_mode;  // InsecureSkipVerification when not configured
  // False when the configuration had no `cert_mode`: the connection then
  // skips the certificate check as documented, and warns at each connect.
  bool cert_mode_configured = false;
  DeviceMode device_mode = DeviceMode::Tun;

  // The tunnel listen rules, again on the typed record.
  base::Result<void> validate_tunnel_addr() const;

  // 32 lower-case hex digits derived from the password; none without one.
  std::optional<std::string> key_sign() const;

  bool operator==(const CoreConfig&) const = default;
};

// Where the conversion gets what the configuration leaves out.
struct HostSources {
  DeviceIdSources device_id;
  std::function<std::optional<std::string>()> host_name;

  static HostSources system();
};

// Parses every entry, settles the certificate mode, fills in the device
// identifier and name when missing and completes STUN ports. The first bad
// entry ends the conversion with "invalid ... '{entry}': {parser text}".
base::Result<CoreConfig> into_core_config(StartConfig config,
                                          const HostSources& host = HostSources::system());

// "conflicting turn rules for {}: {} and {}" for the first pair of rules with
// the same target (as stored) and different turn IPs.
base::Result<void> check_turn_rule_conflicts(std::span<const TurnRule> rules);

// The instance's shared handles every server connection keeps: this node's
// identity, its virtual network slot, the 32-byte instance token and the
// instance's failing server-name look-ups (each logged once per episode).
struct ServerHandles {
  std::shared_ptr<core::SharedLocalIdentity> identity;
  std::shared_ptr<core::VirtualNetSlot> virtual_net;
  std::shared_ptr<const std::array<uint8_t, 32>> instance_token;
  std::shared_ptr<base::log::FailureEpisodes> lookup_failures;

  bool operator==(const ServerHandles&) const = default;
};

// What one server connection keeps about its server.
struct ServerSettings {
  context::ServerAddress server;
  std::string network_code;
  std::string device_id;
  std::optional<std::string> key_sign;
  std::optional<SubscriptionCredential> subscription_auth;  // revision handle shared
  std::optional<uint32_t> default_interface;
  bool no_virtual_ip = false;
  bool allow_ikev2 = false;
  bool allow_wireguard = false;
  CertMode cert_mode;
  bool cert_mode_configured = false;
  ServerHandles handles;  // shared with the instance (compared by identity)

  bool operator==(const ServerSettings&) const = default;
};

// The settings of server `index` (below the number of servers).
ServerSettings build_connect_config(const CoreConfig& config, size_t index,
                                    std::optional<uint32_t> default_interface,
                                    ServerHandles handles = {});

}  // namespace qel_core::context
