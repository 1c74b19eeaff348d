#pragma once
// Server list entries: the transport scheme of one configured server, and the
// host-and-port splitting shared with peer addresses and port mappings.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "qel_core/context/text.h"

namespace qel_core::context {

enum class ProtocolType : uint8_t { Quic = 0, TlsTcp = 1, Wss = 2, Dynamic = 3 };

// "quic://", "tcp://", "wss://", "dynamic://".
std::string_view scheme_of(ProtocolType kind);

// One configured server: the address as written (case kept, may be empty)
// and the transport kind.
struct ServerAddress {
  std::string address;
  ProtocolType kind = ProtocolType::TlsTcp;

  // Scheme followed by the address; two servers are the same server exactly
  // when these texts are equal.
  std::string to_string() const;

  bool operator==(const ServerAddress&) const = default;
};

// The text for logs, error messages and event arguments: every
// "scheme://user:password@host" inside loses its user part, so list URLs
// never show credentials. Configuration files keep the text as written.
std::string server_display(std::string_view text);
inline std::string server_display(const ServerAddress& server) {
  return server_display(server.to_string());
}

// A text without "://" is TLS over TCP. Fails with
// "Unknown protocol in server address: {}" (the input as given).
base::Result<ServerAddress> parse_server_address(std::string_view text);

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// Host and port, port required. Fails with "invalid address: {}" or
// "address has no port: {}", each holding the whole input.
base::Result<HostPort> split_host_port(std::string_view text);

// The parts before and after the last ':'; none without a colon.
std::optional<std::pair<std::string_view, std::string_view>> rsplit_once_colon(
    std::string_view text);

// Unsigned 16-bit decimal ("+" allowed once, leading zeros allowed, 0 valid).
std::expected<uint16_t, IntError> parse_port(std::string_view text);

}  // namespace qel_core::context
