/*
 * Drives the two punch initiators. Each pass takes online nodes (from the servers' client list) or
 * known identities, drops this node, turn-ruled peers and peers still in back-off, narrows this
 * node's PunchInfo to the kinds the peer has no direct route for, samples a few at random, claims
 * the peer with `try_punch`, and sends a PunchStart1. The server pass seals the packet and offers
 * it to the servers that list the peer; the gossip pass hands it to the overlay sender and awaits
 * each send in turn. `ServerSideRelay` adapts the server status table, client list and server set
 * to `PunchServerRelay`.
 */
#include "qel_core/tunnel_core/p2p/transport/punch_initiators.h"

#include <algorithm>

#include "base/async/sleep.h"
#include "base/log.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/tunnel_core/server/outbound.h"
#include "qel_core/tunnel_core/server/server_side.h"
#include "qel_core/tunnel_core/server/status_table.h"

namespace qel_core::tunnel_core::p2p::transport {

namespace {

const base::log::Logger& punch_log() {
  static const auto l = base::log::get("qel_core::tunnel_core::p2p::transport::punch");
  return l;
}

// The server path and the overlay path start PunchStart1 with different TTLs; the responders in
// punch_packets.cpp use the same pair.
constexpr uint8_t kServerStartTtl = 2;
constexpr uint8_t kGossipStartTtl = 15;

// An empty `clock` falls back to the steady clock, so a caller can pass in a fixed clock to drive
// back-off decisions.
base::SteadyClock::time_point now_of(const InitiatorDeps& deps) {
  return deps.clock ? deps.clock() : base::SteadyClock::now();
}

// Null when there is no settings handle: `punching_off` reads that as "off", while `turn_allows`
// reads a null settings pointer as "allowed".
std::shared_ptr<const core::RuntimeSettings> settings_of(const InitiatorDeps& deps) {
  return deps.settings ? deps.settings->load() : nullptr;
}

bool turn_allows(const core::RuntimeSettings* settings, base::Ipv4 peer) {
  if (!settings || !settings->turn) return true;
  return punch_allowed(*settings->turn, peer);
}

// A v4-mapped IPv6 address counts as IPv4, so a dual-stack socket's route lands in the IPv4 kinds.
bool is_ipv4_underlay(const base::SocketAddr& addr) {
  const auto a = addr.address();
  return a.is_v4() || a.to_v6().is_v4_mapped();
}

// The punch kind a direct route stands for.
unsigned kind_of(const Route& r) {
  const bool v4 = is_ipv4_underlay(r.key.peer_addr);
  const bool tcp = r.key.protocol == ConnectProtocol::TCP;
  if (v4) return tcp ? 0 : 1;
  return tcp ? 2 : 3;
}

class ServerSideRelay final : public PunchServerRelay {
 public:
  explicit ServerSideRelay(std::shared_ptr<server::ServerSide> side) : side_(std::move(side)) {}

  bool any_server_online() const override {
    return side_->status->read([](const std::map<uint32_t, server::ServerStatus>& servers) {
      return std::any_of(servers.begin(), servers.end(),
                         [](const auto& entry) { return entry.second.online; });
    });
  }
  std::vector<base::Ipv4> online_nodes() const override {
    std::vector<base::Ipv4> out;
    // Only client type 0 counts as a node to punch; other client types are never candidates.
    for (const auto& c : side_->clients->snapshot())
      if (c.online && c.client_type == 0) out.push_back(c.ip);
    return out;
  }
  std::vector<uint32_t> routes_to(base::Ipv4 peer) const override {
    auto set = side_->servers.load();
    // Without a server set or its status table there are no routes, and `send_through_servers`
    // then reports "not found ip route".
    if (!set || !set->status) return {};
    return server::collect_server_routes(*set->status, set->ids, peer);
  }
  bool try_send(const std::vector<uint32_t>& servers, base::TransmissionBuffer packet) override {
    auto set = side_->servers.load();
    if (!set) return false;
    return server::try_send_to_servers(*set, servers, packet, server::kRelayLifetime);
  }

 private:
  std::shared_ptr<server::ServerSide> side_;
};

template <class T>
void pick_at_random(std::vector<T>& items, size_t keep, PunchRng& rng) {
  if (items.size() >= 2) std::shuffle(items.begin(), items.end(), rng);
  if (items.size() > keep) items.resize(keep);
}

bool punching_off(const InitiatorDeps& deps) {
  auto s = settings_of(deps);
  return !s || s->no_punch;
}

// Builds and seals the PunchStart1 for one target, then hands it to the
// servers that list the peer.
base::Result<void> send_through_servers(const InitiatorDeps& deps, PunchServerRelay& relay,
                                        base::Ipv4 own, const PunchTarget& target) {
  // Built before the route lookup, so an empty kind set fails first; the sealer's spare room is
  // reserved here because sealing happens in place below.
  auto packet = build_punch_start(MsgType::PunchStart1, kServerStartTtl, own, target.peer,
                                  target.info, deps.sealer.spare());
  if (!packet) return base::fail(std::move(packet.error()));
  const auto servers = relay.routes_to(target.peer);
  if (servers.empty())
    return base::failf(base::ErrorKind::Other, "not found ip route: {}", target.peer);
  if (auto sealed = deps.sealer.seal(*packet); !sealed) return sealed;
  if (!relay.try_send(servers, std::move(*packet).into_buffer()))
    return base::fail(base::ErrorKind::Other, "connect server task failed");
  return {};
}

// Seeded per task from `random_device`, so the sample differs from node to node and from task to
// task.
PunchRng seeded_rng() { return PunchRng(std::random_device{}()); }

}  // namespace

std::shared_ptr<PunchServerRelay> make_server_punch_relay(
    std::shared_ptr<server::ServerSide> side) {
  return std::make_shared<ServerSideRelay>(std::move(side));
}

// Example: kinds = 0b1111 with direct TCP/IPv4 and UDP/IPv6 routes gives have = 0b1001, result
// 0b0110. The `kAllPunchModes` mask drops any bits above the four kinds.
PunchModeSet missing_punch_kinds(const RouteTable& routes, base::Ipv4 peer, PunchModeSet kinds) {
  PunchModeSet have = 0;
  if (auto list = routes.routes_of(peer)) {
    for (const Route& r : *list)
      if (r.is_direct()) have = PunchModeSet(have | (1u << kind_of(r)));
  }
  return PunchModeSet(kinds & protocol::kAllPunchModes & ~have);
}

bool punch_candidates_filter(const InitiatorDeps& deps, base::Ipv4 own, base::Ipv4 peer) {
  if (peer == own) return false;
  auto settings = settings_of(deps);
  if (!turn_allows(settings.get(), peer)) return false;
  // `needs_punch` only checks the back-off; the peer is claimed later with `try_punch`. Without a
  // NAT context every peer passes here.
  return !deps.nat || deps.nat->needs_punch(peer, now_of(deps));
}

std::vector<PunchTarget> punch_targets(const InitiatorDeps& deps,
                                       const std::vector<base::Ipv4>& peers) {
  std::vector<PunchTarget> out;
  if (!deps.own) return out;
  for (base::Ipv4 peer : peers) {
    auto info = deps.own->for_peer(peer);
    // `for_peer` is empty until the first NAT test, so no target is produced before then.
    if (!info) continue;
    const PunchModeSet missing = missing_punch_kinds(*deps.routes, peer, info->punch_modes);
    if (missing == 0) continue;
    info->punch_modes = missing;
    out.push_back(PunchTarget{peer, std::move(*info)});
  }
  return out;
}

// Targets are built before sampling, so the sample holds only peers that still need some kind. A
// peer is counted only when a server took the packet.
size_t server_punch_pass(const InitiatorDeps& deps, PunchServerRelay& relay, PunchRng& rng) {
  auto net = deps.net ? deps.net->get() : std::nullopt;
  if (!net || punching_off(deps) || !relay.any_server_online()) return 0;
  std::vector<base::Ipv4> candidates;
  for (base::Ipv4 peer : relay.online_nodes())
    if (punch_candidates_filter(deps, net->ip, peer)) candidates.push_back(peer);
  auto targets = punch_targets(deps, candidates);
  pick_at_random(targets, deps.timings.peers_per_pass, rng);
  size_t handed = 0;
  for (const PunchTarget& t : targets) {
    // Sends require a NAT context to claim the peer, even though the filter above lets all peers
    // through without one.
    if (!deps.nat || !deps.nat->try_punch(t.peer, now_of(deps))) continue;
    SPDLOG_LOGGER_INFO(punch_log(), "punching {}", t.peer);
    if (auto sent = send_through_servers(deps, relay, net->ip, t); !sent) {
      SPDLOG_LOGGER_ERROR(punch_log(), "punch send error {}", sent.error());
      continue;
    }
    ++handed;
  }
  return handed;
}

boost::asio::awaitable<size_t> gossip_punch_pass(const InitiatorDeps& deps,
                                                 const PeerIdentityTable& identities,
                                                 OverlaySender& overlay, PunchRng& rng) {
  auto net = deps.net ? deps.net->get() : std::nullopt;
  if (!net || punching_off(deps) || !deps.own) co_return 0;
  auto peers = identities.snapshot();
  // Here sampling comes before filtering, so a pass may ask fewer than `peers_per_pass` peers even
  // when more would qualify.
  pick_at_random(peers, deps.timings.peers_per_pass, rng);
  size_t handed = 0;
  for (const auto& identity : peers) {
    const base::Ipv4 ip = identity.node_ip;
    if (!punch_candidates_filter(deps, net->ip, ip)) continue;
    auto info = deps.own->for_peer(ip);
    if (!info) continue;
    info->punch_modes = missing_punch_kinds(*deps.routes, ip, info->punch_modes);
    if (info->punch_modes == 0) continue;
    if (!deps.nat || !deps.nat->try_punch(ip, now_of(deps))) continue;
    auto packet = build_punch_start(MsgType::PunchStart1, kGossipStartTtl, net->ip, ip, *info,
                                    deps.sealer.spare());
    if (!packet) continue;
    auto sending = overlay.encrypt_and_send(std::move(*packet), *net);
    // Each send is awaited before the next peer is tried, so one pass sends its packets in order
    // rather than at once.
    auto sent = co_await std::move(sending);
    if (!sent) {
      SPDLOG_LOGGER_DEBUG(punch_log(), "gossip punch negotiation failed for {}: {}", ip,
                          sent.error());
      continue;
    }
    ++handed;
  }
  co_return handed;
}

boost::asio::awaitable<void> punch_task(InitiatorDeps deps,
                                        std::shared_ptr<PunchServerRelay> relay) {
  PunchRng rng = seeded_rng();
  for (;;) {
    // The pause comes first, so the first pass runs one interval after the task starts; the rng
    // persists across passes.
    co_await base::async::sleep(deps.timings.pass_interval);
    server_punch_pass(deps, *relay, rng);
  }
}

boost::asio::awaitable<void> gossip_punch_task(InitiatorDeps deps,
                                               std::shared_ptr<PeerIdentityTable> identities,
                                               std::shared_ptr<OverlaySender> overlay) {
  PunchRng rng = seeded_rng();
  for (;;) {
    co_await base::async::sleep(deps.timings.pass_interval);
    auto pass = gossip_punch_pass(deps, *identities, *overlay, rng);
    co_await std::move(pass);
  }
}

}  // namespace qel_core::tunnel_core::p2p::transport
