#pragma once
// The peer side of a running instance: its tables, the p2p sending context
// and tasks, the route view the forwarding stages read, and the plug-in that
// the instance start calls at its peer steps.

#include <memory>

#include "corvane/punch/puncher.h"
#include "qel_core/core/core_services.h"
#include "qel_core/tunnel_core/outbound/context.h"
#include "qel_core/tunnel_core/p2p/gossip.h"
#include "qel_core/tunnel_core/p2p/receive.h"
#include "qel_core/tunnel_core/p2p/transport/announcement_task.h"
#include "qel_core/tunnel_core/p2p/transport/nat_test.h"
#include "qel_core/tunnel_core/p2p/transport/punch.h"
#include "qel_core/tunnel_core/p2p/transport/punch_info.h"
#include "qel_core/tunnel_core/p2p/transport/punch_initiators.h"
#include "qel_core/tunnel_core/p2p/transport/task.h"

namespace qel_core::tunnel_core::p2p {

struct PeerSide {
  std::shared_ptr<RouteTable> routes = std::make_shared<RouteTable>();
  std::shared_ptr<PathCounters> counters = std::make_shared<PathCounters>();
  std::shared_ptr<PeerIdentityTable> identities = std::make_shared<PeerIdentityTable>();
  std::shared_ptr<TunnelTable> tunnels = std::make_shared<TunnelTable>();
  // Shared with the server side, so one broadcast is delivered once whichever
  // way it comes.
  std::shared_ptr<server::BroadcastDedup> dedup;
  // Node announcements passed on lately, whichever way they came.
  std::shared_ptr<AnnouncementSeenSet> seen_announcements = std::make_shared<AnnouncementSeenSet>();
  // The public address queries sent from the main sockets; the tunnel task
  // takes only answers to these.
  std::shared_ptr<corvane::stun::OutstandingRequests> stun_requests =
      std::make_shared<corvane::stun::OutstandingRequests>();
  // Filled at the peer steps of the start.
  std::optional<P2pSender> sender;
  std::shared_ptr<transport::PeerTasks> tasks;
  // The data taken on the sockets' receive threads (installed into the pool).
  std::shared_ptr<ReceiveSink> receive;
  // Punching: the NAT descriptions peers sent, this node's own PunchInfo,
  // the low-level puncher and the dispatcher the p2p and server sides share.
  std::shared_ptr<transport::PeerNatInfos> peer_nat_infos =
      std::make_shared<transport::PeerNatInfos>();
  std::shared_ptr<transport::OwnPunchInfo> own_punch_info;
  std::optional<corvane::punch::Puncher> puncher;
  std::shared_ptr<transport::PunchDispatcher> punch;
};

// The forwarding stages' view of the route table and the p2p send.
std::shared_ptr<outbound::P2pPath> make_p2p_path(std::shared_ptr<PeerSide> side);

// Relays through the forwarding stages' route choice (peers, then servers).
std::shared_ptr<transport::PacketRelay> make_forwarding_relay(
    std::shared_ptr<outbound::OutboundSender> sender);

// Packets this node originates, sent through the forwarding stages.
std::shared_ptr<transport::OverlaySender> make_overlay_sender(
    std::shared_ptr<outbound::OutboundSender> sender);

// The intervals of the peer tasks; tests and lab nodes shorten them.
struct PeerTimings {
  transport::TaskTimings tasks;
  transport::DynamicPeerTimings dynamic;
  transport::NatTestTimings nat;
  transport::InitiatorTimings punch;  // both punch initiators
  transport::AnnouncementTimings announce;
};

std::shared_ptr<core::PeerPlugin> make_peer_plugin(PeerTimings timings = {});

}  // namespace qel_core::tunnel_core::p2p
