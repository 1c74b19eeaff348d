#pragma once
// Connect targets of a server: `ConnectConfig`, one resolved socket address
// with what the transports need to reach it, and the resolution of a
// configured server entry into the ordered list of targets to try.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "base/log_episodes.h"
#include "base/socket_addr.h"
#include "qel_core/context/cert_mode.h"
#include "qel_core/context/server_address.h"

namespace qel_core::tunnel_core::server::transport {

// The interface that a server socket is bound to.
struct LocalInterface {
  uint32_t index = 0;
  bool operator==(const LocalInterface&) const = default;
};

// One resolved connect target.
struct ConnectConfig {
  context::ProtocolType protocol_type =
      context::ProtocolType::TlsTcp;  // never Dynamic once resolved
  base::SocketAddr server_addr;
  std::string server_domain;  // TLS and QUIC server name, WebSocket host
  context::CertMode cert_mode;
  std::optional<LocalInterface> default_interface;

  bool operator==(const ConnectConfig&) const = default;
};

// "Quic", "TlsTcp", "Wss", "Dynamic".
std::string_view variant_name(context::ProtocolType kind);
// "InsecureSkipVerification", "VerifyFingerprint([1, 2, ...])", "Standard".
std::string debug_string(const context::CertMode& mode);
// "ConnectConfig { protocol_type: TlsTcp, server_addr: 10.0.0.1:443,
// server_domain: \"a\", cert_mode: Standard, default_interface: None }".
std::string debug_string(const ConnectConfig& config);

// One entry of a fetched server list.
struct DynamicEntry {
  context::ProtocolType kind = context::ProtocolType::TlsTcp;
  std::string address;  // lower-cased, scheme removed
  bool operator==(const DynamicEntry&) const = default;
};

// Lower-cases each text and takes its scheme off: "udp://" and "quic://" are
// QUIC, "tcp://", "ws://" and none TLS over TCP, "wss://" WebSocket.
std::vector<DynamicEntry> parse_dynamic_entries(const std::vector<std::string>& texts);

// Uniform random order (Fisher-Yates).
void shuffle_addresses(std::vector<std::string>& texts);

// The texts of a dynamic server list: the lines of an http(s) URL's body
// in their order, or a domain's TXT strings shuffled. Fetch errors pass
// through unchanged.
boost::asio::awaitable<base::Result<std::vector<std::string>>> fetch_server_list(
    const std::string& address, std::optional<LocalInterface> default_interface);

// The ordered targets of a server entry, one per looked-up address, never
// empty. An entry that does not split or look up is skipped with a warning;
// none left: "no server address resolved for {}". A failed look-up is
// logged once per episode of `lookup_failures` (the instance's; null: each
// time).
boost::asio::awaitable<base::Result<std::vector<ConnectConfig>>> resolve_server_addresses(
    const context::ServerAddress& server, const context::CertMode& cert_mode,
    std::optional<LocalInterface> default_interface,
    base::log::FailureEpisodes* lookup_failures = nullptr);

}  // namespace qel_core::tunnel_core::server::transport

template <>
struct fmt::formatter<qel_core::tunnel_core::server::transport::ConnectConfig>
    : fmt::formatter<std::string_view> {
  auto format(const qel_core::tunnel_core::server::transport::ConnectConfig& c,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(debug_string(c), ctx);
  }
};
