/*
 * Plans and carries out a broadcast fan-out. send_broadcast reads the server status table and the
 * p2p route table, derives the target list and each target's direct route, and then hands off to
 * Fanout. Fanout uses known_clients when no list was given and every target is an online client,
 * and targets_given otherwise. Both mix three carriers: direct p2p sends of a copy,
 * TargetBroadcast messages to chosen owner neighbours, and server broadcast jobs run in parallel.
 * Targets one carrier did not take are passed to the next, and send failures are absorbed rather
 * than returned.
 */
#include "qel_core/tunnel_core/outbound/broadcast.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/selective_broadcast.h"
#include "qel_core/tunnel_core/outbound/encode.h"

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 misreads Asio's coroutine frame allocator pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qel_core::tunnel_core::outbound {

using base::Ipv4;

namespace {

// Leaves v sorted in address order, with each address once. Every returned target list goes
// through it.
void sort_unique(std::vector<Ipv4>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Each p2p send consumes its buffer, so every direct send gets its own copy of the shared packet
// bytes.
base::TransmissionBuffer copy_of(std::span<const uint8_t> bytes) {
  base::TransmissionBuffer b(bytes.size());
  std::memcpy(b.as_mut_slice().data(), bytes.data(), bytes.size());
  return b;
}

// Higher metric, then lower loss, then lower rtt.
bool better_route(const PeerRoute& a, const PeerRoute& b) {
  if (a.metric != b.metric) return a.metric > b.metric;
  if (a.loss != b.loss) return a.loss < b.loss;
  return a.rtt_ms < b.rtt_ms;
}

Ipv4 source_of(std::span<const uint8_t> packet) {
  // A packet whose source can't be read yields a default-constructed Ipv4.
  return protocol::NetPacket::source_ref(packet).value_or(Ipv4());
}

boost::asio::awaitable<bool> p2p_send_copy(P2pPath& p2p, const PeerRoute& route,
                                           std::span<const uint8_t> packet) {
  auto op = p2p.p2p_send(route.key, copy_of(packet));
  auto sent = co_await std::move(op);
  co_return sent.has_value();
}

// Runs the jobs at once, each waiting only on its own server's queue (up to
// its lifetime), so one full server never holds up the others; whether each
// was taken, in job order.
boost::asio::awaitable<std::vector<bool>> send_jobs(ServerPath& servers,
                                                    std::vector<ServerBroadcastJob> jobs) {
  namespace asio = boost::asio;
  std::vector<bool> taken(jobs.size(), false);
  if (jobs.empty()) co_return taken;
  // A single job is awaited directly, without the co_spawn and parallel group.
  if (jobs.size() == 1) {
    auto op = servers.broadcast_send(std::move(jobs.front()));
    taken[0] = (co_await std::move(op)).has_value();
    co_return taken;
  }
  auto ex = co_await asio::this_coro::executor;
  // Each job becomes a deferred co_spawn on this coroutine's executor, so none starts until the
  // group launches them together.
  auto spawn = [&](ServerBroadcastJob job) {
    return asio::co_spawn(ex, servers.broadcast_send(std::move(job)), asio::deferred);
  };
  std::vector<decltype(spawn(ServerBroadcastJob{}))> ops;
  ops.reserve(jobs.size());
  for (auto& job : jobs) ops.push_back(spawn(std::move(job)));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // For a ranged group, wait_for_all yields the completion order, then per-operation exception
  // pointers and results in launch order. A job counts as taken only if it neither threw nor
  // returned an error.
  auto done = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  const auto& errors = std::get<1>(done);
  const auto& results = std::get<2>(done);
  for (size_t i = 0; i < taken.size(); ++i) taken[i] = !errors[i] && results[i].has_value();
  co_return taken;
}

}  // namespace

std::vector<OnlineServer> collect_online_peers(std::span<const ServerView> servers) {
  std::vector<OnlineServer> out;
  for (const auto& s : servers) {
    if (!s.online) continue;
    // An online server with no online node clients is still listed, with an empty client set.
    // Clients of any type other than 0 never count.
    OnlineServer o{s.id, s.rtt_ms.value_or(kUnmeasuredGroupRtt), {}};
    for (const auto& c : s.clients) {
      if (c.online && c.client_type == 0) o.clients.insert(c.ip);
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::set<Ipv4> online_set(std::span<const OnlineServer> servers) {
  std::set<Ipv4> all;
  for (const auto& s : servers) all.insert(s.clients.begin(), s.clients.end());
  return all;
}

// Each pass picks the server listing the most remaining targets and removes those targets.
// Example: targets A, B, C; server 1 lists A and B at rtt 30, and server 2 lists B and C at rtt
// 20. Both count 2, so server 2 wins on rtt and takes B and C; the next pass gives server 1 only
// A. The loop ends when no server lists any remaining target.
std::vector<ServerGroup> group_targets_by_server(std::span<const OnlineServer> servers,
                                                 std::span<const Ipv4> targets) {
  std::set<Ipv4> remaining(targets.begin(), targets.end());
  std::vector<ServerGroup> groups;
  for (;;) {
    const OnlineServer* best = nullptr;
    size_t best_count = 0;
    for (const auto& s : servers) {
      size_t n = std::count_if(remaining.begin(), remaining.end(),
                               [&](Ipv4 t) { return s.clients.contains(t); });
      if (n == 0) continue;
      bool wins = !best || n > best_count ||
                  (n == best_count &&
                   (s.rtt_ms < best->rtt_ms || (s.rtt_ms == best->rtt_ms && s.id < best->id)));
      if (wins) {
        best = &s;
        best_count = n;
      }
    }
    if (!best) break;
    ServerGroup g{best->id, {}};
    // Walks targets rather than the set, so each group keeps input order. A repeated target is
    // taken only once, because it is erased from remaining on first sight.
    for (Ipv4 t : targets) {
      if (remaining.contains(t) && best->clients.contains(t)) {
        g.targets.push_back(t);
        remaining.erase(t);
      }
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

std::vector<BroadcastOwner> choose_broadcast_owners(std::span<const Ipv4> targets,
                                                    const PeerRouteMap& routes,
                                                    const std::set<Ipv4>& excluded) {
  // Per target: one candidate route per neighbour, among the fewest hops.
  std::map<Ipv4, std::map<Ipv4, PeerRoute>> candidates;
  // A target gets no candidates when it has no route, or when every route runs through an excluded
  // neighbour. Such a target is left out of every owner.
  for (Ipv4 t : targets) {
    auto it = routes.find(t);
    if (it == routes.end()) continue;
    std::optional<uint8_t> fewest;
    for (const auto& p : it->second) {
      if (excluded.contains(p.neighbour)) continue;
      if (!fewest || p.route.hops < *fewest) fewest = p.route.hops;
    }
    if (!fewest) continue;
    auto& per = candidates[t];
    for (const auto& p : it->second) {
      if (excluded.contains(p.neighbour) || p.route.hops != *fewest) continue;
      // Several fewest-hop routes over the same neighbour collapse to the one better_route
      // prefers.
      auto [slot, fresh] = per.emplace(p.neighbour, p.route);
      if (!fresh && better_route(p.route, slot->second)) slot->second = p.route;
    }
  }
  std::set<Ipv4> uncovered;
  for (const auto& [t, per] : candidates) uncovered.insert(t);

  std::vector<BroadcastOwner> owners;
  // Every uncovered target has at least one candidate, so the tally is never empty and best is
  // never null. Each pass removes at least the chosen neighbour's targets, so the loop ends.
  while (!uncovered.empty()) {
    struct Tally {
      size_t count = 0;
      uint64_t metric = 0;
      uint64_t hops = 0;
    };
    std::map<Ipv4, Tally> tally;
    for (Ipv4 t : uncovered) {
      for (const auto& [n, r] : candidates[t]) {
        auto& x = tally[n];
        ++x.count;
        x.metric += r.metric;
        x.hops += r.hops;
      }
    }
    const std::pair<const Ipv4, Tally>* best = nullptr;
    for (const auto& e : tally) {  // ascending address: ties keep the lower one
      if (!best) {
        best = &e;
        continue;
      }
      const Tally &a = e.second, &b = best->second;
      // Ranks by most uncovered targets reached, then the larger metric sum, then the smaller hop
      // sum. Example: a neighbour reaching 3 targets with a metric sum of 30 beats one reaching 3
      // with a sum of 20.
      if (a.count != b.count     ? a.count > b.count
          : a.metric != b.metric ? a.metric > b.metric
                                 : a.hops < b.hops) {
        best = &e;
      }
    }
    Ipv4 neighbour = best->first;
    std::vector<std::pair<Ipv4, PeerRoute>> records;
    for (Ipv4 t : uncovered) {
      auto& per = candidates[t];
      if (auto it = per.find(neighbour); it != per.end()) records.emplace_back(t, it->second);
    }
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
      const auto &x = a.second, &y = b.second;
      if (x.hops != y.hops) return x.hops < y.hops;
      if (x.loss != y.loss) return x.loss < y.loss;
      if (x.rtt_ms != y.rtt_ms) return x.rtt_ms < y.rtt_ms;
      return a.first < b.first;
    });
    // The pick is replaced whenever it isn't strictly better than the next record. Among equally
    // good routes, the last one in the sort order above wins.
    const PeerRoute* route = nullptr;
    for (const auto& r : records) {
      if (!route || !better_route(*route, r.second)) route = &r.second;
    }
    BroadcastOwner owner{{}, *route, neighbour};
    for (const auto& r : records) {
      uncovered.erase(r.first);
      // Every reached target leaves uncovered, but the owner's list holds at most kMaxListed of
      // them.
      if (owner.targets.size() < kMaxListed) owner.targets.push_back(r.first);
    }
    owners.push_back(std::move(owner));
  }
  return owners;
}

PeerRouteMap peer_route_map(std::span<const PeerRoutes> peers, Ipv4 source,
                            std::optional<Ipv4> excluded, Ipv4 own) {
  PeerRouteMap map;
  for (const auto& p : peers) {
    std::vector<RoutePair> kept;
    for (const auto& pair : p.pairs) {
      if (pair.neighbour == source || pair.neighbour == own) continue;
      if (excluded && pair.neighbour == *excluded) continue;
      kept.push_back(pair);
    }
    // A peer left with no pair is omitted, so a failed lookup in the map means no usable route.
    if (!kept.empty()) map[p.peer] = std::move(kept);
  }
  return map;
}

std::vector<Ipv4> broadcast_targets(const protocol::VirtualNetInfo& net, Ipv4 source,
                                    const std::optional<std::vector<Ipv4>>& given,
                                    const PeerRouteMap& routes, const std::set<Ipv4>& online) {
  std::vector<Ipv4> all;
  // A given list replaces the route peers and the online set entirely. Either way, the filter
  // drops the source, this node and any address is_peer_ip rejects.
  if (given) {
    all = *given;
  } else {
    for (const auto& [peer, pairs] : routes) all.push_back(peer);
    all.insert(all.end(), online.begin(), online.end());
  }
  std::erase_if(all, [&](Ipv4 t) { return t == source || t == net.ip || !net.is_peer_ip(t); });
  sort_unique(all);
  return all;
}

boost::asio::awaitable<std::vector<Ipv4>> server_broadcast_round(const OutboundSender& sender,
                                                                 std::vector<Ipv4> targets,
                                                                 std::span<const uint8_t> packet) {
  std::vector<Ipv4> not_taken;
  // Without servers, every target comes back untaken.
  if (!sender.servers) {
    sort_unique(targets);
    co_return targets;
  }
  Ipv4 source = source_of(packet);
  auto views = sender.servers->servers();
  auto online = collect_online_peers(views);
  std::set<Ipv4> seen;
  // Repeats are dropped while keeping the first occurrence, so no group lists a target twice.
  std::erase_if(targets, [&](Ipv4 t) { return !seen.insert(t).second; });
  auto groups = group_targets_by_server(online, targets);
  std::set<Ipv4> assigned;
  std::vector<ServerBroadcastJob> jobs;
  // job_groups points into groups, which is not changed again before the results are read.
  std::vector<const ServerGroup*> job_groups;
  for (auto& g : groups) {
    assigned.insert(g.targets.begin(), g.targets.end());
    bool has_queue = std::any_of(views.begin(), views.end(), [&](const ServerView& v) {
      return v.id == g.server_id && v.has_queue;
    });
    // A group whose server has no queue in the current set gets no job, and its targets come back
    // at once.
    if (!has_queue) {
      not_taken.insert(not_taken.end(), g.targets.begin(), g.targets.end());
      continue;
    }
    // A job lists at most kMaxListed targets, while a job that is not taken returns its whole
    // group.
    std::vector<Ipv4> listed(g.targets.begin(),
                             g.targets.begin() + std::min(g.targets.size(), kMaxListed));
    jobs.push_back(
        ServerBroadcastJob{g.server_id, std::move(listed), std::nullopt, source, packet});
    job_groups.push_back(&g);
  }
  auto sending = send_jobs(*sender.servers, std::move(jobs));
  const auto taken = co_await std::move(sending);
  for (size_t i = 0; i < taken.size(); ++i)
    if (!taken[i])
      not_taken.insert(not_taken.end(), job_groups[i]->targets.begin(),
                       job_groups[i]->targets.end());
  // Targets no online server lists never get a group and come back untaken.
  for (Ipv4 t : targets) {
    if (!assigned.contains(t)) not_taken.push_back(t);
  }
  sort_unique(not_taken);
  co_return not_taken;
}

boost::asio::awaitable<std::vector<Ipv4>> exclude_broadcast_round(const OutboundSender& sender,
                                                                  std::span<const uint8_t> packet,
                                                                  std::vector<Ipv4> exclusion) {
  std::vector<Ipv4> not_taken;
  // Without servers this returns an empty list, so nothing counts as untaken.
  if (!sender.servers) co_return not_taken;
  Ipv4 source = source_of(packet);
  auto views = sender.servers->servers();
  auto online = collect_online_peers(views);
  // The targets are every online client except those on the exclusion list and the packet's
  // source.
  std::set<Ipv4> skip(exclusion.begin(), exclusion.end());
  skip.insert(source);
  std::vector<Ipv4> targets;
  for (Ipv4 t : online_set(online)) {
    if (!skip.contains(t)) targets.push_back(t);
  }
  auto groups = group_targets_by_server(online, targets);
  std::set<Ipv4> seen;
  std::erase_if(exclusion, [&](Ipv4 t) { return !seen.insert(t).second; });
  if (exclusion.size() > kMaxListed) exclusion.resize(kMaxListed);
  bool first = true;
  std::vector<ServerBroadcastJob> jobs;
  std::vector<const ServerGroup*> job_groups;
  for (auto& g : groups) {
    bool has_queue = std::any_of(views.begin(), views.end(), [&](const ServerView& v) {
      return v.id == g.server_id && v.has_queue;
    });
    if (!has_queue) {
      not_taken.insert(not_taken.end(), g.targets.begin(), g.targets.end());
      first = false;
      continue;
    }
    ServerBroadcastJob job{g.server_id, {}, std::nullopt, source, packet};
    // Only the first job carries the exclusion list, which asks its server to reach all its
    // clients but those; later jobs name their group's targets. Example: with groups for servers 2
    // and then 5, server 2 gets the exclusion and server 5 gets its target list. If the first
    // group's server has no queue, no job carries the exclusion list.
    if (first) {
      job.exclusion = exclusion;
    } else {
      job.targets.assign(g.targets.begin(),
                         g.targets.begin() + std::min(g.targets.size(), kMaxListed));
    }
    first = false;
    jobs.push_back(std::move(job));
    job_groups.push_back(&g);
  }
  auto sending = send_jobs(*sender.servers, std::move(jobs));
  const auto taken = co_await std::move(sending);
  for (size_t i = 0; i < taken.size(); ++i)
    if (!taken[i])
      not_taken.insert(not_taken.end(), job_groups[i]->targets.begin(),
                       job_groups[i]->targets.end());
  sort_unique(not_taken);
  co_return not_taken;
}

boost::asio::awaitable<base::Result<void>> send_selective_broadcast(
    const OutboundSender& sender, const BroadcastOwner& owner, Ipv4 own,
    std::span<const uint8_t> packet) {
  if (!sender.p2p) co_return base::fail(base::ErrorKind::Other, "no p2p transport");
  auto message = protocol::SelectiveBroadcast::make(owner.targets, packet);
  // The payload is sized from the encoded message, with tag room behind it when a cipher is set.
  auto p = protocol::NetPacket::with_payload_len(message.encoded_len(), sender.tag_reserve());
  // An encoding or sealing failure returns its error without sending anything.
  if (auto r = message.encode(p.payload_mut()); !r) co_return std::unexpected(r.error());
  p.set_msg_type(protocol::MsgType::TargetBroadcast);
  p.set_ttl(1);
  p.set_source(own);
  p.set_destination(owner.owner);
  if (auto r = seal_packet(sender, p); !r) co_return r;
  auto op = sender.p2p->p2p_send(owner.route.key, std::move(p).into_buffer());
  co_return co_await std::move(op);
}

namespace {

// Returns the targets listed by owners whose TargetBroadcast was sent. Owners are tried one at a
// time, and a failed send just leaves its targets out of the result.
boost::asio::awaitable<std::set<Ipv4>> broadcast_via_owners(const OutboundSender& sender,
                                                            std::span<const uint8_t> packet,
                                                            std::vector<Ipv4> targets,
                                                            const PeerRouteMap& routes,
                                                            std::set<Ipv4> excluded, Ipv4 own) {
  std::set<Ipv4> covered;
  if (!sender.p2p) co_return covered;
  for (const auto& owner : choose_broadcast_owners(targets, routes, excluded)) {
    auto op = send_selective_broadcast(sender, owner, own, packet);
    if (auto sent = co_await std::move(op); sent) {
      covered.insert(owner.targets.begin(), owner.targets.end());
    }
  }
  co_return covered;
}

// Holds the shared inputs of one broadcast. sender, packet and net are references that must
// outlive these coroutines. routes is filled once by send_broadcast, and direct holds each
// target's best direct route in target order.
struct Fanout {
  const OutboundSender& sender;
  std::span<const uint8_t> packet;
  const protocol::VirtualNetInfo& net;
  Ipv4 source;
  std::optional<Ipv4> excluded;
  std::set<Ipv4> online;
  PeerRouteMap routes;
  std::vector<std::pair<Ipv4, PeerRoute>> direct;  // target order

  PeerRouteMap fresh_routes() const {
    if (!sender.p2p) return {};
    return peer_route_map(sender.p2p->collect_peer_routes(), source, excluded, net.ip);
  }

  // Sends directly over at most kMaxListed direct routes, ordered by loss, then rtt, then address.
  // It then asks the servers to reach everybody else by excluding the targets already reached.
  // Whatever the servers couldn't take goes to owners chosen over freshly read routes.
  boost::asio::awaitable<void> known_clients(const std::vector<Ipv4>& targets) {
    std::vector<Ipv4> sent;
    if (sender.p2p) {
      auto order = direct;
      std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        if (a.second.loss != b.second.loss) return a.second.loss < b.second.loss;
        if (a.second.rtt_ms != b.second.rtt_ms) return a.second.rtt_ms < b.second.rtt_ms;
        return a.first < b.first;
      });
      if (order.size() > kMaxListed) order.resize(kMaxListed);
      for (const auto& [t, route] : order) {
        auto op = p2p_send_copy(*sender.p2p, route, packet);
        if (co_await std::move(op)) sent.push_back(t);
      }
    }
    // When every target was reached directly, no server round is needed.
    if (sent.size() == targets.size()) co_return;
    auto round = exclude_broadcast_round(sender, packet, sent);
    auto left = co_await std::move(round);
    if (left.empty()) co_return;
    auto again = fresh_routes();
    auto owners = broadcast_via_owners(sender, packet, left, again, {}, net.ip);
    co_await std::move(owners);
  }

  // Splits targets into those with a direct route, online ones for the servers, and p2p-only ones
  // for owners. Sending then runs in this order: direct copies, one server round, owner
  // broadcasts, and finally a pass over owners and servers for what failed.
  boost::asio::awaitable<void> targets_given(const std::vector<Ipv4>& targets) {
    std::set<Ipv4> direct_set;
    for (const auto& d : direct) direct_set.insert(d.first);
    std::vector<Ipv4> via_servers, p2p_only;
    for (Ipv4 t : targets) {
      if (direct_set.contains(t)) continue;
      (online.contains(t) ? via_servers : p2p_only).push_back(t);
    }
    auto rank = [&](Ipv4 t) -> std::optional<std::tuple<uint8_t, uint16_t, uint32_t>> {
      auto it = routes.find(t);
      if (it == routes.end()) return std::nullopt;
      std::optional<std::tuple<uint8_t, uint16_t, uint32_t>> best;
      for (const auto& p : it->second) {
        std::tuple<uint8_t, uint16_t, uint32_t> k{p.route.hops, p.route.loss, p.route.rtt_ms};
        if (!best || k < *best) best = k;
      }
      return best;
    };
    // Online targets with a route come first, ordered by their best (hops, loss, rtt); unrouted
    // ones follow in address order. Example: a target with a 1-hop route precedes one with a 2-hop
    // route, and both precede a target with no route.
    std::stable_sort(via_servers.begin(), via_servers.end(), [&](Ipv4 a, Ipv4 b) {
      auto ra = rank(a), rb = rank(b);
      if (ra.has_value() != rb.has_value()) return ra.has_value();
      if (ra && *ra != *rb) return *ra < *rb;
      return a < b;
    });
    auto owners = choose_broadcast_owners(p2p_only, routes, {});
    std::set<Ipv4> owner_set;
    for (auto& o : owners) {
      owner_set.insert(o.owner);
      bool listed = std::find(o.targets.begin(), o.targets.end(), o.owner) != o.targets.end();
      // A directly reachable owner is put at the head of its own list, dropping the last entry
      // when the list would pass kMaxListed. It is then skipped in the direct loop, so the packet
      // reaches it only through its TargetBroadcast.
      if (direct_set.contains(o.owner) && !listed) {
        o.targets.insert(o.targets.begin(), o.owner);
        if (o.targets.size() > kMaxListed) o.targets.pop_back();
      }
    }
    std::vector<Ipv4> left_over;
    std::set<Ipv4> failed_direct, failed_online;
    if (sender.p2p) {
      for (const auto& [t, route] : direct) {
        if (owner_set.contains(t)) continue;
        auto op = p2p_send_copy(*sender.p2p, route, packet);
        if (co_await std::move(op)) continue;
        // left_over collects failed direct targets here and, below, the targets the first server
        // round didn't take.
        left_over.push_back(t);
        failed_direct.insert(t);
        if (online.contains(t)) failed_online.insert(t);
      }
    }
    if (!via_servers.empty()) {
      auto round = server_broadcast_round(sender, via_servers, packet);
      auto rest = co_await std::move(round);
      left_over.insert(left_over.end(), rest.begin(), rest.end());
    }
    if (sender.p2p) {
      for (const auto& o : owners) {
        auto op = send_selective_broadcast(sender, o, net.ip, packet);
        if (co_await std::move(op)) continue;
        // When an owner can't be reached, its targets are offered to other owners, excluding it.
        // Those still uncovered but online go to the servers, and that round's result is not
        // checked.
        auto retry = broadcast_via_owners(sender, packet, o.targets, routes, {o.owner}, net.ip);
        auto covered = co_await std::move(retry);
        std::vector<Ipv4> servers_next;
        for (Ipv4 t : o.targets) {
          if (!covered.contains(t) && online.contains(t)) servers_next.push_back(t);
        }
        if (!servers_next.empty()) {
          auto round = server_broadcast_round(sender, servers_next, packet);
          co_await std::move(round);
        }
      }
    }
    if (left_over.empty()) co_return;
    // The final pass uses the original routes and excludes neighbours whose direct send failed.
    // Only failed direct targets that are online and still uncovered get a last server round.
    auto via = broadcast_via_owners(sender, packet, left_over, routes, failed_direct, net.ip);
    auto covered = co_await std::move(via);
    std::vector<Ipv4> last;
    for (Ipv4 t : failed_online) {
      if (!covered.contains(t)) last.push_back(t);
    }
    if (!last.empty()) {
      auto round = server_broadcast_round(sender, last, packet);
      co_await std::move(round);
    }
  }
};

}  // namespace

boost::asio::awaitable<void> send_broadcast(const OutboundSender& sender,
                                            std::span<const uint8_t> packet,
                                            protocol::VirtualNetInfo net,
                                            std::optional<std::vector<Ipv4>> targets,
                                            std::optional<Ipv4> excluded) {
  Ipv4 source = source_of(packet);
  // A packet whose source isn't a host of the network is not sent at all.
  if (!net.is_peer_ip(source)) co_return;
  std::vector<ServerView> views;
  if (sender.servers) views = sender.servers->servers();
  auto online_servers = collect_online_peers(views);
  Fanout f{sender, packet, net, source, excluded, online_set(online_servers), {}, {}};
  f.routes = f.fresh_routes();
  bool given = targets.has_value();
  auto all = broadcast_targets(net, source, targets, f.routes, f.online);
  if (all.empty()) co_return;
  if (sender.p2p) {
    for (Ipv4 t : all) {
      // The excluded peer gets no direct send even when it is on a given list.
      if ((excluded && t == *excluded) || t == source) continue;
      if (auto r = sender.p2p->best_direct_route(t)) f.direct.emplace_back(t, *r);
    }
  }
  bool all_online =
      std::all_of(all.begin(), all.end(), [&](Ipv4 t) { return f.online.contains(t); });
  // known_clients is used only when the targets came from the tables and each one is an online
  // client. A given list, or any target known only by route, goes through targets_given.
  if (!given && all_online) {
    auto op = f.known_clients(all);
    co_await std::move(op);
  } else {
    auto op = f.targets_given(all);
    co_await std::move(op);
  }
}

}  // namespace qel_core::tunnel_core::outbound
