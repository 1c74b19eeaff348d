#pragma once
// Who a directly connected peer is: the handshake a node sends over a new
// direct path, its checks on receipt, the table of peers that passed them and
// the subnet routes those peers advertise.
//
// The handshake never carries the network code itself: its `network_code`
// field holds a proof that the sender knows the code, bound to the request id
// and the sender's virtual address, so a handshake sent to a wrong or hostile
// address discloses nothing that opens the network.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "qel_core/context/input_route.h"
#include "qel_core/core/local_identity.h"
#include "qel_core/protocol/peer_messages.h"

namespace qel_core::core {
class RouteState;
class RuntimeSettingsHandle;
}  // namespace qel_core::core

namespace qel_core::tunnel_core::p2p {

// 32 lower-case hex digits: the first 16 bytes of HMAC-SHA256 keyed with the
// network code over a fixed label, the request id (8 bytes, big-endian) and
// the sender's virtual IPv4 (4 bytes, network order).
std::string handshake_proof(std::string_view network_code, uint64_t request_id,
                            base::Ipv4 sender_ip);

// A uniformly random request id from the thread's generator.
uint64_t random_request_id();

// This node's handshake: its identity with the proof in place of the code.
std::vector<uint8_t> encode_handshake(const core::LocalIdentity& local, base::Ipv4 own_ip,
                                      uint64_t request_id);

// The checks of a received handshake. nullopt: the payload is the 8-byte time
// form, accepted only when `network_key_opened` (the packet was sealed with
// the network key); else "direct connect without identity proof refused".
// The proof is compared in constant time; a wrong one fails like a wrong
// source: "peer identity does not match packet source or local network".
// The returned identity carries no network code.
base::Result<std::optional<protocol::PeerIdentity>> validate_handshake(
    std::span<const uint8_t> payload, base::Ipv4 source, base::Ipv4Net own_net,
    std::string_view network_code, bool network_key_opened);

// Validated peer identities by virtual address.
class PeerIdentityTable {
 public:
  // True when the table changed (a new peer, or a name, version or subnet
  // list that differs from the stored one).
  bool upsert(protocol::PeerIdentity identity);
  std::vector<protocol::PeerIdentity> snapshot() const;
  std::optional<protocol::PeerIdentity> get(base::Ipv4 peer) const;
  void remove(base::Ipv4 peer);
  void clear();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, protocol::PeerIdentity> peers_;
};

// One route per advertised subnet, through the advertising peer.
std::vector<context::InputRoute> peer_subnet_routes(
    const std::vector<protocol::PeerIdentity>& peers);

// Recomputes the peer-learned subnet routes from the whole table and hands
// them to the route state; does nothing while automatic subnet sync is off.
void publish_peer_subnet_routes(const core::RuntimeSettingsHandle& settings,
                                const PeerIdentityTable& table, core::RouteState& routes);

}  // namespace qel_core::tunnel_core::p2p
