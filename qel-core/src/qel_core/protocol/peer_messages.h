#pragma once
// Messages nodes send each other: the NAT description exchanged before hole
// punching (PunchInfo) and the identity handshake of direct connections
// (PeerHandshake), with the checks made on receipt.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "client.pb.h"
#include "qel_core/protocol/nat_info.h"

namespace qel_core::protocol {

// Punch modes as a bit set: bit 0 IPv4 over TCP, 1 IPv4 over UDP, 2 IPv6 over
// TCP, 3 IPv6 over UDP (the same bits as a punch-model rule's mode set).
using PunchModeSet = uint8_t;
inline constexpr PunchModeSet kAllPunchModes = 0x0F;

// Limits on a received identity.
inline constexpr size_t kMaxIdentityNameLen = 128;
inline constexpr size_t kMaxIdentityShortLen = 32;  // version, network code
inline constexpr size_t kMaxAdvertisedSubnets = 256;

struct PunchInfoDecoded {
  protocol::NatInfo nat_info;
  PunchModeSet punch_modes = kAllPunchModes;
};

struct PunchInfo {
  // `nat_info` in its wire form; only the low four bits of `modes` travel.
  static std::vector<uint8_t> encode(const protocol::NatInfo& nat_info, PunchModeSet modes);
  // Errors: protobuf decoding; "Punched info decode failed." (no nat_info);
  // "invalid port number: {}" (a port above 65535).
  static base::Result<PunchInfoDecoded> decode(std::span<const uint8_t> bytes);
};

// The wire form of a NAT description (fields the wire carries only).
qel::client::NatInfo nat_info_to_wire(const protocol::NatInfo& info);
// A received NAT description; ports above 65535 fail with "invalid port number: {}".
base::Result<protocol::NatInfo> nat_info_from_wire(const qel::client::NatInfo& wire);

// Who a node says it is.
struct NodeIdentityRecord {
  std::string name;
  std::string version;
  std::string network_code;  // empty in node announcements
  std::vector<base::Ipv4Net> advertised_subnets;
  bool operator==(const NodeIdentityRecord&) const = default;
};

// A handshake that passed every check.
struct PeerIdentity {
  NodeIdentityRecord identity;
  base::Ipv4 node_ip;  // the packet's source
  uint64_t request_id = 0;
  bool operator==(const PeerIdentity&) const = default;
};

struct PeerHandshake {
  // `identity` absent: no identity is written (a node without a record).
  static std::vector<uint8_t> encode(const NodeIdentityRecord* identity, base::Ipv4 own_ip,
                                     uint64_t request_id);

  // nullopt: the payload is the older fixed 8-byte form, not a handshake.
  // Otherwise the checked identity, or the first failed check's error.
  static base::Result<std::optional<PeerIdentity>> validate(std::span<const uint8_t> payload,
                                                            base::Ipv4 source,
                                                            base::Ipv4Net own_net,
                                                            std::string_view own_network_code);
};

// Checks shared by handshakes and node announcements: text limits, number of
// subnets, and each subnet canonical with a prefix of at most 32.
base::Result<std::vector<base::Ipv4Net>> check_identity_fields(
    const std::string& name, const std::string& version, const std::string* network_code,
    const google::protobuf::RepeatedPtrField<qel::client::NodeSubnet>& subnets);

// Adds each subnet with its host bits cleared.
void fill_node_subnets(google::protobuf::RepeatedPtrField<qel::client::NodeSubnet>& out,
                       std::span<const base::Ipv4Net> subnets);

}  // namespace qel_core::protocol
