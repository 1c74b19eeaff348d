#pragma once
// What a QUIC endpoint is told at creation: transport parameters, TLS
// identities, the certificate checks and the limits of a listener. Every
// parameter that the QUIC library would otherwise default is set here
// explicitly, because the library's own defaults (no idle time-out, no
// streams at all) are not the system's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quic {

// A point on the steady clock, as the time since an arbitrary epoch. The
// engine never reads a clock: every call that needs the time is given it.
using Instant = std::chrono::nanoseconds;
inline constexpr Instant kNever = Instant::max();

enum class Congestion { Cubic, Bbr };

struct TransportConfig {
  // Silence after which a connection ends without a packet.
  std::chrono::milliseconds idle_timeout{30'000};
  // A handshake not done by then fails.
  std::chrono::milliseconds handshake_timeout{30'000};
  // Zero: no keep-alive. Otherwise a PING after this much quiet.
  std::chrono::milliseconds keep_alive{0};
  // The round-trip time assumed before the first sample.
  std::chrono::milliseconds initial_rtt{333};
  // Streams the peer may have open at once, per direction kind.
  uint64_t max_streams_bidi = 100;
  uint64_t max_streams_uni = 100;
  // Receive credit per stream and per connection. Credit is granted again
  // only as the reader consumes bytes.
  uint64_t stream_window = 1'250'000;
  uint64_t connection_window = 15'000'000;
  // Bytes one stream keeps unsent or unacknowledged before `write` stops
  // taking more.
  size_t stream_send_buffer = 1 << 20;
  // Largest UDP payload sent (the initial packets are padded to 1200).
  size_t max_udp_payload = 1452;
  // Probing for a larger payload than the one above; off where datagrams
  // travel inside another tunnel whose size is fixed.
  bool path_mtu_discovery = true;
  Congestion congestion = Congestion::Cubic;
};

// A certificate and its private key, both PEM (the key PKCS#8).
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// Decides on the certificate chain a peer presented: DER, end-entity first,
// and the server name the client asked for (empty on the server side when
// the client named none). A refusal's text ends the handshake and is what
// both sides report.
using CertificateCheck = std::function<base::Result<void>(
    std::span<const std::vector<uint8_t>> chain, std::string_view server_name)>;

struct ClientConfig {
  TransportConfig transport;
  // The certificate shown when the server asks for one.
  std::optional<TlsIdentity> identity;
  // Empty: every server certificate is accepted.
  CertificateCheck check_server;
  // Offered application protocols; empty offers none.
  std::vector<std::string> alpn;
};

struct ServerConfig {
  TransportConfig transport;
  TlsIdentity identity;
  // Set: a client certificate is required and checked by it.
  CertificateCheck check_client;
  // Accepted application protocols; empty accepts a client that offers none.
  std::vector<std::string> alpn;
};

// Bounds of a listener against floods: past them a new Initial is dropped
// and counted.
struct ListenerLimits {
  size_t max_handshakes = 256;
  size_t max_handshakes_per_source = 16;
  size_t max_connections = 4096;
  size_t max_connections_per_source = 64;
};

}  // namespace quic
