#pragma once
// The long-lived tasks of the peer layer: the tunnel acceptor and one task
// per tunnel (STUN answers, relaying, unreachable replies, local handling),
// route expiry and route probes; and the direct probe of a configured peer
// address.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "corvane/endpoint/tunnel.h"
#include "qel_core/context/peer_address.h"
#include "qel_core/tunnel_core/p2p/inbound.h"
#include "qel_core/tunnel_core/p2p/receive.h"

namespace corvane::endpoint {
class EndpointService;
}
namespace corvane::stun {
class OutstandingRequests;
}
namespace qel_core::core {
class TaskGroup;
class VirtualNetSlot;
}  // namespace qel_core::core

namespace qel_core::tunnel_core::p2p::transport {

struct TaskTimings {
  std::chrono::milliseconds idle{20000};  // a silent tunnel is dropped
  std::chrono::milliseconds expiry_interval{10000};
  std::chrono::milliseconds route_max_age{10000};  // unconfirmed routes expire
  std::chrono::milliseconds probe_interval{5000};
  std::chrono::milliseconds probe_peer_gap{10};
  std::chrono::milliseconds warn_interval{1000};  // per tunnel, for packet errors
};

// Forwards a packet that is not for this node (sealed, TTL already
// decremented) without sending it back over `arrival`: true when sent,
// false when there is nowhere to send it.
class PacketRelay {
 public:
  virtual ~PacketRelay() = default;
  virtual boost::asio::awaitable<base::Result<bool>> route_packet(NetPacket packet,
                                                                  VirtualNetInfo net,
                                                                  RouteKey arrival) = 0;
};

// Node announcements that arrive on peer tunnels.
class AnnouncementSink {
 public:
  virtual ~AnnouncementSink() = default;
  virtual boost::asio::awaitable<base::Result<void>> on_announcement(NetPacket packet,
                                                                     RouteKey arrival,
                                                                     VirtualNetInfo net) = 0;
};

// What the tasks share; one per instance.
struct PeerTasks {
  std::shared_ptr<P2pInboundHandler> inbound;  // its context holds the tables and the sealer
  P2pSender sender;                            // pool, tunnel table, sealer
  std::shared_ptr<core::VirtualNetSlot> net;
  std::shared_ptr<core::TaskGroup> group;
  std::shared_ptr<corvane::stun::OutstandingRequests> stun;  // null: no STUN sniffing
  std::shared_ptr<PacketRelay> relay;                        // null: nothing is relayed
  std::shared_ptr<AnnouncementSink> announcements;           // null: dropped
  // The tunnels whose data the sockets' receive threads may take (receive.h);
  // null: every datagram comes through the tunnel tasks.
  std::shared_ptr<KnownTunnels> known;
  TaskTimings timings;

  const InboundContext& ctx() const { return inbound->context(); }
};

// Takes every new tunnel of the endpoint's queue, records it and starts its
// task in the group; ends when the queue closes. The pool's owner closes it.
boost::asio::awaitable<void> tunnel_acceptor_task(
    std::shared_ptr<PeerTasks> tasks, base::async::Receiver<corvane::endpoint::Tunnel> incoming);
// One tunnel until it ends or stays silent (neither its queue nor, with
// `activity`, a receive thread saw a datagram for the idle time); then its
// traces go.
boost::asio::awaitable<void> tunnel_task(std::shared_ptr<PeerTasks> tasks,
                                         corvane::endpoint::Tunnel tunnel, uint64_t table_id,
                                         std::shared_ptr<TunnelActivity> activity = nullptr);
boost::asio::awaitable<void> route_expiry_task(std::shared_ptr<PeerTasks> tasks);
boost::asio::awaitable<void> route_probe_task(std::shared_ptr<PeerTasks> tasks);

// One received frame of a tunnel (everything but STUN answers).
boost::asio::awaitable<base::Result<void>> handle_frame(const PeerTasks& tasks,
                                                        const corvane::endpoint::Tunnel& tunnel,
                                                        base::TransmissionBuffer frame);
// Tells the arrival neighbour that `unreachable` cannot be reached through
// this node; nothing when the connection has no recorded neighbour.
boost::asio::awaitable<base::Result<void>> send_destination_unreachable(
    const PeerTasks& tasks, const corvane::endpoint::TunnelSender& tunnel, base::Ipv4 own,
    base::Ipv4 unreachable);
// One probe round (without the sleeps between peers when `gap` is zero).
boost::asio::awaitable<void> probe_round(const PeerTasks& tasks, std::chrono::milliseconds gap);
// The close steps of a tunnel.
void close_tunnel(const PeerTasks& tasks, const RouteKey& key, uint64_t table_id);

// The lists that dynamic peer sources publish (fetched over HTTP(S) or read
// from DNS TXT records).
class DynamicPeerSource {
 public:
  virtual ~DynamicPeerSource() = default;
  virtual boost::asio::awaitable<base::Result<std::vector<context::PeerAddress>>> resolve(
      const context::PeerAddress& dynamic) = 0;
};

// With no source installed: "no dynamic peer source is installed".
boost::asio::awaitable<base::Result<std::vector<context::PeerAddress>>> resolve_dynamic_source(
    DynamicPeerSource* source, context::PeerAddress dynamic);

struct ProbeTarget {
  corvane::endpoint::ConnectProtocol protocol;
  base::SocketAddr addr;
  bool operator==(const ProbeTarget&) const = default;
};

// The socket addresses of a host entry: an IP literal as it is, else the
// resolver's answer, each with the entry's port.
boost::asio::awaitable<base::Result<std::vector<base::SocketAddr>>> resolve_probe_targets(
    context::PeerAddress entry);
// One target per transport: "tcp://" TCP, "udp://" UDP, none TCP then UDP.
std::vector<ProbeTarget> targets_of(const context::PeerAddress& entry,
                                    const std::vector<base::SocketAddr>& addrs);

struct DynamicPeerTimings {
  std::chrono::milliseconds pass_interval{5000};
  std::chrono::milliseconds source_refresh{60000};
};

// Every pass interval, and at once when the configured list changes: probes
// every configured peer address that has no direct route yet. The probes are
// tasks of `tasks->group`, so the instance's stop ends them too.
boost::asio::awaitable<void> dynamic_peer_task(
    std::shared_ptr<PeerTasks> tasks, std::shared_ptr<core::SharedLocalIdentity> identity,
    std::shared_ptr<core::RuntimeSettingsHandle> settings,
    std::shared_ptr<DynamicPeerSource> source, DynamicPeerTimings timings = {});

// Sends one DirectConnectReq to a configured peer address: over UDP from the
// main socket, over TCP on a new connection that becomes a tunnel. Failures
// are logged only.
boost::asio::awaitable<void> direct_peer_probe(P2pSender sender, base::SocketAddr peer,
                                               corvane::endpoint::ConnectProtocol protocol,
                                               core::LocalIdentity local, base::Ipv4 own);

}  // namespace qel_core::tunnel_core::p2p::transport
