#pragma once
// The shared handles of the forwarding stages.
//
// ServerPath is what the stages need of the server connections (relay,
// gateway and broadcast sends, the status table and the client list); the
// server connection code implements it over its send queues. P2pPath is the
// seam for peer-to-peer routes: absent until the p2p transport fills it, and
// then every p2p step is skipped and the servers carry everything.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "corvane/endpoint/route_key.h"
#include "corvane/endpoint/tunnel.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core/traffic_stats.h"
#include "qel_core/crypto/packet_cipher.h"

namespace qel_core::nat {
class MappedFragmentCache;
}

namespace qel_core::tunnel_core::outbound {

// One client in a server's client table.
struct ServerClient {
  base::Ipv4 ip;
  uint32_t client_type = 0;  // 0 node, 1 IKEv2, 2 WireGuard
  bool online = false;
};

// One server's status as the forwarding stages read it.
struct ServerView {
  uint32_t id = 0;
  bool online = false;
  std::optional<uint32_t> rtt_ms;  // nothing: not measured yet
  bool has_queue = false;          // its send queue is in the current server set
  std::vector<ServerClient> clients;
};

// One entry of the network's client list (merged over all servers).
struct ClientTypeEntry {
  uint32_t client_type = 0;
  base::Ipv4 ip;
  bool online = false;
};

// One broadcast job for one server: a target list, or an exclusion list that
// asks the server to deliver to all its clients but those.
struct ServerBroadcastJob {
  uint32_t server_id = 0;
  std::vector<base::Ipv4> targets;
  std::optional<std::vector<base::Ipv4>> exclusion;
  base::Ipv4 source;                // the broadcast packet's overlay source
  std::span<const uint8_t> packet;  // the sealed broadcast packet
};

class ServerPath {
 public:
  virtual ~ServerPath() = default;
  // Every server of the current server set, in id order (a copy).
  virtual std::vector<ServerView> servers() const = 0;
  // The merged client list in list order (a copy).
  virtual std::vector<ClientTypeEntry> client_types() const = 0;
  // The first online entry of `ip` in that list: what the per-packet relay
  // client test needs, without copying the list.
  virtual std::optional<ClientTypeEntry> online_client(base::Ipv4 ip) const {
    for (const auto& c : client_types()) {
      if (c.ip == ip && c.online) return c;
    }
    return std::nullopt;
  }
  // Offers the packet to the queues of `ids` in that order without waiting;
  // "connect server task failed" when none takes it.
  virtual base::Result<void> try_send_to_servers(std::span<const uint32_t> ids,
                                                 base::TransmissionBuffer packet) = 0;
  // Relays a node's packet through the online server with the lowest rtt
  // that lists it ("not found ip route: {}" when none does).
  virtual base::Result<void> send_via_server_route(base::Ipv4 destination,
                                                   base::TransmissionBuffer packet) = 0;
  // The same for a run of packets to one node, in order: how many were
  // queued from the front (the others are not sent), or the error when not
  // one was. A path that can hand a run to a server at once (one wake-up of
  // its connection task) overrides it.
  virtual base::Result<size_t> send_batch_via_server_route(
      base::Ipv4 destination, std::span<base::TransmissionBuffer> packets) {
    size_t queued = 0;
    for (auto& packet : packets) {
      auto sent = send_via_server_route(destination, std::move(packet));
      if (!sent) {
        if (queued == 0) return base::fail(std::move(sent.error()));
        break;
      }
      ++queued;
    }
    return queued;
  }
  // Whether some online server lists the destination as online.
  virtual bool server_can_reach(base::Ipv4 destination) const = 0;
  // Queues one broadcast message for one server (within 5 s).
  virtual boost::asio::awaitable<base::Result<void>> broadcast_send(ServerBroadcastJob job) = 0;
};

// A p2p route as the route table gives it.
struct PeerRoute {
  corvane::endpoint::RouteKey key;
  uint32_t rtt_ms = 0;
  uint32_t metric = 0;
  uint16_t loss = 0;  // 1/10000
  uint8_t hops = 1;   // 1: direct
};

// A route to a peer with the neighbour over whose connection it runs.
struct RoutePair {
  PeerRoute route;
  base::Ipv4 neighbour;
};

struct PeerRoutes {
  base::Ipv4 peer;
  std::vector<RoutePair> pairs;
};

// The route-table view and the send of the p2p transport.
class P2pPath {
 public:
  virtual ~P2pPath() = default;
  virtual std::optional<PeerRoute> relay_route(
      base::Ipv4 destination, const corvane::endpoint::RouteKey* arrival) const = 0;
  virtual std::optional<PeerRoute> route_via_gateway(
      base::Ipv4 destination, base::Ipv4 gateway,
      const corvane::endpoint::RouteKey* arrival) const = 0;
  // Candidates for the fallback relay: every peer with its highest-metric
  // direct route other than the arrival connection (suppressed pairs and
  // the arrival neighbour left out).
  virtual std::vector<std::pair<base::Ipv4, PeerRoute>> fallback_candidates(
      base::Ipv4 destination, const corvane::endpoint::RouteKey* arrival) const = 0;
  virtual std::optional<PeerRoute> best_direct_route(base::Ipv4 peer) const = 0;
  // Routes whose neighbour is known and not suppressed for the peer.
  virtual std::vector<PeerRoutes> collect_peer_routes() const = 0;
  virtual boost::asio::awaitable<base::Result<void>> p2p_send(corvane::endpoint::RouteKey key,
                                                              base::TransmissionBuffer packet) = 0;
  // `p2p_send` when it needs no wait: its result, or nothing with `packet`
  // untouched (then `p2p_send` it). The default always defers.
  virtual std::optional<base::Result<void>> try_p2p_send(const corvane::endpoint::RouteKey&,
                                                         base::TransmissionBuffer&) {
    return std::nullopt;
  }
  // The send half of the key's open tunnel, for a batch that sends on it
  // from its own thread; nothing when none is open (the default).
  virtual std::optional<corvane::endpoint::TunnelSender> tunnel_sender(
      const corvane::endpoint::RouteKey&) const {
    return std::nullopt;
  }
};

// The handles of every sealed send.
struct OutboundSender {
  std::shared_ptr<ServerPath> servers;
  std::shared_ptr<const crypto::PacketCipher> cipher;  // null: no network password
  std::shared_ptr<crypto::SequenceCounter> counter;    // stamps packets without a cipher
  std::shared_ptr<core::RuntimeSettingsHandle> settings;
  std::shared_ptr<P2pPath> p2p;  // null until the p2p transport exists

  // Tag room behind a packet: 16 with a cipher.
  size_t tag_reserve() const { return cipher ? crypto::kTagLen : 0; }
};

// The handles the device-side sending functions take.
struct OutboundContext {
  std::shared_ptr<core::TrafficStats> traffic;
  std::shared_ptr<OutboundSender> sender;
  std::shared_ptr<core::RouteList> routes;
  std::shared_ptr<nat::MappedFragmentCache> fragments;
  std::shared_ptr<core::RuntimeSettingsHandle> settings;
};

}  // namespace qel_core::tunnel_core::outbound
