#pragma once
// This node's (or a peer's) NAT description: what hole punching needs to know
// about how the node is seen from outside and where it listens.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "base/ipv4.h"
#include "corvane/util/addr.h"

namespace qel_core::protocol {

enum class NatType : uint8_t { Cone = 0, Symmetric = 1 };

// "Cone" / "Symmetric".
std::string_view to_string(NatType type);

struct NatInfo {
  NatType nat_type = NatType::Cone;
  std::vector<base::Ipv4> public_ips;
  // The port of the latest STUN answer stays in the first place.
  std::vector<uint16_t> public_udp_ports;
  std::vector<base::SocketAddr> mapping_tcp_addr;
  std::vector<base::SocketAddr> mapping_udp_addr;
  uint16_t public_port_range = 0;
  base::Ipv4 local_ipv4;
  std::vector<base::Ipv4> local_ipv4s;
  std::optional<boost::asio::ip::address_v6> ipv6;
  std::vector<uint16_t> local_udp_ports;
  uint16_t local_tcp_port = 0;
  uint16_t public_tcp_port = 0;  // 0 while none has been found
  std::vector<uint16_t> stun_mapped_ports;

  // Whether `next` differs from `old` in a way that matters for punching. The
  // public ports and mapped addresses count only behind a cone NAT (a
  // symmetric NAT changes them for every destination anyway); the port range
  // and the STUN-mapped ports never count.
  static bool is_changed(const NatInfo& old, const NatInfo& next);

  bool operator==(const NatInfo&) const = default;
};

}  // namespace qel_core::protocol
