/*
 * Formats route keys for logs and hashes them for tables. Each socket address is folded field by
 * field into a running value through an order-dependent mix. The key hash starts that chain from a
 * per-process seed, adds the protocol, the local address and then the peer address, and ends with
 * an avalanche step.
 */
#include "corvane/endpoint/route_key.h"

#include <random>

namespace corvane::endpoint {

std::string_view to_string(ConnectProtocol p) { return p == ConnectProtocol::UDP ? "udp" : "tcp"; }

std::string_view debug_name(ConnectProtocol p) { return p == ConnectProtocol::UDP ? "UDP" : "TCP"; }

std::string RouteKey::to_string() const {
  return fmt::format("{}://{}", endpoint::to_string(protocol), base::to_string(peer_addr));
}

std::string RouteKey::debug() const {
  return fmt::format("RouteKey {{ protocol: {}, local_addr: {}, peer_addr: {} }}",
                     debug_name(protocol), base::to_string(local_addr), base::to_string(peer_addr));
}

namespace {

// Built once, on the first call, from two random_device draws. Hash values therefore differ
// between processes but stay fixed within one.
std::size_t seed() {
  static const std::size_t s = [] {
    std::random_device rd;
    return (std::size_t(rd()) << 32) ^ rd();
  }();
  return s;
}

inline std::size_t mix(std::size_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

// The family tag, 4 or 6, keeps IPv4 and IPv6 inputs on separate sequences. For IPv6 the 16 bytes
// go in as two big-endian words, followed by the scope id. The port is always mixed in last.
std::size_t hash_socket_addr(const base::SocketAddr& a, std::size_t h) {
  const auto addr = a.address();
  if (addr.is_v4()) {
    h = mix(h, 4);
    h = mix(h, addr.to_v4().to_uint());
  } else {
    const auto v6 = addr.to_v6();
    const auto b = v6.to_bytes();
    uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = hi << 8 | b[i];
    for (int i = 8; i < 16; ++i) lo = lo << 8 | b[i];
    h = mix(h, 6);
    h = mix(h, hi);
    h = mix(h, lo);
    h = mix(h, v6.scope_id());
  }
  return mix(h, a.port());
}

std::size_t RouteKeyHash::operator()(const RouteKey& k) const {
  std::size_t h = mix(seed(), static_cast<uint64_t>(k.protocol));
  h = hash_socket_addr(k.local_addr, h);
  h = hash_socket_addr(k.peer_addr, h);
  // Final avalanche so that shard selection by the low bits spreads well.
  uint64_t x = h;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}

}  // namespace corvane::endpoint
