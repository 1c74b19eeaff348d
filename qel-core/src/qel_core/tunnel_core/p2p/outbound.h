#pragma once
// Sending to peers: the send halves of the open peer connections by their
// RouteKey, and the sends on a key. The per-packet path is one shared-lock
// lookup, one clone of a send half and one push onto its queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "corvane/endpoint/tunnel.h"
#include "qel_core/core/local_identity.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/crypto/sequence_counter.h"
#include "qel_core/protocol/net_packet.h"

namespace corvane::endpoint {
class EndpointPool;
}
namespace corvane::socket {
struct Config;
}

namespace qel_core::tunnel_core::p2p {

using corvane::endpoint::RouteKey;
using corvane::endpoint::TunnelSender;

// The send halves of the open peer connections. Each insert gets an id; a
// closing tunnel removes the entry only while it is still its own, so a newer
// tunnel recorded under the same key survives the old one's close.
class TunnelTable {
 public:
  // Stores `sender` under its key (replacing an older entry); returns the id
  // its owner passes to `remove`.
  uint64_t insert(TunnelSender sender);
  // Removes the key's entry when it still holds tunnel `id`.
  bool remove(const RouteKey& key, uint64_t id);
  // A clone of the stored send half, or "tunnel not found for {}".
  base::Result<TunnelSender> get(const RouteKey& key) const;
  // Queues `bytes` on the key's send half when its queue has room, without
  // cloning the half: the result then (also "tunnel not found for {}"), or
  // nothing with `bytes` untouched when the queue is full.
  std::optional<base::Result<void>> try_send(const RouteKey& key,
                                             base::TransmissionBuffer& bytes) const;
  size_t size() const;
  void clear();

 private:
  struct Entry {
    TunnelSender sender;
    uint64_t id;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<RouteKey, Entry, corvane::endpoint::RouteKeyHash> map_;
  std::atomic<uint64_t> next_id_{1};
};

// The sealing side of the instance: the cipher when the network has a
// password (null otherwise) and the per-sender counter.
struct PacketSealer {
  std::shared_ptr<const crypto::PacketCipher> cipher;
  std::shared_ptr<crypto::SequenceCounter> counter;

  bool has_key() const { return cipher != nullptr; }
  // Spare bytes a packet needs behind its payload for the tag.
  size_t spare() const { return cipher ? 16 : 0; }
  base::Result<void> seal(protocol::NetPacket& packet) const;
};

// The p2p sending context, cloned into every task that sends to peers.
struct P2pSender {
  std::shared_ptr<corvane::endpoint::EndpointPool> pool;
  std::shared_ptr<const corvane::socket::Config> endpoint_config;
  std::shared_ptr<TunnelTable> tunnels;
  PacketSealer sealer;
};

// Queues already sealed bytes on the key's tunnel (waits while its queue is
// full): "tunnel not found for {}", "TCP connection closed", "UDP socket dropped".
boost::asio::awaitable<base::Result<void>> p2p_send(const TunnelTable& tunnels, RouteKey key,
                                                    base::TransmissionBuffer bytes);

// Seals (stamping the counter even when no tunnel is found), then sends.
boost::asio::awaitable<base::Result<void>> p2p_seal_and_send(const P2pSender& sender,
                                                             protocol::NetPacket packet,
                                                             RouteKey key);

// Packets of the peer layer, open (not yet sealed); `spare` is the sealer's.
// Route probe: Ping, TTL = hops, payload `millis` as a big-endian u64.
protocol::NetPacket build_route_probe(base::Ipv4 own, base::Ipv4 peer, uint8_t hops,
                                      uint64_t millis, size_t spare);
// Unreachable reply: DestinationUnreachable, TTL 1, payload the 4 octets of
// the destination that could not be reached.
protocol::NetPacket build_destination_unreachable(base::Ipv4 own, base::Ipv4 neighbour,
                                                  base::Ipv4 unreachable, size_t spare);
// Direct-connect request: TTL 1, destination 0.0.0.0, this node's handshake.
protocol::NetPacket build_direct_connect_req(const core::LocalIdentity& local, base::Ipv4 own,
                                             uint64_t request_id, size_t spare);

}  // namespace qel_core::tunnel_core::p2p
