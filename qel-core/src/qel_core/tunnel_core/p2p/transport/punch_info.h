#pragma once
// What two nodes exchange and check before and during a hole punch: the
// network-code proof carried by punch packets, the turn-rule test, this
// node's own NAT description as peers may see it, the descriptions peers
// sent, and the punch packets themselves.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/ipv4.h"
#include "qel_core/context/input_route.h"
#include "qel_core/context/punch_model_rule.h"
#include "qel_core/context/turn_rule.h"
#include "qel_core/protocol/nat_info.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/peer_messages.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace qel_core::core {
class NatContext;
class VirtualNetSlot;
class RouteList;
class RuntimeSettingsHandle;
class SharedLocalIdentity;
}  // namespace qel_core::core

namespace qel_core::tunnel_core::p2p::transport {

using protocol::PunchModeSet;
// A node's NAT description with the punch kinds it allows (the PunchStart
// payload, decoded).
using PunchInfoRecord = protocol::PunchInfoDecoded;

// ---- The network-code proof ----

inline constexpr size_t kNetworkCodeHashLen = 16;
using NetworkCodeHash = std::array<uint8_t, kNetworkCodeHashLen>;

// The first 16 bytes of SHA-256 over a fixed 20-byte label and the code's
// bytes. Every node of a network computes the same value.
NetworkCodeHash network_code_hash(std::string_view network_code);

// The payload of a PunchReq or PunchRes: true for the 16-byte hash form
// (compared in constant time), false for the 8-byte time form. The time form
// proves nothing by itself, so it is taken only when the network key opened
// the packet. Errors: "punch network code hash mismatch", "invalid punch
// payload length: {}", "punch time form without network key refused".
base::Result<bool> check_punch_payload(std::span<const uint8_t> payload,
                                       std::string_view network_code, bool network_key_opened);

// The instance's network code as it stands now (a copy taken under the
// identity's lock); empty without an identity.
std::string read_network_code(const core::SharedLocalIdentity* identity);

// The structure form of a PunchInfo for log lines.
std::string debug_string(const PunchInfoRecord& info);

// ---- Rules ----

// A node named as turn node may always be punched; a peer inside a rule's
// target network never; anyone else may.
bool punch_allowed(std::span<const context::TurnRule> rules, base::Ipv4 ip);

// This node's punch kinds for `peer`: those of the most specific rule whose
// network holds it (a later rule wins a tie), all four when none does.
PunchModeSet local_punch_modes(std::span<const context::PunchModelRule> rules, base::Ipv4 peer);

// Whether `ip` lies inside the overlay: in the own virtual network (when the
// node has one) or in a subnet some node of the network routes.
bool ip_in_local_networks(const std::optional<protocol::VirtualNetInfo>& net,
                          std::span<const context::InputRoute> routes, base::Ipv4 ip);

// Removes from a NAT description the IPv4 addresses inside the overlay (as
// `ip_in_local_networks` sees it): local_ipv4 becomes 0.0.0.0, local_ipv4s
// and public_ips are filtered in order. Nothing is removed without a virtual
// network. Such an address is only reachable through this node's own
// device: a punch aimed at it travels through the overlay (e.g. into the
// peer's internal NAT) and the "direct" path it opens carries the overlay
// inside itself, a loop that swallows the traffic it is given.
void drop_overlay_addresses(protocol::NatInfo& info,
                            const std::optional<protocol::VirtualNetInfo>& net,
                            std::span<const context::InputRoute> routes);

// This node's NAT description as it may be shown to others: nothing before
// the first NAT test; local addresses inside the overlay removed (local_ipv4
// set to 0.0.0.0, local_ipv4s filtered in order) once the node has a
// virtual network.
std::optional<protocol::NatInfo> current_nat_info(
    const core::NatContext& nat, const std::optional<protocol::VirtualNetInfo>& net,
    std::span<const context::InputRoute> routes);

// The one source of this node's PunchInfo, used by every sender of a
// PunchStart (both initiators, the overlay answer and the server answer).
class OwnPunchInfo {
 public:
  // `routes` may be null (no routed subnets are known then).
  OwnPunchInfo(std::shared_ptr<core::NatContext> nat, std::shared_ptr<core::VirtualNetSlot> net,
               std::shared_ptr<core::RouteList> routes,
               std::shared_ptr<core::RuntimeSettingsHandle> settings);

  std::optional<protocol::NatInfo> current_nat_info() const;
  // current_nat_info with this node's punch kinds for `peer`; nothing
  // before the first NAT test.
  std::optional<PunchInfoRecord> for_peer(base::Ipv4 peer) const;

 private:
  std::shared_ptr<core::NatContext> nat_;
  std::shared_ptr<core::VirtualNetSlot> net_;
  std::shared_ptr<core::RouteList> routes_;
  std::shared_ptr<core::RuntimeSettingsHandle> settings_;
};

// ---- What peers sent ----

// A peer's description with the punch caps applied (`cap_peer_nat`): what a
// punch would read of it, and all of it that is worth keeping.
protocol::NatInfo capped_nat_info(const protocol::NatInfo& info);

// The NAT description last received from each peer, capped as a punch reads
// it (a decoded one may hold ~130 KB of lists), for at most `kMaxPeers`
// peers: a new peer past that replaces another one.
class PeerNatInfos {
 public:
  static constexpr size_t kMaxPeers = 4096;

  // Stores `info` (capped) for `peer`; true when a stored description
  // differed (NatInfo::is_changed), false for a first one or an equal one.
  bool update(base::Ipv4 peer, protocol::NatInfo info);
  std::optional<protocol::NatInfo> get(base::Ipv4 peer) const;
  size_t size() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, protocol::NatInfo> map_;
};

// ---- Punch packets (open; the caller seals them) ----

// PunchStart1 / PunchStart2 carrying `info`; `spare` is the sealer's tag
// room. Error: an empty kind set (it would reach the peer as all four).
base::Result<protocol::NetPacket> build_punch_start(protocol::MsgType type, uint8_t ttl,
                                                    base::Ipv4 own, base::Ipv4 peer,
                                                    const PunchInfoRecord& info, size_t spare);
// The datagram fired at a peer's candidate addresses: PunchReq, TTL 1, the
// hash as payload.
protocol::NetPacket build_punch_req(base::Ipv4 own, base::Ipv4 peer, const NetworkCodeHash& hash,
                                    size_t spare);
// The answer to a PunchReq on the punched connection: PunchRes, TTL 1, the
// hash when the request carried it, else `now_ms` as a big-endian u64.
protocol::NetPacket build_punch_res(base::Ipv4 own, base::Ipv4 peer, bool hash_form,
                                    const NetworkCodeHash& hash, uint64_t now_ms, size_t spare);

}  // namespace qel_core::tunnel_core::p2p::transport
