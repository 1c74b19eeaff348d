#pragma once
// The two tasks that start hole punching towards peers without a direct
// path: `punch_task` asks the online nodes of the servers' client list
// through a server, `gossip_punch_task` asks the peers known from handshakes
// and announcements over the overlay. Each pass asks at most a few peers,
// each only for the kinds of path it lacks, and only when the peer's punch
// back-off has passed. Passes are skipped while punching is switched off.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/timings.h"
#include "base/transmission_buffer.h"
#include "qel_core/tunnel_core/p2p/identity.h"
#include "qel_core/tunnel_core/p2p/outbound.h"
#include "qel_core/tunnel_core/p2p/route_table.h"
#include "qel_core/tunnel_core/p2p/transport/punch_info.h"
#include "qel_core/tunnel_core/p2p/transport/punch_packets.h"

namespace qel_core::core {
class NatContext;
class RuntimeSettingsHandle;
class VirtualNetSlot;
}  // namespace qel_core::core
namespace qel_core::tunnel_core::server {
struct ServerSide;
}

namespace qel_core::tunnel_core::p2p::transport {

struct InitiatorTimings {
  std::chrono::milliseconds pass_interval{5000};
  size_t peers_per_pass = 5;
};

struct InitiatorDeps {
  std::shared_ptr<core::VirtualNetSlot> net;
  std::shared_ptr<core::NatContext> nat;
  std::shared_ptr<core::RuntimeSettingsHandle> settings;
  std::shared_ptr<RouteTable> routes;
  PacketSealer sealer;
  std::shared_ptr<OwnPunchInfo> own;
  InitiatorTimings timings;
  std::function<base::SteadyClock::time_point()> clock;  // default: the steady clock
};

// What `punch_task` needs of the server connections.
class PunchServerRelay {
 public:
  virtual ~PunchServerRelay() = default;
  virtual bool any_server_online() const = 0;
  // The nodes (client type 0) the client list shows online, in list order.
  virtual std::vector<base::Ipv4> online_nodes() const = 0;
  // The servers that list `peer` online, best first.
  virtual std::vector<uint32_t> routes_to(base::Ipv4 peer) const = 0;
  // Offers the sealed packet to the servers in order without waiting; false
  // when none took it.
  virtual bool try_send(const std::vector<uint32_t>& servers, base::TransmissionBuffer packet) = 0;
};

std::shared_ptr<PunchServerRelay> make_server_punch_relay(std::shared_ptr<server::ServerSide> side);

// A peer to ask, with the PunchInfo it is sent (kinds: the missing ones).
struct PunchTarget {
  base::Ipv4 peer;
  PunchInfoRecord info;
};

// The kinds of `kinds` for which the peer has no direct route of that sort
// (TCP or UDP to an IPv4 or an IPv6 underlay address).
PunchModeSet missing_punch_kinds(const RouteTable& routes, base::Ipv4 peer, PunchModeSet kinds);

// Not this node, allowed by the turn rules and past its back-off.
bool punch_candidates_filter(const InitiatorDeps& deps, base::Ipv4 own, base::Ipv4 peer);

// The peers, in order, that have this node's PunchInfo and miss some kind.
std::vector<PunchTarget> punch_targets(const InitiatorDeps& deps,
                                       const std::vector<base::Ipv4>& peers);

using PunchRng = std::mt19937_64;

// One pass of each task (without the pause before it); returns how many
// PunchStart1 were handed on for sending.
size_t server_punch_pass(const InitiatorDeps& deps, PunchServerRelay& relay, PunchRng& rng);
boost::asio::awaitable<size_t> gossip_punch_pass(const InitiatorDeps& deps,
                                                 const PeerIdentityTable& identities,
                                                 OverlaySender& overlay, PunchRng& rng);

// The task bodies: a pass after every pause, until cancelled.
boost::asio::awaitable<void> punch_task(InitiatorDeps deps,
                                        std::shared_ptr<PunchServerRelay> relay);
boost::asio::awaitable<void> gossip_punch_task(InitiatorDeps deps,
                                               std::shared_ptr<PeerIdentityTable> identities,
                                               std::shared_ptr<OverlaySender> overlay);

}  // namespace qel_core::tunnel_core::p2p::transport
