#pragma once
// The one decode stage of every inbound overlay packet, in the fixed order:
// the TTL rule (packets relayed from peers), FEC decoding, opening,
// expansion. No other code on a packet path opens or expands a packet.

#include <cstdint>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/error.h"
#include "qel_core/protocol/net_packet.h"

namespace qel_core::crypto {
class PacketCipher;
}
namespace qel_core::fec {
class FecDecoder;
}

namespace qel_core::tunnel_core::inbound {

// Where a packet came from: relayed from another node through a server (the
// TTL rule applies here), arrived on a p2p tunnel (the tunnel task applied
// the TTL rule already: it decides relaying on the decremented TTL before
// anything is opened), or the server's own packet (server flag set).
enum class Origin : uint8_t { Relayed, Peer, Server };

// Decrements the remaining TTL (not below 0); false when the packet must be
// dropped because the remaining TTL is then not below the initial one.
bool apply_ttl_rule(protocol::NetPacket& packet);

struct DecodeContext {
  const crypto::PacketCipher* cipher = nullptr;  // null: no network password
  fec::FecDecoder* fec = nullptr;                // null: FEC packets are dropped
};

// Packets decoded from one received packet: usually one, none for a drop
// or an FEC shard that gives nothing yet, several for a rebuilt group.
using Decoded = boost::container::small_vector<protocol::NetPacket, 1>;

// Decodes one received packet. Drops by rule are an empty result; a packet
// that fails to open or expand is an error the caller logs and drops.
base::Result<Decoded> decode(const DecodeContext& ctx, Origin origin, protocol::NetPacket packet);

}  // namespace qel_core::tunnel_core::inbound
