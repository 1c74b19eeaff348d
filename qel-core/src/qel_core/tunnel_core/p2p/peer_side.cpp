/*
 * Wires the peer side of a running instance. Plugin creates the PeerSide at init_side, and
 * spawn_peer_tasks fills its P2pSender and starts punching and NAT tasks. The later steps then
 * read side.sender and side.punch: each skips its peer work when sender is unset. Those later
 * steps install the route view into the data sender, spawn the gossip and announcement tasks, and
 * wire the inbound handler, receive sink and periodic route tasks. Small adapter classes turn
 * transport interfaces into calls on the outbound forwarding functions, and each holds only shared
 * pointers. clear_tables detaches the receive sink and empties the shared tables in place.
 */
#include "qel_core/tunnel_core/p2p/peer_side.h"

#include "base/log.h"
#include "corvane/endpoint/service.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/task_group.h"
#include "qel_core/tunnel_core/data_path.h"
#include "qel_core/tunnel_core/outbound/broadcast.h"
#include "qel_core/tunnel_core/outbound/encode.h"
#include "qel_core/tunnel_core/outbound/send.h"
#include "qel_core/tunnel_core/p2p/transport/dynamic_source.h"
#include "qel_core/tunnel_core/p2p/transport/punch_packets.h"
#include "qel_core/tunnel_core/server/broadcast_dedup.h"
#include "qel_core/tunnel_core/server/inbound.h"
#include "qel_core/tunnel_core/server/server_side.h"

namespace qel_core::tunnel_core::p2p {

namespace {

// Only key, rtt, metric, loss and hops carry over into the forwarding stages' PeerRoute.
outbound::PeerRoute view(const Route& r) {
  return outbound::PeerRoute{r.key, r.rtt, r.metric, r.loss, r.hops};
}

class PeerPath final : public outbound::P2pPath {
 public:
  // Holds the tables only, not the side: the side's tasks reach this object
  // through the send context, and a cycle would keep the instance alive.
  PeerPath(std::shared_ptr<RouteTable> routes, std::shared_ptr<TunnelTable> tunnels)
      : routes_(std::move(routes)), tunnels_(std::move(tunnels)) {}

  std::optional<outbound::PeerRoute> relay_route(base::Ipv4 destination,
                                                 const RouteKey* arrival) const override {
    // An empty result from the table becomes nullopt. Otherwise the route is converted with view.
    auto r = routes_->relay_route(destination, arrival);
    if (!r) return std::nullopt;
    return view(*r);
  }
  std::optional<outbound::PeerRoute> route_via_gateway(base::Ipv4 destination, base::Ipv4 gateway,
                                                       const RouteKey* arrival) const override {
    auto r = routes_->gateway_route(destination, gateway, arrival);
    if (!r) return std::nullopt;
    return view(*r);
  }
  std::vector<std::pair<base::Ipv4, outbound::PeerRoute>> fallback_candidates(
      base::Ipv4 destination, const RouteKey* arrival) const override {
    std::vector<std::pair<base::Ipv4, outbound::PeerRoute>> out;
    // Keeps the order relay_candidates gives and pairs each peer with its converted route.
    for (const auto& [peer, r] : routes_->relay_candidates(destination, arrival))
      out.emplace_back(peer, view(r));
    return out;
  }
  std::optional<outbound::PeerRoute> best_direct_route(base::Ipv4 peer) const override {
    auto r = routes_->best_direct_route(peer);
    if (!r) return std::nullopt;
    return view(*r);
  }
  std::vector<outbound::PeerRoutes> collect_peer_routes() const override {
    std::vector<outbound::PeerRoutes> out;
    // One PeerRoutes per peer, each pair being a converted route and the neighbour it was recorded
    // with.
    for (auto& [peer, routes] : routes_->neighbour_routes()) {
      outbound::PeerRoutes pr{peer, {}};
      pr.pairs.reserve(routes.size());
      for (const auto& r : routes) pr.pairs.push_back({view(r.route), r.neighbour});
      out.push_back(std::move(pr));
    }
    return out;
  }
  std::optional<base::Result<void>> try_p2p_send(const RouteKey& key,
                                                 base::TransmissionBuffer& packet) override {
    // The sender is not cloned. When the queue is full, nullopt comes back and packet still
    // belongs to the caller.
    return tunnels_->try_send(key, packet);
  }
  std::optional<TunnelSender> tunnel_sender(const RouteKey& key) const override {
    auto t = tunnels_->get(key);
    // The table's "tunnel not found" error is dropped, so callers see only nullopt.
    if (!t) return std::nullopt;
    return std::move(*t);
  }
  boost::asio::awaitable<base::Result<void>> p2p_send(RouteKey key,
                                                      base::TransmissionBuffer packet) override {
    auto sending = p2p::p2p_send(*tunnels_, key, std::move(packet));
    co_return co_await std::move(sending);
  }

 private:
  std::shared_ptr<RouteTable> routes_;
  std::shared_ptr<TunnelTable> tunnels_;
};

class ForwardingRelay final : public transport::PacketRelay {
 public:
  explicit ForwardingRelay(std::shared_ptr<outbound::OutboundSender> sender)
      : sender_(std::move(sender)) {}
  boost::asio::awaitable<base::Result<bool>> route_packet(NetPacket packet, VirtualNetInfo net,
                                                          RouteKey arrival) override {
    const base::Ipv4 dst = packet.destination();
    // dst is read above because packet is moved here. arrival is passed so the route choice knows
    // the tunnel the packet came in on.
    auto routing = outbound::route_packet(*sender_, std::move(packet), dst, net, &arrival);
    auto outcome = co_await std::move(routing);
    // No path is reported as false rather than as an error, so the caller can tell "nowhere to
    // send" from a failed send.
    if (outcome.no_path) co_return false;
    if (!outcome.sent) co_return base::fail(std::move(outcome.sent.error()));
    co_return true;
  }

 private:
  std::shared_ptr<outbound::OutboundSender> sender_;
};

class FanOutForwarder final : public BroadcastForwarder {
 public:
  explicit FanOutForwarder(std::shared_ptr<outbound::OutboundSender> sender)
      : sender_(std::move(sender)) {}
  boost::asio::awaitable<base::Result<void>> forward(std::span<const uint8_t> packet,
                                                     VirtualNetInfo net,
                                                     std::vector<base::Ipv4> targets,
                                                     base::Ipv4 excluded) override {
    // Both optionals are always filled: send_broadcast gets the listed targets and the excluded
    // address.
    std::optional<std::vector<base::Ipv4>> listed(std::move(targets));
    std::optional<base::Ipv4> not_to(excluded);
    auto sending = outbound::send_broadcast(*sender_, packet, net, std::move(listed), not_to);
    // The broadcast's outcome is not inspected. forward returns success once send_broadcast
    // finishes.
    co_await std::move(sending);
    co_return base::Result<void>();
  }

 private:
  std::shared_ptr<outbound::OutboundSender> sender_;
};

class ForwardingOverlaySender final : public transport::OverlaySender {
 public:
  explicit ForwardingOverlaySender(std::shared_ptr<outbound::OutboundSender> sender)
      : sender_(std::move(sender)) {}
  boost::asio::awaitable<base::Result<void>> seal_and_send(NetPacket packet,
                                                           VirtualNetInfo net) override {
    const base::Ipv4 dst = packet.destination();
    auto sending = outbound::seal_and_send(*sender_, std::move(packet), dst, net);
    co_return co_await std::move(sending);
  }
  boost::asio::awaitable<base::Result<void>> encrypt_and_send(NetPacket packet,
                                                              VirtualNetInfo net) override {
    const base::Ipv4 dst = packet.destination();
    // A seal failure returns before routing. Routing gets no arrival key because this node
    // originates the packet.
    if (auto sealed = outbound::seal_packet(*sender_, packet); !sealed) co_return sealed;
    auto routing = outbound::route_packet(*sender_, std::move(packet), dst, net, nullptr);
    auto outcome = co_await std::move(routing);
    // Unlike ForwardingRelay, a missing path becomes the error "no route to {dst}".
    if (outcome.no_path) co_return base::failf(base::ErrorKind::Other, "no route to {}", dst);
    co_return std::move(outcome.sent);
  }

 private:
  std::shared_ptr<outbound::OutboundSender> sender_;
};

class GossipSink final : public transport::AnnouncementSink {
 public:
  explicit GossipSink(std::shared_ptr<const GossipContext> ctx) : ctx_(std::move(ctx)) {}
  boost::asio::awaitable<base::Result<void>> on_announcement(NetPacket packet, RouteKey arrival,
                                                             VirtualNetInfo net) override {
    // Handled in place on the shared context. The result of handle_node_announcement is the result
    // of on_announcement.
    co_return handle_node_announcement(*ctx_, std::move(packet), net, arrival);
  }

 private:
  std::shared_ptr<const GossipContext> ctx_;
};

GossipSender gossip_sender(const PeerSide& side) {
  // Without peer sockets there is nobody to pass announcements to.
  return GossipSender{side.sender ? side.tunnels : nullptr, side.routes, side.seen_announcements};
}

std::shared_ptr<const GossipContext> gossip_context(const core::StartState& s,
                                                    const PeerSide& side) {
  auto ctx = std::make_shared<GossipContext>();
  ctx->send = gossip_sender(side);
  // Without a sender the cipher stays empty. Routes and identities still come from the side.
  if (side.sender) ctx->cipher = side.sender->sealer.cipher;
  ctx->identities = side.identities;
  ctx->settings = s.settings;
  ctx->route_state = s.ctx.route_state;
  return ctx;
}

class Plugin final : public core::PeerPlugin {
  // The puncher, this node's PunchInfo and the dispatcher (step 6), and the
  // server-driven initiator, which needs no forwarding.
  void start_punching(core::StartState& s, PeerSide& side) const {
    // Needs side.sender set, since it reads side.sender->sealer. spawn_peer_tasks calls it only
    // after assigning sender.
    auto pool = s.endpoint->pool;
    side.puncher = corvane::punch::Puncher::create(pool, s.endpoint->config, s.ctx.stop.token());
    side.own_punch_info = std::make_shared<transport::OwnPunchInfo>(s.ctx.nat, s.ctx.virtual_net,
                                                                    s.ctx.route_list, s.settings);
    transport::PunchDispatcherDeps deps;
    deps.net = s.ctx.virtual_net;
    deps.routes = s.ctx.route_list;
    deps.nat = s.ctx.nat;
    deps.sealer = side.sender->sealer;
    deps.settings = s.settings;
    deps.engine = transport::make_puncher_engine(*side.puncher);
    deps.network_code = s.config.network_code;
    deps.executor = pool->executor();
    deps.stop = s.ctx.stop.token();
    side.punch = std::make_shared<transport::PunchDispatcher>(std::move(deps));
    // The server-driven initiator runs only when the instance has a server context.
    if (s.ctx.server)
      s.group->spawn(transport::punch_task(initiator_deps(s, side),
                                           transport::make_server_punch_relay(s.ctx.server)));
  }

  transport::InitiatorDeps initiator_deps(const core::StartState& s, const PeerSide& side) const {
    transport::InitiatorDeps d;
    d.net = s.ctx.virtual_net;
    d.nat = s.ctx.nat;
    d.settings = s.settings;
    d.routes = side.routes;
    // Falls back to an empty PacketSealer without a sender. d.own is null when start_punching has
    // not run.
    d.sealer = side.sender ? side.sender->sealer : PacketSealer{};
    d.own = side.own_punch_info;
    d.timings = timings_.punch;
    return d;
  }

  static transport::PunchSideDeps punch_side_deps(const core::StartState& s, const PeerSide& side) {
    transport::PunchSideDeps d;
    d.routes = side.routes;
    d.nat = s.ctx.nat;
    d.peers = side.peer_nat_infos;
    d.dispatcher = side.punch;
    d.own = side.own_punch_info;
    d.identity = s.identity;
    d.settings = s.settings;
    d.route_list = s.ctx.route_list;
    // Dereferences side.sender unconditionally. The only caller runs when side.punch is set, and
    // start_punching sets punch after sender.
    d.sealer = side.sender->sealer;
    return d;
  }

 public:
  explicit Plugin(PeerTimings timings) : timings_(timings) {}

  void init_side(core::CoreContext& ctx) override {
    auto side = std::make_shared<PeerSide>();
    // The PeerSide tables come from its member initialisers. Only dedup is chosen here: the
    // server's instance when there is one, otherwise a fresh one.
    side->dedup =
        ctx.server ? ctx.server->broadcast_dedup : std::make_shared<server::BroadcastDedup>();
    ctx.peer = std::move(side);
  }

  base::Result<void> spawn_peer_tasks(core::StartState& s) override {
    auto& side = s.ctx.peer;
    // Without a peer side or endpoint this is still success. sender stays unset, so later steps
    // skip their peer work.
    if (!side || !s.endpoint) return {};
    side->sender =
        P2pSender{s.endpoint->pool, std::make_shared<corvane::socket::Config>(s.endpoint->config),
                  side->tunnels, PacketSealer{s.cipher.cipher, s.cipher.counter}};
    start_punching(s, *side);
    spawn_nat_tasks(s);
    return {};
  }

  // The NAT type test first, then the public address query and the TCP test.
  void spawn_nat_tasks(core::StartState& s) {
    // The NAT test, address query and TCP test all need both the NAT context and settings.
    if (!s.ctx.nat || !s.settings) return;
    const auto endpoint = transport::NatTestEndpoint::of(*s.endpoint);
    s.group->spawn(transport::nat_test_loop(s.ctx.nat, endpoint, s.settings, timings_.nat));
    // The same record every PunchInfo sender reads (overlay addresses removed).
    std::weak_ptr<transport::OwnPunchInfo> own_info = s.ctx.peer->own_punch_info;
    // Read through a weak_ptr, so these long-running tasks do not keep OwnPunchInfo alive. Once it
    // is gone they get nullopt.
    transport::OwnNatInfo own = [own_info]() -> std::optional<protocol::NatInfo> {
      auto info = own_info.lock();
      if (!info) return std::nullopt;
      return info->current_nat_info();
    };
    s.group->spawn(transport::query_public_addr(own, s.settings, endpoint.pool,
                                                s.ctx.peer->stun_requests, timings_.nat));
    s.group->spawn(transport::tcp_nat_test_task(s.ctx.nat, own, s.settings,
                                                endpoint.tcp_listener_port,
                                                endpoint.config.interface_index, timings_.nat));
  }

  void spawn_gossip_tasks(core::StartState& s) override {
    // Forwarding reads the route table from here on.
    if (s.ctx.peer && s.data && s.data->sender) s.data->sender->p2p = make_p2p_path(s.ctx.peer);
    auto& side = s.ctx.peer;
    // own_punch_info exists only after start_punching. The overlay sender needs the data side's
    // sender.
    if (side && side->own_punch_info && s.data && s.data->sender)
      s.group->spawn(transport::gossip_punch_task(initiator_deps(s, *side), side->identities,
                                                  make_overlay_sender(s.data->sender)));
    if (side && side->sender)
      s.group->spawn(transport::node_announcement_task(announcement_deps(s)));
  }

  transport::AnnouncementDeps announcement_deps(const core::StartState& s) const {
    const auto& side = *s.ctx.peer;
    transport::AnnouncementDeps d;
    d.net = s.ctx.virtual_net;
    d.identity = s.identity;
    d.send = gossip_sender(side);
    d.sealer = side.sender->sealer;
    // any_server_online is set only with a server context. Otherwise it is left at its default.
    if (s.ctx.server) {
      std::shared_ptr<transport::PunchServerRelay> servers =
          transport::make_server_punch_relay(s.ctx.server);
      d.any_server_online = [servers] { return servers->any_server_online(); };
    }
    d.timings = timings_.announce;
    return d;
  }

  void spawn_tunnel_acceptor(core::StartState& s) override {
    auto& side = s.ctx.peer;
    if (!side || !side->sender || !s.endpoint) return;
    // Most fields are shared pointers to the side's tables, so the handler sees later changes and
    // the clears done by clear_tables.
    InboundContext ictx;
    ictx.routes = side->routes;
    ictx.counters = side->counters;
    ictx.identities = side->identities;
    ictx.sealer = side->sender->sealer;
    ictx.identity = s.identity;
    ictx.settings = s.settings;
    ictx.route_state = s.ctx.route_state;
    ictx.nat = s.ctx.nat;
    ictx.dedup = side->dedup;
    if (s.data) ictx.fec = s.data->fec_decoder;
    if (s.data) ictx.delivery = s.data->delivery;
    if (s.data && s.data->sender)
      ictx.forwarder = std::make_shared<FanOutForwarder>(s.data->sender);
    const auto gossip = gossip_context(s, *side);
    // The punch handler and server control exist only once start_punching has created the
    // dispatcher.
    if (side->punch) {
      auto deps = punch_side_deps(s, *side);
      deps.gossip = gossip;
      if (s.ctx.server) {
        std::shared_ptr<server::PeerControl> control =
            std::make_shared<transport::ServerPunchControl>(deps);
        s.ctx.server->peer.store(
            std::make_shared<const std::shared_ptr<server::PeerControl>>(std::move(control)));
      }
      if (s.data && s.data->sender) deps.overlay = make_overlay_sender(s.data->sender);
      ictx.punch = std::make_shared<transport::PunchPacketHandler>(std::move(deps));
    }
    // Copied because ictx is moved into the handler below, while the receive sink still needs
    // delivery.
    const auto ictx_delivery = ictx.delivery;
    auto tasks = std::make_shared<transport::PeerTasks>();
    tasks->inbound = std::make_shared<P2pInboundHandler>(std::move(ictx));
    tasks->sender = *side->sender;
    tasks->net = s.ctx.virtual_net;
    tasks->group = s.group;
    tasks->timings = timings_.tasks;
    tasks->stun = side->stun_requests;
    tasks->announcements = std::make_shared<GossipSink>(gossip);
    if (s.data) {
      if (s.data->sender) tasks->relay = make_forwarding_relay(s.data->sender);
    }
    // The sink is installed only with both delivery and a virtual net. Otherwise tasks->known and
    // side->receive stay empty.
    if (ictx_delivery && s.ctx.virtual_net) {
      // From here the sockets' receive threads take the tunnels' data.
      tasks->known = std::make_shared<KnownTunnels>();
      ReceiveContext rctx{tasks->known,         s.ctx.virtual_net, side->routes,
                          side->sender->sealer, ictx_delivery,     s.group};
      side->receive = std::make_shared<ReceiveSink>(std::move(rctx));
      side->sender->pool->set_datagram_sink(side->receive);
    }
    side->tasks = tasks;
    // The expiry, probe and acceptor tasks all share tasks. The acceptor takes ownership of the
    // endpoint's tunnel_incoming.
    s.group->spawn(transport::route_expiry_task(tasks));
    s.group->spawn(transport::route_probe_task(tasks));
    s.group->spawn(transport::tunnel_acceptor_task(tasks, std::move(s.endpoint->tunnel_incoming)));
    transport::ListSourceOptions list_options;
    list_options.interface_index = s.endpoint->config.interface_index;
    // Dynamic peers need both identity and settings. Without them no list-based peers are tried.
    if (s.identity && s.settings)
      s.group->spawn(transport::dynamic_peer_task(
          tasks, s.identity, s.settings, std::make_shared<transport::ListPeerSource>(list_options),
          timings_.dynamic));
  }

  void clear_tables(core::CoreContext& ctx) override {
    // Publishes an empty PeerControl pointer so the server side no longer reaches the punch
    // control.
    if (ctx.server)
      ctx.server->peer.store(std::make_shared<const std::shared_ptr<server::PeerControl>>());
    if (!ctx.peer) return;
    // The pool's sink is detached before receive is reset, so the pool stops handing data to the
    // sink being dropped.
    if (ctx.peer->receive && ctx.peer->sender && ctx.peer->sender->pool)
      ctx.peer->sender->pool->set_datagram_sink(nullptr);
    ctx.peer->receive.reset();
    // Tables are emptied in place rather than replaced, because tasks and adapters hold the same
    // shared pointers. sender, punch and own_punch_info are left set.
    ctx.peer->peer_nat_infos->clear();
    ctx.peer->routes->clear();
    ctx.peer->counters->clear();
    ctx.peer->identities->clear();
    ctx.peer->tunnels->clear();
    ctx.peer->tasks.reset();
  }

 private:
  PeerTimings timings_;
};

}  // namespace

std::shared_ptr<outbound::P2pPath> make_p2p_path(std::shared_ptr<PeerSide> side) {
  // Takes only the two tables, so the route view holds no reference to the PeerSide itself.
  return std::make_shared<PeerPath>(side->routes, side->tunnels);
}

std::shared_ptr<transport::PacketRelay> make_forwarding_relay(
    std::shared_ptr<outbound::OutboundSender> sender) {
  return std::make_shared<ForwardingRelay>(std::move(sender));
}

std::shared_ptr<transport::OverlaySender> make_overlay_sender(
    std::shared_ptr<outbound::OutboundSender> sender) {
  return std::make_shared<ForwardingOverlaySender>(std::move(sender));
}

std::shared_ptr<core::PeerPlugin> make_peer_plugin(PeerTimings timings) {
  return std::make_shared<Plugin>(timings);
}

}  // namespace qel_core::tunnel_core::p2p
