#pragma once
// Node announcements between peers: what a received announcement teaches
// (a route to its origin, routes through an immediate neighbour to the nodes
// it reaches directly, the origin's identity), and passing it on to the own
// direct neighbours once per origin and sequence number.
//
// Nothing here waits: an announcement is handled to the end on the thread
// that read it, and a neighbour whose queue is full simply gets no copy.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/core/local_identity.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/peer_messages.h"
#include "qel_core/protocol/virtual_net_info.h"
#include "qel_core/tunnel_core/p2p/identity.h"
#include "qel_core/tunnel_core/p2p/outbound.h"
#include "qel_core/tunnel_core/p2p/route_table.h"

namespace qel_core::core {
class RouteState;
class RuntimeSettingsHandle;
}  // namespace qel_core::core

namespace qel_core::tunnel_core::p2p {

inline constexpr std::chrono::seconds kAnnouncementSeenFor{60};
inline constexpr size_t kMaxAnnouncementsSeen = 8192;
// Announcements start with this TTL; each node on the way takes one off.
inline constexpr uint8_t kAnnouncementTtl = 15;

// Which (origin, message type, sequence) keys were passed on recently.
// Entries live 60 s from their first sighting (a repeat does not extend
// them); at most 8192 are kept, the oldest giving way. Keys are kept in
// insertion order, which is also the order of their times, so purging and
// evicting take them from the front.
class AnnouncementSeenSet {
 public:
  explicit AnnouncementSeenSet(MonotonicClock clock = {});

  // True when the key was not there (it is recorded now).
  bool check_and_insert(base::Ipv4 source, uint8_t msg_type, uint32_t sequence);
  size_t size() const;

 private:
  struct Key {
    uint32_t source;
    uint32_t sequence;
    uint8_t type;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  void purge_locked(Instant now);

  MonotonicClock clock_;
  mutable std::mutex mu_;
  std::deque<std::pair<Key, Instant>> order_;
  std::unordered_set<Key, KeyHash> keys_;
};

// Where announcements are passed on: the peer connections (null: this node
// has no peer sockets and sends nothing), the routes that choose among them,
// and the seen-set shared by everyone who passes announcements on.
struct GossipSender {
  std::shared_ptr<TunnelTable> tunnels;
  std::shared_ptr<RouteTable> routes;
  std::shared_ptr<AnnouncementSeenSet> seen;
};

// Hands a copy of the sealed `packet` to every direct neighbour over its best
// direct route, except the neighbour at the far end of `arrival`. Never
// waits: a full queue, a closed or a missing tunnel is skipped. Returns how
// many neighbours took a copy.
size_t flood_to_direct_neighbours(const GossipSender& sender, std::span<const uint8_t> packet,
                                  const std::optional<RouteKey>& arrival);

// What handling a received announcement touches.
struct GossipContext {
  GossipSender send;
  std::shared_ptr<const crypto::PacketCipher> cipher;  // null: the network has no password
  std::shared_ptr<PeerIdentityTable> identities;
  std::shared_ptr<core::RuntimeSettingsHandle> settings;  // null: no subnet publishing
  std::shared_ptr<core::RouteState> route_state;          // null: no subnet publishing
};

// The advertised subnets a node takes from another: none covering every
// address (prefix 0) and none overlapping the own virtual network, whose
// addresses belong to the nodes themselves.
std::vector<base::Ipv4Net> acceptable_subnets(const std::vector<base::Ipv4Net>& subnets,
                                              const protocol::VirtualNetInfo& net);

// An announcement that arrived on the peer connection `arrival`, its TTL
// already decremented, still sealed. Errors ("decrypt failed", the
// decoder's, "invalid gossip node identity from {}") change nothing.
base::Result<void> handle_node_announcement(const GossipContext& ctx, protocol::NetPacket packet,
                                            const protocol::VirtualNetInfo& net,
                                            const RouteKey& arrival);

// An announcement a server relayed: `opened` is the opened packet, `copy`
// the packet as received with its TTL decremented. Only passed on (once per
// key, while TTL is left); an undecodable one or one from outside the
// network is dropped.
void pass_on_relayed_announcement(const GossipContext& ctx, const protocol::NetPacket& opened,
                                  const base::TransmissionBuffer& copy,
                                  const protocol::VirtualNetInfo& net);

// The identity a node announces: the local record's name, version and
// subnets (host bits cleared), without the network code.
protocol::NodeIdentityRecord announced_identity(const core::LocalIdentity& local);

// The announcement of `own` (type 29, TTL 15, to 255.255.255.255), open:
// the identity and up to three of `direct_peers`, shuffled; `spare` bytes
// behind the payload for the seal.
protocol::NetPacket build_node_announcement(const core::LocalIdentity& local, base::Ipv4 own,
                                            std::vector<base::Ipv4> direct_peers, size_t spare);

}  // namespace qel_core::tunnel_core::p2p
