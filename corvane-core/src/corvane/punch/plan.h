#pragma once
// What a punch towards one peer sends where: the peer's NAT description as the
// punch reads it, the caps applied to it, the candidate addresses, the port
// prediction for symmetric NATs and the global scan's arithmetic. Everything
// here is a pure function of its arguments.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "base/ipv4.h"
#include "base/socket_addr.h"
#include "corvane/endpoint/pool.h"
#include "corvane/punch/model.h"

namespace corvane::punch {

using endpoint::NatType;

// A peer's NAT description: how it is seen from outside and where it listens.
// The punch never changes it.
struct PeerNat {
  NatType nat_type = NatType::Cone;
  std::vector<base::Ipv4> public_ips;
  std::vector<uint16_t> public_udp_ports;
  uint16_t public_port_range = 0;
  uint16_t public_tcp_port = 0;  // 0: none
  std::vector<uint16_t> stun_mapped_ports;
  std::vector<base::SocketAddr> mapping_udp_addr;  // IPv4 or IPv6
  std::vector<base::SocketAddr> mapping_tcp_addr;  // IPv4 or IPv6
  base::Ipv4 local_ipv4;                           // 0.0.0.0: none
  std::vector<base::Ipv4> local_ipv4s;
  std::vector<uint16_t> local_udp_ports;
  uint16_t local_tcp_port = 0;
  std::optional<boost::asio::ip::address_v6> ipv6;

  bool operator==(const PeerNat&) const = default;
};

// Limits on what a peer's description may make this node send.
struct PeerCaps {
  static constexpr std::size_t kPublicIps = 8;
  static constexpr std::size_t kPublicUdpPorts = 16;
  static constexpr std::size_t kStunMappedPorts = 16;
  static constexpr std::size_t kLocalIpv4s = 16;
  static constexpr std::size_t kLocalUdpPorts = 96;
  static constexpr std::size_t kMappingAddrs = 8;  // each of the two lists
  // Loopback addresses count as a peer's public and local addresses. Only
  // loopback tests set it: a real peer never lives on this host's loopback.
  bool loopback_allowed = false;
};

// The description with the caps applied; the one gate every peer-supplied
// list passes before anything is sent:
// - public IPs: usable, global (`is_global_ipv4`), no duplicates, at most 8;
// - public UDP ports, STUN-mapped ports, local UDP ports: port 0 and
//   duplicates dropped, at most 16, 16 and 96;
// - local IPv4s: private, link-local or shared addresses (`is_lan_ipv4`), no
//   duplicates, at most 16; any other `local_ipv4` becomes 0.0.0.0;
// - mapping addresses: port 0, unspecified, broadcast, multicast and loopback
//   addresses dropped, at most 8 per list;
// - IPv6: kept only when global (`is_global_ipv6`).
// Order is kept otherwise (the first public UDP port is the freshest).
PeerNat cap_peer_nat(PeerNat peer, const PeerCaps& caps = {});

// The socket address when the address is usable and the port is not 0.
std::optional<base::SocketAddr> usable_v4_endpoint(base::Ipv4 ip, uint16_t port);

// Exactly one public IP: that IP with each public UDP port; two or more: each
// IP with the first port; empty when either list is.
std::vector<base::SocketAddr> public_udp_candidates(const PeerNat& peer);
// Each public IP with `public_tcp_port`; empty when that port is 0.
std::vector<base::SocketAddr> public_tcp_candidates(const PeerNat& peer);
// Each usable local IPv4 (or, without a list, a usable `local_ipv4`) with
// each local UDP port, address-major.
std::vector<base::SocketAddr> local_udp_candidates(const PeerNat& peer);
// The first public UDP, public TCP or local UDP candidate, else the usable
// local TCP endpoint, else 0.0.0.0:0: the key of the punch counters.
base::SocketAddr punch_key(const PeerNat& peer);

// Prediction around the known ports of a symmetric NAT.
inline constexpr std::size_t kMinHalfWidth = 100;
inline constexpr std::size_t kMaxHalfWidth = 179;
inline constexpr std::size_t kPredictedSendLimit = 60;
inline constexpr std::size_t kScanBudgetBase = 1200;
inline constexpr std::size_t kScanBudgetSpread = 300;  // budget in [1200, 1500)
inline constexpr std::size_t kPortOrderLen = 65535;
// Entries a punch map holds before it is emptied to make room.
inline constexpr std::size_t kPunchMapLimit = 4096;

// 10 x range, at least 100, at most 179.
std::size_t half_width(uint16_t public_port_range);
// Public UDP ports then STUN-mapped ports, zeros dropped, sorted, unique.
std::vector<uint16_t> known_ports(const PeerNat& peer);
// Every port within `w` of a known port (clamped to 1..65535), sorted, unique.
std::vector<uint16_t> predicted_ports(std::span<const uint16_t> known, std::size_t w);

// The global scan's window: from `cursor` up to min(cursor + budget, len).
std::size_t scan_end(std::size_t cursor, std::size_t budget, std::size_t len = kPortOrderLen);
// The cursor after `sent` ports from `cursor`; the end of the list wraps to 0.
std::size_t next_cursor(std::size_t cursor, std::size_t sent, std::size_t len = kPortOrderLen);

// One TCP attempt of a punch.
struct TcpTarget {
  base::SocketAddr addr;
  std::chrono::milliseconds timeout;
  bool operator==(const TcpTarget&) const = default;
};
// The TCP attempts, in order: each mapping TCP address (`remote`); with
// IPv4Tcp the usable local TCP endpoint (`local`) and each public TCP
// candidate (`remote`); with IPv6Tcp and a global IPv6 address and a local TCP
// port, [ipv6]:local_tcp_port (`remote`). A model that allows nothing gives
// nothing.
std::vector<TcpTarget> tcp_targets(const PeerNat& peer, const PunchModel& model,
                                   std::chrono::milliseconds remote,
                                   std::chrono::milliseconds local);

// The time-to-live of a punch's TCP attempts: the punch count up to 254,
// none from 255 on.
std::optional<uint8_t> punch_ttl(uint64_t punch_count);

}  // namespace corvane::punch
