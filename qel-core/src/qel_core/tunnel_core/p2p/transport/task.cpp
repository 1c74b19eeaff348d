/*
 * Runs the peer layer's long-lived coroutines. The acceptor enters each new tunnel in the tunnel
 * table and, when present, the known-tunnel set, then spawns a per-tunnel task in the task group.
 * That task drains the tunnel's queue, takes STUN answers aside and sends every other frame
 * through handle_frame, which classifies it and hands it to the announcement sink, the relay, an
 * unreachable reply or the local inbound handler. When the tunnel ends, close_tunnel removes its
 * routes, counters and orphaned identities. Separate periodic tasks expire stale routes, probe up
 * to three routes per peer, and resolve configured or dynamic peer addresses into direct probes
 * for targets with no direct route.
 */
#include "qel_core/tunnel_core/p2p/transport/task.h"

#include <boost/asio/ip/tcp.hpp>

#include "base/async/channel.h"
#include "base/async/sleep.h"
#include "base/log.h"
#include "corvane/endpoint/pool.h"
#include "corvane/endpoint/service.h"
#include "corvane/socket/config.h"
#include "corvane/socket/socket.h"
#include "corvane/stun/stun.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core/task_group.h"
#include "qel_core/tunnel_core/server/transport/config.h"
#include "qel_core/utils/host_lookup.h"

namespace qel_core::tunnel_core::p2p::transport {

namespace {

// The logger is looked up once, on the first call, and kept in a function-local static; later
// calls return the same pointer.
std::shared_ptr<spdlog::logger> task_log() {
  static auto l = base::log::get("qel_core::tunnel_core::p2p::transport::task");
  return l;
}
std::shared_ptr<spdlog::logger> inbound_log() {
  static auto l = base::log::get("qel_core::tunnel_core::p2p::inbound");
  return l;
}

using corvane::endpoint::ConnectProtocol;
using corvane::endpoint::Tunnel;

// At most one warn line per interval; the lines in between are counted.
class WarnLimiter {
 public:
  explicit WarnLimiter(std::chrono::milliseconds interval) : interval_(interval) {}
  // Whether to log now; `skipped` tells how many were held back before.
  bool allow(uint64_t& skipped) {
    // The first call always passes because last_ is empty. Example with a 1000 ms interval and
    // calls at 0, 200, 400 and 1100 ms: the call at 0 passes with skipped 0, the calls at 200 and
    // 400 raise held_ to 2, and the call at 1100 passes with skipped 2.
    auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < interval_) {
      ++held_;
      return false;
    }
    last_ = now;
    skipped = std::exchange(held_, 0);
    return true;
  }

 private:
  std::chrono::milliseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  uint64_t held_ = 0;
};

// A STUN answer to one of our requests, from the queried server itself.
bool take_stun_answer(const PeerTasks& tasks, const Tunnel& tunnel,
                      const base::TransmissionBuffer& frame) {
  // A frame is only considered when STUN tracking is installed and the tunnel is UDP; frames whose
  // first byte is not 1 skip the matcher and go on to normal handling.
  if (!tasks.stun || tunnel.route_key().protocol != ConnectProtocol::UDP) return false;
  auto bytes = frame.as_slice();
  if (bytes.empty() || bytes[0] != 1) return false;
  // The match is checked against the tunnel's peer address, so an answer is only taken from the
  // server that was queried.
  auto mapped = tasks.stun->match(bytes, tunnel.route_key().peer_addr);
  if (!mapped) return false;
  auto addr = mapped->address();
  // An IPv4-mapped IPv6 answer is unwrapped to IPv4; a plain IPv6 address leaves v4 empty, so no
  // public address is recorded.
  std::optional<boost::asio::ip::address_v4> v4;
  if (addr.is_v4())
    v4 = addr.to_v4();
  else if (addr.to_v6().is_v4_mapped())
    v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  if (v4 && tasks.ctx().nat)
    tasks.ctx().nat->set_udp_public_addr(base::Ipv4(v4->to_uint()), mapped->port());
  // Once matched, the frame is consumed even when no IPv4 address or NAT context was available.
  return true;
}

}  // namespace

boost::asio::awaitable<base::Result<void>> send_destination_unreachable(
    const PeerTasks& tasks, const corvane::endpoint::TunnelSender& tunnel, base::Ipv4 own,
    base::Ipv4 unreachable) {
  // Without a neighbour recorded for this connection there is nobody to tell, so this returns
  // success and sends nothing.
  auto neighbour = tasks.ctx().routes->peer_of_route_key(tunnel.route_key());
  if (!neighbour) co_return base::Result<void>();
  const auto& sealer = tasks.sender.sealer;
  NetPacket reply = build_destination_unreachable(own, *neighbour, unreachable, sealer.spare());
  // A sealing failure is returned and nothing is sent.
  if (auto s = sealer.seal(reply); !s) co_return base::fail(std::move(s.error()));
  auto sent = tunnel.send(std::move(reply).into_buffer());
  co_return co_await std::move(sent);
}

boost::asio::awaitable<base::Result<void>> handle_frame(const PeerTasks& tasks,
                                                        const Tunnel& tunnel,
                                                        base::TransmissionBuffer frame) {
  // create fails only when the frame is shorter than a packet header.
  auto created = NetPacket::create(std::move(frame));
  if (!created)
    co_return base::fail(base::ErrorKind::InvalidData, "packet shorter than its header");
  NetPacket packet = std::move(*created);
  // The network info is read once per frame, so classification and every branch below work on the
  // same snapshot.
  const auto net = tasks.net->get();
  auto arrival = classify_arrival(packet, net);
  // A classification error ends handling of this frame; no reply is sent.
  if (!arrival) co_return base::fail(std::move(arrival.error()));
  const RouteKey& key = tunnel.route_key();
  switch (*arrival) {
    case Arrival::Drop:
      co_return base::Result<void>();
    case Arrival::Announcement: {
      // Announcements are never relayed as packets; gossip floods them.
      if (!tasks.announcements) co_return base::Result<void>();
      // Without an announcement sink, announcements are dropped silently with success.
      auto done = tasks.announcements->on_announcement(std::move(packet), key, *net);
      co_return co_await std::move(done);
    }
    case Arrival::Unreachable: {
      auto done = send_destination_unreachable(tasks, tunnel.sender, net->ip, packet.destination());
      co_return co_await std::move(done);
    }
    case Arrival::Relay: {
      // The destination is saved before the packet is moved into the relay, so the unreachable
      // reply can still name it.
      const base::Ipv4 dst = packet.destination();
      bool sent = false;
      if (tasks.relay) {
        auto routed = tasks.relay->route_packet(std::move(packet), *net, key);
        auto r = co_await std::move(routed);
        // A relay error is returned as is, with no unreachable reply.
        if (!r) co_return base::fail(std::move(r.error()));
        sent = *r;
      }
      // With no relay installed, or when the relay found nowhere to send, the sender is told the
      // destination is unreachable.
      if (sent) co_return base::Result<void>();
      auto done = send_destination_unreachable(tasks, tunnel.sender, net->ip, dst);
      co_return co_await std::move(done);
    }
    case Arrival::Local:
      break;
  }
  // Only Local arrivals reach the inbound handler; every other case returned above.
  auto done = tasks.inbound->handle(std::move(packet), *net, tunnel.sender, key);
  co_return co_await std::move(done);
}

// Tears down in order: the tunnel table entry (the key plus the id returned by insert), the routes
// over this key, their counters, then the identity of each peer left with no route. Subnet routes
// are republished only when both settings and route state exist.
void close_tunnel(const PeerTasks& tasks, const RouteKey& key, uint64_t table_id) {
  const auto& ctx = tasks.ctx();
  tasks.sender.tunnels->remove(key, table_id);
  auto removed = ctx.routes->remove_route_key(key);
  ctx.counters->remove_many(removed);
  for (const auto& pk : removed)
    if (!ctx.routes->contains_peer(pk.peer)) ctx.identities->remove(pk.peer);
  if (ctx.settings && ctx.route_state)
    publish_peer_subnet_routes(*ctx.settings, *ctx.identities, *ctx.route_state);
  SPDLOG_LOGGER_INFO(task_log(), "drop tunnel {}-{}", corvane::endpoint::debug_name(key.protocol),
                     key.peer_addr);
}

boost::asio::awaitable<void> tunnel_task(std::shared_ptr<PeerTasks> tasks, Tunnel tunnel,
                                         uint64_t table_id,
                                         std::shared_ptr<TunnelActivity> activity) {
  // The key is copied because the tunnel is still needed after the loop to clean up under it.
  const RouteKey key = tunnel.route_key();
  WarnLimiter warn(tasks->timings.warn_interval);
  for (;;) {
    // Drain what is queued before waiting.
    bool ended = false;
    // try_recv does not wait; ended is set when the queue has closed with nothing left, which ends
    // the task without a timeout wait.
    std::optional<base::TransmissionBuffer> frame = tunnel.receiver.try_recv(ended);
    if (!frame) {
      if (ended) break;
      // Waits at most the idle time for the next frame.
      auto next = tunnel.recv_for(tasks->timings.idle);
      auto r = co_await std::move(next);
      // A timeout is ignored when a socket receive thread saw traffic for this tunnel within the
      // idle time, because that data skipped this queue.
      if (!r && r.error().kind() == base::ErrorKind::TimedOut && activity &&
          activity->active_within(std::chrono::steady_clock::now(), tasks->timings.idle)) {
        continue;  // its data went through a receive thread
      }
      // Any other error, or a timeout with no recent activity, ends the tunnel.
      if (!r) {
        if (r.error().kind() == base::ErrorKind::TimedOut)
          SPDLOG_LOGGER_DEBUG(task_log(), "tunnel {}-{} read idle timeout",
                              corvane::endpoint::debug_name(key.protocol), key.peer_addr);
        break;
      }
      frame = std::move(*r);
    }
    // STUN answers are checked first, so they never reach packet classification.
    if (take_stun_answer(*tasks, tunnel, *frame)) continue;
    auto handled = handle_frame(*tasks, tunnel, std::move(*frame));
    auto r = co_await std::move(handled);
    uint64_t skipped = 0;
    // Errors are logged at most once per warn interval per tunnel; the next line that is logged
    // reports how many were held back in between.
    if (!r && warn.allow(skipped)) {
      if (skipped == 0)
        SPDLOG_LOGGER_WARN(inbound_log(), "Error while handling P2pInboundHandler: {},route={}",
                           r.error().text(), key.debug());
      else
        SPDLOG_LOGGER_WARN(inbound_log(),
                           "Error while handling P2pInboundHandler: {},route={} ({} more)",
                           r.error().text(), key.debug(), skipped);
    }
  }
  // The tunnel leaves the known set before close_tunnel removes its table entry and routes.
  if (activity && tasks->known) tasks->known->remove(key, activity);
  close_tunnel(*tasks, key, table_id);
}

boost::asio::awaitable<void> tunnel_acceptor_task(
    std::shared_ptr<PeerTasks> tasks, base::async::Receiver<corvane::endpoint::Tunnel> incoming) {
  for (;;) {
    auto next = incoming.receive();
    auto tunnel = co_await std::move(next);
    // A failed receive means the incoming queue closed, which ends the acceptor.
    if (!tunnel) co_return;
    const RouteKey key = tunnel->route_key();
    // The id from insert goes to the tunnel task, so close_tunnel can remove exactly this entry.
    const uint64_t id = tasks->sender.tunnels->insert(tunnel->sender);
    SPDLOG_LOGGER_INFO(task_log(), "tunnel {}-{}", corvane::endpoint::debug_name(key.protocol),
                       key.peer_addr);
    std::shared_ptr<TunnelActivity> activity;
    if (tasks->known) activity = tasks->known->insert(key);
    auto ref = tasks->group->spawn(tunnel_task(tasks, std::move(*tunnel), id, activity));
    // If the group refused the spawn, no task will ever clean up, so the table entry and the known
    // registration are undone here.
    if (!ref.id) {
      tasks->sender.tunnels->remove(key, id);
      if (activity) tasks->known->remove(key, activity);
    }
  }
}

boost::asio::awaitable<void> route_expiry_task(std::shared_ptr<PeerTasks> tasks) {
  for (;;) {
    // Each pass sleeps first, so the first expiry runs one interval after start.
    co_await base::async::sleep(tasks->timings.expiry_interval);
    const auto& ctx = tasks->ctx();
    // Routes not refreshed since now minus route_max_age are removed. With the defaults, routes
    // older than 10000 ms are removed on a check every 10000 ms.
    auto expired = ctx.routes->expire_stale(ctx.routes->now() - tasks->timings.route_max_age);
    if (expired.empty()) continue;
    // The cleanup matches close_tunnel, except that no tunnel table entry is removed.
    ctx.counters->remove_many(expired);
    for (const auto& pk : expired)
      if (!ctx.routes->contains_peer(pk.peer)) ctx.identities->remove(pk.peer);
    if (ctx.settings && ctx.route_state)
      publish_peer_subnet_routes(*ctx.settings, *ctx.identities, *ctx.route_state);
  }
}

boost::asio::awaitable<void> probe_round(const PeerTasks& tasks, std::chrono::milliseconds gap) {
  const auto net = tasks.net->get();
  // With no network info there is no source address for probes, so the round is skipped.
  if (!net) co_return;
  const auto& ctx = tasks.ctx();
  auto snapshot = ctx.routes->snapshot();
  for (const auto& [peer, routes] : snapshot) {
    // At most the first three routes per peer are probed: a peer with 5 routes gets 3 probes, a
    // peer with 2 routes gets 2.
    const size_t n = std::min<size_t>(routes.size(), 3);
    for (size_t i = 0; i < n; ++i) {
      const Route& route = routes[i];
      NetPacket probe =
          build_route_probe(net->ip, peer, route.hops, now_millis(), tasks.sender.sealer.spare());
      auto sending = p2p_seal_and_send(tasks.sender, std::move(probe), route.key);
      auto sent = co_await std::move(sending);
      // The sent counter is raised only when the send succeeded.
      if (sent) ctx.counters->entry(peer, route.key)->add_sent();
    }
    // The gap follows every peer, including the last one.
    if (gap.count() > 0) co_await base::async::sleep(gap);
  }
}

boost::asio::awaitable<void> route_probe_task(std::shared_ptr<PeerTasks> tasks) {
  for (;;) {
    // Each round starts only after a full probe interval, so a slow round pushes the next one
    // back.
    co_await base::async::sleep(tasks->timings.probe_interval);
    auto round = probe_round(*tasks, tasks->timings.probe_peer_gap);
    co_await std::move(round);
  }
}

boost::asio::awaitable<void> direct_peer_probe(P2pSender sender, base::SocketAddr peer,
                                               ConnectProtocol protocol, core::LocalIdentity local,
                                               base::Ipv4 own) {
  const auto proto = corvane::endpoint::to_string(protocol);
  NetPacket probe =
      build_direct_connect_req(local, own, random_request_id(), sender.sealer.spare());
  base::Result<void> result;
  // The probe is sealed in place first; a sealing failure skips both transports.
  if (auto sealed = sender.sealer.seal(probe); !sealed) {
    result = base::fail(std::move(sealed.error()));
  } else if (protocol == ConnectProtocol::UDP) {
    // UDP probes leave from the main socket, so any answer arrives where the pool already listens.
    result = sender.pool->send_on_main_socket(probe.data(), peer);
  } else {
    // The bind address is chosen by the peer's address family.
    auto bind = corvane::socket::tcp_bind_addr(*sender.endpoint_config, peer.address().is_v6());
    if (!bind) {
      result = base::fail(std::move(bind.error()));
    } else {
      auto connecting = corvane::socket::connect_tcp(
          peer, *bind, sender.endpoint_config->interface_index, std::nullopt);
      auto stream = co_await std::move(connecting);
      if (!stream) {
        result = base::fail(std::move(stream.error()));
      } else {
        // The sealed probe becomes the first frame of the new tunnel that the pool registers.
        std::optional<base::TransmissionBuffer> first(std::move(probe).into_buffer());
        auto registering =
            sender.pool->connect_tcp_tunnel(std::move(*stream), peer, std::move(first));
        result = co_await std::move(registering);
      }
    }
  }
  // Failures are only logged at debug level; nothing is returned to the caller.
  if (!result)
    SPDLOG_LOGGER_DEBUG(task_log(), "direct peer probe failed for {}://{}: {}", proto, peer,
                        result.error().text());
}

boost::asio::awaitable<base::Result<std::vector<context::PeerAddress>>> resolve_dynamic_source(
    DynamicPeerSource* source, context::PeerAddress dynamic) {
  if (!source) co_return base::fail(base::ErrorKind::Other, "no dynamic peer source is installed");
  auto resolving = source->resolve(dynamic);
  co_return co_await std::move(resolving);
}

boost::asio::awaitable<base::Result<std::vector<base::SocketAddr>>> resolve_probe_targets(
    context::PeerAddress entry) {
  std::vector<base::SocketAddr> out;
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(entry.host, ec);
  if (!ec) {
    out.emplace_back(literal, entry.port);
    co_return out;
  }
  auto resolving = utils::resolve_host_addresses(entry.host);
  auto addrs = co_await std::move(resolving);
  if (!addrs) co_return base::fail(std::move(addrs.error()));
  // Each resolved address gets the entry's port.
  for (const auto& a : *addrs) out.emplace_back(a, entry.port);
  co_return out;
}

// Example: an entry with no protocol and two addresses gives four targets: TCP and UDP for the
// first address, then TCP and UDP for the second.
std::vector<ProbeTarget> targets_of(const context::PeerAddress& entry,
                                    const std::vector<base::SocketAddr>& addrs) {
  std::vector<ProbeTarget> out;
  for (const auto& a : addrs) {
    if (entry.protocol != context::PeerProtocol::Udp) out.push_back({ConnectProtocol::TCP, a});
    if (entry.protocol != context::PeerProtocol::Tcp) out.push_back({ConnectProtocol::UDP, a});
  }
  return out;
}

namespace {

// One dynamic entry's last resolved list and when it must be fetched again.
struct CachedSource {
  std::vector<context::PeerAddress> list;
  std::chrono::steady_clock::time_point expires_at;
};

boost::asio::awaitable<void> probe_and_report(P2pSender sender, ProbeTarget target,
                                              core::LocalIdentity local, base::Ipv4 own,
                                              base::async::Sender<int> done) {
  auto probing =
      direct_peer_probe(std::move(sender), target.addr, target.protocol, std::move(local), own);
  co_await std::move(probing);
  // The report is sent whether or not the probe succeeded, so the waiting pass can always count to
  // its end.
  done.try_send(1);
}

boost::asio::awaitable<void> dynamic_pass(
    const PeerTasks& tasks, const core::SharedLocalIdentity& identity,
    const core::RuntimeSettingsHandle& settings, DynamicPeerSource* source,
    const DynamicPeerTimings& timings,
    std::vector<std::pair<context::PeerAddress, CachedSource>>& cache) {
  const auto net = tasks.net->get();
  // Without network info there is no own address for the probes, so the pass does nothing.
  if (!net) co_return;
  const core::LocalIdentity local = identity.snapshot();
  const auto configured = settings.load()->peer_address;
  const std::vector<context::PeerAddress> empty;
  const auto& list = configured ? *configured : empty;
  // Cache entries whose dynamic address is no longer configured are dropped, so the cache stays
  // within the configured list.
  std::erase_if(cache, [&](const auto& e) {
    return std::find(list.begin(), list.end(), e.first) == list.end();
  });
  std::vector<context::PeerAddress> entries;
  for (const auto& pa : list) {
    if (pa.form != context::PeerAddress::Form::Dynamic) {
      entries.push_back(pa);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    auto it =
        std::find_if(cache.begin(), cache.end(), [&](const auto& e) { return e.first == pa; });
    // A source is fetched when it has no cache entry or its entry has expired.
    if (it == cache.end() || it->second.expires_at <= now) {
      auto resolving = resolve_dynamic_source(source, pa);
      auto fresh = co_await std::move(resolving);
      now = std::chrono::steady_clock::now();
      if (it == cache.end()) {
        cache.push_back({pa, {}});
        it = std::prev(cache.end());
      }
      // The expiry is set even on failure, so a failing source is retried only after
      // source_refresh; a new entry then keeps an empty list, and an old one keeps its last good
      // list.
      it->second.expires_at = now + timings.source_refresh;
      if (fresh)
        it->second.list = std::move(*fresh);
      else
        SPDLOG_LOGGER_WARN(task_log(), "failed to refresh dynamic peer {}: {}",
                           context::server_display(pa.to_string()), fresh.error().full());
    }
    entries.insert(entries.end(), it->second.list.begin(), it->second.list.end());
  }
  std::vector<ProbeTarget> targets;
  for (const auto& e : entries) {
    auto resolving = resolve_probe_targets(e);
    auto addrs = co_await std::move(resolving);
    if (!addrs) {
      SPDLOG_LOGGER_WARN(task_log(), "failed to resolve peer {}: {}", e.to_string(),
                         addrs.error().text());
      continue;
    }
    // Targets that already have a direct route over the same protocol and address are not probed
    // again.
    for (auto& t : targets_of(e, *addrs))
      if (!tasks.ctx().routes->has_direct_route_via(t.protocol, t.addr)) targets.push_back(t);
  }
  if (targets.empty()) co_return;
  // The channel holds as many messages as there are targets, so each probe's report has room.
  auto [done_tx, done_rx] = base::async::channel<int>(targets.size());
  // The probes belong to the instance: its stop ends them, a TCP connect
  // that is still waiting included. Their end never closes the group.
  size_t started = 0;
  for (const auto& t : targets) {
    // The probes run in the instance's group, flagged so that their end never closes the group.
    auto ref = tasks.group->spawn(probe_and_report(tasks.sender, t, local, net->ip, done_tx), true);
    if (ref.id) ++started;
  }
  // Only started probes are counted, so a refused spawn cannot leave the pass waiting; a closed
  // channel also ends the wait.
  for (size_t i = 0; i < started; ++i) {
    auto next = done_rx.receive();
    if (!co_await std::move(next)) break;
  }
}

}  // namespace

boost::asio::awaitable<void> dynamic_peer_task(
    std::shared_ptr<PeerTasks> tasks, std::shared_ptr<core::SharedLocalIdentity> identity,
    std::shared_ptr<core::RuntimeSettingsHandle> settings,
    std::shared_ptr<DynamicPeerSource> source, DynamicPeerTimings timings) {
  auto changes = settings->peers_changed();
  std::vector<std::pair<context::PeerAddress, CachedSource>> cache;
  // next_tick starts at the current time, so the first pass runs at once.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    bool ticked = std::chrono::steady_clock::now() >= next_tick;
    if (!ticked) {
      auto waiting = changes.changed_until(next_tick);
      auto r = co_await std::move(waiting);
      // A closed change feed ends the task; any other error means the wait reached next_tick.
      if (!r && r.error().kind() == base::ErrorKind::Closed) co_return;
      // A successful wait means the list changed: a pass runs but the tick schedule stays.
      ticked = !r;
    }
    // A late tick counts from when it came; a change leaves the ticks alone.
    if (ticked)
      next_tick = std::max(next_tick, std::chrono::steady_clock::now()) + timings.pass_interval;
    auto pass = dynamic_pass(*tasks, *identity, *settings, source.get(), timings, cache);
    co_await std::move(pass);
  }
}

}  // namespace qel_core::tunnel_core::p2p::transport
