#pragma once
// The identity of one connection between this node and a remote endpoint.
// The route table, the tunnel table and inbound dispatch key their records by it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "corvane/util/addr.h"

namespace corvane::endpoint {

enum class ConnectProtocol : uint8_t { UDP = 0, TCP = 1 };

// "udp" / "tcp".
std::string_view to_string(ConnectProtocol p);
// "UDP" / "TCP".
std::string_view debug_name(ConnectProtocol p);

struct RouteKey {
  ConnectProtocol protocol = ConnectProtocol::UDP;
  base::SocketAddr local_addr;
  base::SocketAddr peer_addr;

  bool operator==(const RouteKey&) const = default;

  // "udp://203.0.113.7:4500": the protocol and the peer; the local address is not shown.
  std::string to_string() const;
  // RouteKey { protocol: UDP, local_addr: 0.0.0.0:4500, peer_addr: 203.0.113.7:4500 }
  std::string debug() const;
};

// Hash over all three fields, mixed with a per-process random seed.
struct RouteKeyHash {
  std::size_t operator()(const RouteKey& k) const;
};

std::size_t hash_socket_addr(const base::SocketAddr& a, std::size_t seed);

}  // namespace corvane::endpoint

template <>
struct fmt::formatter<corvane::endpoint::RouteKey> : fmt::formatter<std::string_view> {
  auto format(const corvane::endpoint::RouteKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.to_string(), ctx);
  }
};

template <>
struct std::hash<corvane::endpoint::RouteKey> : corvane::endpoint::RouteKeyHash {};
