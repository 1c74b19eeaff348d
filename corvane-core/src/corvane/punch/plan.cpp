/*
 * Turns a peer's self-reported NAT description into what a punch may send. cap_peer_nat filters
 * every peer-supplied list through address-class predicates and per-list limits. The candidate
 * builders, punch_key and tcp_targets then read that capped description, and they check little
 * beyond usability themselves. The port helpers work out the symmetric-NAT prediction window and
 * the wrapping cursor of the global scan. punch_ttl turns the punch counter into a TTL.
 */
#include "corvane/punch/plan.h"

#include <algorithm>
#include <unordered_set>

#include "corvane/util/addr.h"

namespace corvane::punch {

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// Used for mapping addresses, which may be of any scope, so only usability matters here; loopback
// needs the caps flag.
bool usable_peer_v4(base::Ipv4 ip, const PeerCaps& caps) {
  return util::is_usable_ipv4(ip) && (caps.loopback_allowed || !ip.is_loopback());
}

// A peer's own LAN address: a private, link-local or shared one. Anything
// else would let one message aim the local candidates (up to 16 x 96
// datagrams per punch) at third parties.
bool lan_peer_v4(base::Ipv4 ip, const PeerCaps& caps) {
  // Loopback is accepted before the LAN test, so loopback tests pass whether or not is_lan_ipv4
  // counts loopback.
  if (caps.loopback_allowed && ip.is_loopback()) return true;
  return util::is_lan_ipv4(ip);
}

// Outside loopback tests, an address must be both usable and global to count as a peer's public
// IP.
bool public_peer_v4(base::Ipv4 ip, const PeerCaps& caps) {
  if (caps.loopback_allowed && ip.is_loopback()) return true;
  return util::is_usable_ipv4(ip) && util::is_global_ipv4(ip);
}

// Loopback is decided by the caps alone. Any other IPv6 address passes unless it is unspecified or
// multicast, so non-global mapping addresses survive here.
bool usable_peer_v6(const address_v6& ip, const PeerCaps& caps) {
  if (ip.is_loopback()) return caps.loopback_allowed;
  return !ip.is_unspecified() && !ip.is_multicast();
}

// Keeps the first `limit` distinct elements that pass `keep`, in order.
template <class T, class Keep>
void filter_unique(std::vector<T>& v, std::size_t limit, Keep keep) {
  std::vector<T> out;
  out.reserve(std::min(v.size(), limit));
  for (const T& x : v) {
    // The size test comes first, so the loop stops once `limit` elements are kept. For example,
    // ports {5,0,5,7,9} with limit 2 become {5,7}: 0 fails `keep`, the second 5 is a duplicate and
    // 9 is never reached.
    if (out.size() == limit) break;
    // Duplicates are found by a linear search of `out`, which holds at most 96 elements.
    if (!keep(x) || std::find(out.begin(), out.end(), x) != out.end()) continue;
    out.push_back(x);
  }
  v = std::move(out);
}

void cap_ports(std::vector<uint16_t>& ports, std::size_t limit) {
  filter_unique(ports, limit, [](uint16_t p) { return p != 0; });
}

void cap_mapping(std::vector<base::SocketAddr>& addrs, const PeerCaps& caps) {
  // Canonicalising first means the duplicate test and the v4/v6 branch below both see each address
  // in the form base::canonical gives it.
  for (auto& a : addrs) a = base::canonical(a);
  filter_unique(addrs, PeerCaps::kMappingAddrs, [&caps](const base::SocketAddr& a) {
    if (a.port() == 0) return false;
    if (a.address().is_v4()) return usable_peer_v4(base::Ipv4(a.address().to_v4().to_uint()), caps);
    return usable_peer_v6(a.address().to_v6(), caps);
  });
}

}  // namespace

// The description is taken by value, so the caller's raw copy is never altered.
PeerNat cap_peer_nat(PeerNat peer, const PeerCaps& caps) {
  filter_unique(peer.public_ips, PeerCaps::kPublicIps,
                [&caps](base::Ipv4 ip) { return public_peer_v4(ip, caps); });
  cap_ports(peer.public_udp_ports, PeerCaps::kPublicUdpPorts);
  cap_ports(peer.stun_mapped_ports, PeerCaps::kStunMappedPorts);
  cap_ports(peer.local_udp_ports, PeerCaps::kLocalUdpPorts);
  filter_unique(peer.local_ipv4s, PeerCaps::kLocalIpv4s,
                [&caps](base::Ipv4 ip) { return lan_peer_v4(ip, caps); });
  if (!lan_peer_v4(peer.local_ipv4, caps)) peer.local_ipv4 = base::Ipv4();
  cap_mapping(peer.mapping_udp_addr, caps);
  cap_mapping(peer.mapping_tcp_addr, caps);
  if (peer.ipv6) {
    const bool keep =
        util::is_global_ipv6(*peer.ipv6) || (caps.loopback_allowed && peer.ipv6->is_loopback());
    if (!keep) peer.ipv6.reset();
  }
  return peer;
}

std::optional<base::SocketAddr> usable_v4_endpoint(base::Ipv4 ip, uint16_t port) {
  if (!util::is_usable_ipv4(ip) || port == 0) return std::nullopt;
  return base::to_socket_addr(ip, port);
}

// IPs and ports are never crossed. One IP with 16 ports gives 16 addresses; 8 IPs give 8
// addresses, all on the first port, not 128.
std::vector<base::SocketAddr> public_udp_candidates(const PeerNat& peer) {
  std::vector<base::SocketAddr> out;
  if (peer.public_ips.empty() || peer.public_udp_ports.empty()) return out;
  if (peer.public_ips.size() == 1) {
    for (uint16_t port : peer.public_udp_ports)
      out.push_back(base::to_socket_addr(peer.public_ips[0], port));
  } else {
    for (base::Ipv4 ip : peer.public_ips)
      out.push_back(base::to_socket_addr(ip, peer.public_udp_ports[0]));
  }
  return out;
}

std::vector<base::SocketAddr> public_tcp_candidates(const PeerNat& peer) {
  std::vector<base::SocketAddr> out;
  if (peer.public_tcp_port == 0) return out;
  for (base::Ipv4 ip : peer.public_ips)
    out.push_back(base::to_socket_addr(ip, peer.public_tcp_port));
  return out;
}

std::vector<base::SocketAddr> local_udp_candidates(const PeerNat& peer) {
  std::vector<base::SocketAddr> out;
  if (peer.local_udp_ports.empty()) return out;
  // The list wins over the single local_ipv4, which is used only when the list is empty. After the
  // caps this is at most 16 x 96 = 1536 addresses.
  if (!peer.local_ipv4s.empty()) {
    for (base::Ipv4 ip : peer.local_ipv4s) {
      if (!util::is_usable_ipv4(ip)) continue;
      for (uint16_t port : peer.local_udp_ports) out.push_back(base::to_socket_addr(ip, port));
    }
  } else if (util::is_usable_ipv4(peer.local_ipv4)) {
    for (uint16_t port : peer.local_udp_ports)
      out.push_back(base::to_socket_addr(peer.local_ipv4, port));
  }
  return out;
}

base::SocketAddr punch_key(const PeerNat& peer) {
  if (auto c = public_udp_candidates(peer); !c.empty()) return c.front();
  if (auto c = public_tcp_candidates(peer); !c.empty()) return c.front();
  if (auto c = local_udp_candidates(peer); !c.empty()) return c.front();
  if (auto e = usable_v4_endpoint(peer.local_ipv4, peer.local_tcp_port)) return *e;
  // Every peer with nothing usable shares this one key, and so shares one punch counter.
  return base::to_socket_addr(base::Ipv4(), 0);
}

std::size_t half_width(uint16_t public_port_range) {
  // The size_t product cannot overflow (65535 x 10). Range 0 gives 100, range 15 gives 150 and
  // range 20 gives 200, which is clamped to 179.
  const std::size_t w = std::size_t(public_port_range) * 10;
  return std::clamp(w, kMinHalfWidth, kMaxHalfWidth);
}

std::vector<uint16_t> known_ports(const PeerNat& peer) {
  std::vector<uint16_t> out;
  for (uint16_t p : peer.public_udp_ports)
    if (p != 0) out.push_back(p);
  for (uint16_t p : peer.stun_mapped_ports)
    if (p != 0) out.push_back(p);
  // Sorting discards the freshness order of the public ports.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<uint16_t> predicted_ports(std::span<const uint16_t> known, std::size_t w) {
  std::vector<uint16_t> out;
  for (uint16_t p : known) {
    // Computed so the unsigned subtraction never wraps. With w=100, p=50 gives lo=1 and p=500
    // gives lo=400.
    const std::size_t lo = p > w ? p - w : 1;
    // Clamping to 65535 keeps the uint16_t cast below exact. Known {40000} with w=100 yields the
    // 201 ports 39900..40100, including 40000 itself.
    const std::size_t hi = std::min<std::size_t>(std::size_t(p) + w, 65535);
    for (std::size_t q = std::max<std::size_t>(lo, 1); q <= hi; ++q) out.push_back(uint16_t(q));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::size_t scan_end(std::size_t cursor, std::size_t budget, std::size_t len) {
  // The window never wraps within one call. With cursor 65000 and budget 1200, end is 65535, so
  // only 535 ports are scanned.
  return std::min(cursor + budget, len);
}

std::size_t next_cursor(std::size_t cursor, std::size_t sent, std::size_t len) {
  const std::size_t next = cursor + sent;
  // For example, cursor 65000 plus 535 sent reaches 65535 and wraps to 0. A partial send resumes
  // mid-list next time.
  return next >= len ? 0 : next;
}

std::vector<TcpTarget> tcp_targets(const PeerNat& peer, const PunchModel& model,
                                   std::chrono::milliseconds remote,
                                   std::chrono::milliseconds local) {
  std::vector<TcpTarget> out;
  // Mapping TCP addresses are added whenever any kind is allowed, regardless of the
  // IPv4Tcp/IPv6Tcp policy and of their family.
  if (!model.allows_any()) return out;
  for (const auto& a : peer.mapping_tcp_addr) out.push_back({a, remote});
  if (model.allows(PunchPolicy::IPv4Tcp)) {
    if (auto e = usable_v4_endpoint(peer.local_ipv4, peer.local_tcp_port))
      out.push_back({*e, local});
    for (const auto& a : public_tcp_candidates(peer)) out.push_back({a, remote});
  }
  // The IPv6 target reuses the local TCP port, not public_tcp_port.
  if (model.allows(PunchPolicy::IPv6Tcp) && peer.ipv6 && peer.local_tcp_port != 0) {
    out.push_back({base::SocketAddr(*peer.ipv6, peer.local_tcp_port), remote});
  }
  return out;
}

std::optional<uint8_t> punch_ttl(uint64_t punch_count) {
  // The first punch gets TTL 1 and the 254th gets TTL 254. Count 0 and every count from 255 on
  // give no TTL.
  if (punch_count == 0 || punch_count > 254) return std::nullopt;
  return uint8_t(punch_count);
}

}  // namespace corvane::punch
