#pragma once
// Node announcements: who a node is and which nodes it reaches directly, so
// that the others can learn routes through it.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "qel_core/protocol/peer_messages.h"

namespace qel_core::protocol {

// An announcement names at most this many direct peers.
inline constexpr size_t kMaxAnnouncedDirectPeers = 3;

struct NodeAnnouncement {
  NodeIdentityRecord identity;  // network_code stays empty
  base::Ipv4 node_ip;           // the packet's overlay source
  std::vector<base::Ipv4> direct_peer_ips;

  // The announcement of a node with this identity (name, version, subnets)
  // reaching `direct_peers` directly: with two or more peers the list is
  // shuffled uniformly, then cut to three.
  static std::vector<uint8_t> build(const NodeIdentityRecord& identity,
                                    std::vector<base::Ipv4> direct_peers);

  // Errors, checked in this order: protobuf decoding; "node announcement
  // contains too many direct peers"; "missing node identity"; "invalid node
  // identity ip: {}" (a source of 0.0.0.0 or 255.255.255.255); the identity
  // limits ("node identity field exceeds the configured size limit", "node
  // identity advertises too many subnets", prefix and canonical-subnet errors).
  static base::Result<NodeAnnouncement> decode_checked(std::span<const uint8_t> payload,
                                                       base::Ipv4 source);

  bool operator==(const NodeAnnouncement&) const = default;
};

}  // namespace qel_core::protocol
