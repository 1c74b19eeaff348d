/*
 * Keeps, for each peer, a list of routes sorted by descending metric, plus the neighbour each
 * connection key ends at, the connections a punch or handshake confirmed, a last-seen stamp per
 * (peer, connection) for expiry, and timed (target, neighbour) suppressions. All of this state
 * sits behind one shared mutex: lookups take it shared, changes take it unique, and the `_locked`
 * helpers expect the caller to hold it. Adding a route stamps last-seen, `expire_stale` and
 * `remove_route_key` take routes away and report the dropped pairs, and suppressions end by
 * timeout, by arrival, or when their neighbour loses its last connection. Probe counters per
 * (peer, connection) are kept separately under their own lock.
 */
#include "qel_core/tunnel_core/p2p/route_table.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace qel_core::tunnel_core::p2p {

// Reads the wall clock rather than the steady clock; a time before the epoch gives 0 instead of
// wrapping to a huge unsigned value.
uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// At equal rtt and loss a TCP connection ranks 5/120 above a UDP one, and
// rtt counts whole milliseconds: on a LAN, where both measure 0 or 1 ms, data
// takes a TCP connection to a peer over a UDP one, and moves between them only
// when a probe answer changes the order.
uint32_t Route::compute_metric(ConnectProtocol protocol, uint8_t hops, uint32_t rtt,
                               uint32_t loss) {
  // Loss is capped at 10000 (100%), so `10000 - l` cannot underflow, and total loss gives metric
  // 0.
  const uint64_t l = std::min<uint32_t>(loss, 10000);
  // An rtt of 0 counts as 1 so the division never divides by zero.
  const uint64_t r = rtt == 0 ? 1 : rtt;
  uint64_t f = hops <= 1 ? 120 : 100;
  if (protocol == ConnectProtocol::TCP) f += 5;
  const uint64_t d = hops <= 1 ? 1 : hops;
  // Worked example: direct UDP, rtt 10, loss 0 gives 10000*120*100 / (10000*10) = 1200, and TCP
  // gives 1250. Loss 100 gives 9900*120*100 / (11000*10) = 1080. A two-hop route at rtt 10 and
  // loss 0 gives 1000 / 2 = 500. The largest result is 12500, so the narrowing cast cannot
  // truncate.
  const uint64_t q = ((10000 - l) * f * 100) / ((10 * l + 10000) * r);
  return uint32_t(q / d);
}

Route Route::make(const RouteKey& key, uint8_t hops, uint32_t rtt, uint16_t loss) {
  // Aggregate order is key, rtt, metric, loss, hops, so the metric always matches the measured
  // values.
  return Route{key, rtt, compute_metric(key.protocol, hops, rtt, loss), loss, hops};
}

std::size_t PeerRouteKeyHash::operator()(const PeerRouteKey& p) const {
  // The peer address is scaled by a fixed 64-bit multiplier before the XOR, so routes that share a
  // key but belong to different peers spread over the buckets.
  return corvane::endpoint::RouteKeyHash{}(p.key) ^
         (std::size_t(p.peer.value()) * 0x9E3779B97F4A7C15ull);
}

// With no clock given, the table falls back to `steady_clock::now`.
RouteTable::RouteTable(MonotonicClock clock)
    : clock_(clock ? std::move(clock)
                   : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {}

// Returns true only when the route it stored is direct and the peer had no direct route before;
// callers use this to learn that a peer just became directly reachable.
bool RouteTable::add_route_locked(base::Ipv4 peer, const Route& route, bool force,
                                  bool keep_measurement, Instant now) {
  auto it = routes_.find(peer);
  bool had_no_direct = true;
  if (it != routes_.end())
    had_no_direct = std::none_of(it->second.begin(), it->second.end(),
                                 [](const Route& r) { return r.is_direct(); });
  // Without `force`, a relayed route for a peer the table does not yet know is refused before
  // anything is stamped.
  if (!force && !route.is_direct() && it == routes_.end()) return false;
  // The stamp is written even when the route turns out unchanged below, so a repeated announcement
  // still keeps the pair alive against `expire_stale`.
  last_seen_[PeerRouteKey{peer, route.key}] = now;
  if (it == routes_.end()) {
    it = routes_.emplace(peer, std::vector<Route>{}).first;
    // Six slots hold the five-route limit plus the one inserted before trimming.
    it->second.reserve(6);
  }
  auto& list = it->second;
  auto same =
      std::find_if(list.begin(), list.end(), [&](const Route& r) { return r.key == route.key; });
  if (same != list.end()) {
    Route candidate = route;
    if (keep_measurement) {
      // With `keep_measurement`, only the hop count is taken from the new route; the stored rtt
      // and loss stay and the metric is recomputed from them. With equal hops nothing would
      // change, so the call stops here.
      if (same->hops == route.hops) return false;
      candidate = Route::make(route.key, route.hops, same->rtt, same->loss);
    }
    // Identical values leave the list and its order untouched.
    if (same->hops == candidate.hops && same->rtt == candidate.rtt && same->loss == candidate.loss)
      return false;
    size_t j = size_t(same - list.begin());
    list[j] = candidate;
    // Only the replaced entry moved, so sliding it up and then down restores descending metric
    // order.
    while (j > 0 && list[j].metric > list[j - 1].metric) {
      std::swap(list[j], list[j - 1]);
      --j;
    }
    while (j + 1 < list.size() && list[j].metric < list[j + 1].metric) {
      std::swap(list[j], list[j + 1]);
      ++j;
    }
    return candidate.is_direct() && had_no_direct;
  }
  auto pos = std::find_if(list.begin(), list.end(),
                          [&](const Route& r) { return r.metric < route.metric; });
  // The route goes in before the first strictly lower metric, so a new route lands after existing
  // routes of equal metric.
  list.insert(pos, route);
  while (list.size() > kRouteListLimit) {
    // Trimming removes the lowest relayed route; direct routes are never trimmed, so a list made
    // only of direct routes may stay above the limit (the `break`).
    auto last_relayed =
        std::find_if(list.rbegin(), list.rend(), [](const Route& r) { return !r.is_direct(); });
    if (last_relayed == list.rend()) break;
    last_seen_.erase(PeerRouteKey{peer, last_relayed->key});
    // `std::next(rit).base()` turns the reverse iterator into a forward iterator to the same
    // element.
    list.erase(std::next(last_relayed).base());
  }
  return route.is_direct() && had_no_direct;
}

void RouteTable::lift_suppression_locked(base::Ipv4 peer, const Route& route) {
  // The suppression that ends is (peer, neighbour at the far end of this route's connection); with
  // no known neighbour, nothing is lifted.
  auto n = key_to_peer_.find(route.key);
  if (n != key_to_peer_.end()) suppressed_.erase(TargetNeighbour{peer, n->second});
}

bool RouteTable::add_direct(base::Ipv4 peer, const RouteKey& key) {
  const Instant now = clock_();
  std::unique_lock l(mu_);
  key_to_peer_[key] = peer;
  confirmed_[key] = peer;
  // Starts unmeasured: rtt 9999, loss 0, hops 1. The metric of 1 equals what `compute_metric`
  // gives for these values: 10000*120*100 / (10000*9999) is 1.
  Route r{key, kUnmeasuredRtt, 1, 0, 1};
  // `keep_measurement` is true, so an existing route on this connection keeps its measured rtt and
  // loss; since hops are equal, nothing changes and the call returns false.
  bool first = add_route_locked(peer, r, false, true, now);
  lift_suppression_locked(peer, r);
  return first;
}

void RouteTable::update_measured(base::Ipv4 peer, const Route& route, bool keep_measurement) {
  const Instant now = clock_();
  std::unique_lock l(mu_);
  // A direct route also records which node its connection ends at, so neighbour lookups know it.
  if (route.is_direct()) key_to_peer_[route.key] = peer;
  add_route_locked(peer, route, false, keep_measurement, now);
  lift_suppression_locked(peer, route);
}

void RouteTable::add_learned(base::Ipv4 peer, const Route& route) {
  const Instant now = clock_();
  std::unique_lock l(mu_);
  // `force` admits a relayed route to a peer with no entry yet. An existing route on the same
  // connection only takes the new hop count.
  add_route_locked(peer, route, true, true, now);
  lift_suppression_locked(peer, route);
}

bool RouteTable::refresh_measured(base::Ipv4 peer, const Route& route) {
  const Instant now = clock_();
  std::unique_lock l(mu_);
  auto it = routes_.find(peer);
  // Only refreshes a route that is already present; this never creates one. It returns true even
  // when the values were identical.
  if (it == routes_.end() || std::none_of(it->second.begin(), it->second.end(),
                                          [&](const Route& r) { return r.key == route.key; }))
    return false;
  if (route.is_direct()) key_to_peer_[route.key] = peer;
  // `keep_measurement` is false here, so the new rtt and loss replace the stored ones.
  add_route_locked(peer, route, false, false, now);
  lift_suppression_locked(peer, route);
  return true;
}

void RouteTable::lift_on_arrival(base::Ipv4 source, const RouteKey& arrival) {
  std::optional<TargetNeighbour> pair;
  {
    std::shared_lock l(mu_);
    // This is the common case on the receive threads: with no suppressions at all, only the shared
    // lock is taken.
    if (suppressed_.empty()) return;
    auto n = key_to_peer_.find(arrival);
    if (n == key_to_peer_.end()) return;
    pair = TargetNeighbour{source, n->second};
    if (!suppressed_.contains(*pair)) return;
  }
  // Between the shared and the unique lock another thread may already have erased the pair;
  // erasing a missing key does nothing.
  std::unique_lock l(mu_);
  suppressed_.erase(*pair);
}

void RouteTable::purge_expired_locked(Instant now) {
  // Removes entries whose deadline has passed. Readers already ignore such entries through the `>
  // now` test, so purging only frees space.
  std::erase_if(suppressed_, [&](const auto& e) { return e.second <= now; });
}

bool RouteTable::is_suppressed_locked(base::Ipv4 target, base::Ipv4 neighbour, Instant now) const {
  auto it = suppressed_.find(TargetNeighbour{target, neighbour});
  return it != suppressed_.end() && it->second > now;
}

void RouteTable::suppress(base::Ipv4 target, base::Ipv4 neighbour) {
  const Instant now = clock_();
  std::unique_lock l(mu_);
  // Purging first means the cap counts only live suppressions.
  purge_expired_locked(now);
  const TargetNeighbour pair{target, neighbour};
  if (suppressed_.size() >= kMaxSuppressed && !suppressed_.contains(pair)) {
    // At the cap of 8192, a new pair evicts the entry closest to expiry, found by a linear scan.
    // Suppressing a pair again only pushes its deadline to now + 10 s.
    auto earliest =
        std::min_element(suppressed_.begin(), suppressed_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    suppressed_.erase(earliest);
  }
  suppressed_[pair] = now + kSuppressFor;
}

bool RouteTable::is_suppressed(base::Ipv4 target, base::Ipv4 neighbour) const {
  const Instant now = clock_();
  std::shared_lock l(mu_);
  return is_suppressed_locked(target, neighbour, now);
}

size_t RouteTable::suppressed_count() const {
  std::shared_lock l(mu_);
  return suppressed_.size();
}

std::optional<base::Ipv4> RouteTable::peer_of_route_key(const RouteKey& key) const {
  std::shared_lock l(mu_);
  auto it = key_to_peer_.find(key);
  if (it == key_to_peer_.end()) return std::nullopt;
  return it->second;
}

std::optional<base::Ipv4> RouteTable::confirmed_peer_of(const RouteKey& key) const {
  std::shared_lock l(mu_);
  // The live neighbour mapping wins; `confirmed_` answers only after the connection's routes have
  // expired.
  if (auto it = key_to_peer_.find(key); it != key_to_peer_.end()) return it->second;
  if (auto it = confirmed_.find(key); it != confirmed_.end()) return it->second;
  return std::nullopt;
}

bool RouteTable::contains_peer(base::Ipv4 peer) const {
  std::shared_lock l(mu_);
  return routes_.contains(peer);
}

std::optional<Route> RouteTable::relay_route(base::Ipv4 target, const RouteKey* arrival) const {
  const Instant now = clock_();
  std::shared_lock l(mu_);
  std::optional<base::Ipv4> arrival_neighbour;
  if (arrival) {
    auto a = key_to_peer_.find(*arrival);
    if (a != key_to_peer_.end()) arrival_neighbour = a->second;
  }
  auto it = routes_.find(target);
  if (it == routes_.end()) return std::nullopt;
  // Routes are scanned in metric order, so the first one that passes is the best allowed route.
  for (const Route& r : it->second) {
    if (arrival && r.key == *arrival) continue;
    auto n = key_to_peer_.find(r.key);
    // A route whose connection has no known neighbour is returned without the back-to-sender or
    // suppression checks.
    if (n == key_to_peer_.end()) return r;
    if (arrival_neighbour && *arrival_neighbour == n->second) continue;
    if (is_suppressed_locked(target, n->second, now)) continue;
    return r;
  }
  return std::nullopt;
}

// Direct, and its connection really ends at `peer`; this excludes a one-hop route over a
// connection that `key_to_peer_` assigns to another node.
bool RouteTable::is_direct_route_of_locked(base::Ipv4 peer, const Route& route) const {
  if (!route.is_direct()) return false;
  auto n = key_to_peer_.find(route.key);
  return n != key_to_peer_.end() && n->second == peer;
}

std::optional<Route> RouteTable::best_direct_route_locked(base::Ipv4 peer) const {
  auto it = routes_.find(peer);
  if (it == routes_.end()) return std::nullopt;
  const Route* best = nullptr;
  // Higher metric, then lower loss, lower rtt, UDP before TCP, lower local
  // address, lower peer address; a complete tie goes to the later route.
  auto rank = [](const Route& r) {
    // Loss and rtt are negated so that a larger tuple is always better. Example: at equal metric,
    // loss 0 beats loss 50.
    return std::make_tuple(r.metric, -int32_t(r.loss), -int64_t(r.rtt),
                           r.key.protocol == ConnectProtocol::UDP ? 1 : 0);
  };
  for (const Route& r : it->second) {
    if (!is_direct_route_of_locked(peer, r)) continue;
    if (!best) {
      best = &r;
      continue;
    }
    auto a = rank(r), b = rank(*best);
    if (a != b) {
      if (a > b) best = &r;
      continue;
    }
    if (r.key.local_addr != best->key.local_addr) {
      if (r.key.local_addr < best->key.local_addr) best = &r;
      continue;
    }
    if (r.key.peer_addr != best->key.peer_addr) {
      if (r.key.peer_addr < best->key.peer_addr) best = &r;
      continue;
    }
    best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<Route> RouteTable::best_direct_route(base::Ipv4 peer) const {
  std::shared_lock l(mu_);
  return best_direct_route_locked(peer);
}

std::optional<base::Ipv4> RouteTable::neighbour_of_locked(const RouteKey* key) const {
  if (!key) return std::nullopt;
  auto it = key_to_peer_.find(*key);
  if (it == key_to_peer_.end()) return std::nullopt;
  return it->second;
}

std::optional<Route> RouteTable::highest_direct_route_locked(base::Ipv4 peer,
                                                             const RouteKey* arrival) const {
  auto it = routes_.find(peer);
  if (it == routes_.end()) return std::nullopt;
  const Route* best = nullptr;
  for (const Route& r : it->second) {
    if (arrival && r.key == *arrival) continue;
    if (!is_direct_route_of_locked(peer, r)) continue;
    // `>=` lets a later route win a tie. This differs from `best_direct_route_locked`, which
    // breaks ties by rtt, protocol and addresses.
    if (!best || r.metric >= best->metric) best = &r;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<Route> RouteTable::gateway_route(base::Ipv4 destination, base::Ipv4 gateway,
                                               const RouteKey* arrival) const {
  const Instant now = clock_();
  std::shared_lock l(mu_);
  // Never back to the node the packet came from.
  if (neighbour_of_locked(arrival) == gateway) return std::nullopt;
  if (is_suppressed_locked(destination, gateway, now)) return std::nullopt;
  return highest_direct_route_locked(gateway, arrival);
}

std::vector<std::pair<base::Ipv4, Route>> RouteTable::relay_candidates(
    base::Ipv4 destination, const RouteKey* arrival) const {
  const Instant now = clock_();
  std::vector<std::pair<base::Ipv4, Route>> out;
  {
    std::shared_lock l(mu_);
    const auto from = neighbour_of_locked(arrival);
    for (const auto& [peer, list] : routes_) {
      // A peer counts as a candidate only if it has a direct route of its own other than the
      // arrival connection.
      if (from == peer || is_suppressed_locked(destination, peer, now)) continue;
      if (auto r = highest_direct_route_locked(peer, arrival)) out.emplace_back(peer, *r);
    }
  }
  // Sorting happens after the lock is released, because the order of `routes_` is unspecified.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<std::pair<base::Ipv4, std::vector<RouteTable::NeighbourRoute>>>
RouteTable::neighbour_routes() const {
  const Instant now = clock_();
  std::vector<std::pair<base::Ipv4, std::vector<NeighbourRoute>>> out;
  std::shared_lock l(mu_);
  out.reserve(routes_.size());
  // Peers come out in the map's unspecified order, but routes keep their metric order.
  for (const auto& [peer, list] : routes_) {
    std::vector<NeighbourRoute> pairs;
    for (const Route& r : list) {
      auto n = key_to_peer_.find(r.key);
      if (n == key_to_peer_.end() || is_suppressed_locked(peer, n->second, now)) continue;
      pairs.push_back({r, n->second});
    }
    if (!pairs.empty()) out.emplace_back(peer, std::move(pairs));
  }
  return out;
}

std::vector<base::Ipv4> RouteTable::direct_peers() const {
  std::vector<base::Ipv4> out;
  {
    std::shared_lock l(mu_);
    out.reserve(key_to_peer_.size());
    for (const auto& [k, p] : key_to_peer_) out.push_back(p);
  }
  // Several connections may end at one node, so the list is sorted and duplicates are removed.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<RouteKey> RouteTable::next_peer_with_direct_route(
    const std::vector<base::Ipv4>& peers, size_t& pos, std::optional<base::Ipv4> excluded) const {
  std::shared_lock l(mu_);
  while (pos < peers.size()) {
    // `pos` moves past excluded peers and past peers without a direct route too; at the end it
    // equals `peers.size()` and the result is empty.
    base::Ipv4 p = peers[pos++];
    if (excluded && *excluded == p) continue;
    if (auto r = best_direct_route_locked(p)) return r->key;
  }
  return std::nullopt;
}

std::vector<std::pair<base::Ipv4, std::vector<Route>>> RouteTable::snapshot() const {
  std::shared_lock l(mu_);
  std::vector<std::pair<base::Ipv4, std::vector<Route>>> out;
  out.reserve(routes_.size());
  for (const auto& [peer, list] : routes_) out.emplace_back(peer, list);
  return out;
}

std::optional<std::vector<Route>> RouteTable::routes_of(base::Ipv4 peer) const {
  std::shared_lock l(mu_);
  auto it = routes_.find(peer);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

bool RouteTable::has_direct_route_via(ConnectProtocol protocol,
                                      const base::SocketAddr& peer_addr) const {
  std::shared_lock l(mu_);
  for (const auto& [peer, list] : routes_)
    for (const Route& r : list)
      if (r.is_direct() && r.key.protocol == protocol && r.key.peer_addr == peer_addr) return true;
  return false;
}

bool RouteTable::names_neighbour_locked(base::Ipv4 neighbour) const {
  return std::any_of(key_to_peer_.begin(), key_to_peer_.end(),
                     [&](const auto& e) { return e.second == neighbour; });
}

void RouteTable::drop_suppressions_of_locked(base::Ipv4 neighbour) {
  std::erase_if(suppressed_, [&](const auto& e) { return e.first.neighbour == neighbour; });
}

std::vector<PeerRouteKey> RouteTable::expire_stale(Instant threshold) {
  const Instant now = clock_();
  std::unique_lock l(mu_);
  purge_expired_locked(now);
  std::vector<PeerRouteKey> expired;
  std::erase_if(last_seen_, [&](const auto& e) {
    // A pair expires when its last stamp is at or before `threshold`.
    if (e.second > threshold) return false;
    expired.push_back(e.first);
    return true;
  });
  for (const PeerRouteKey& pk : expired) {
    auto it = routes_.find(pk.peer);
    if (it != routes_.end()) {
      std::erase_if(it->second, [&](const Route& r) { return r.key == pk.key; });
      // A peer left without routes leaves the table, so `contains_peer` turns false.
      if (it->second.empty()) routes_.erase(it);
    }
    auto n = key_to_peer_.find(pk.key);
    // The neighbour mapping goes only when this pair was the connection's own direct route.
    // `confirmed_` is kept, so `confirmed_peer_of` still answers.
    if (n != key_to_peer_.end() && n->second == pk.peer) {
      key_to_peer_.erase(n);
      // Suppressions through a neighbour end only when no remaining connection ends at it.
      if (!names_neighbour_locked(pk.peer)) drop_suppressions_of_locked(pk.peer);
    }
  }
  return expired;
}

std::vector<PeerRouteKey> RouteTable::remove_route_key(const RouteKey& key) {
  const Instant now = clock_();
  std::unique_lock l(mu_);
  std::vector<PeerRouteKey> removed;
  for (auto it = routes_.begin(); it != routes_.end();) {
    auto& list = it->second;
    // The key is removed from every peer, direct and relayed alike; each peer that lost a route is
    // reported once.
    auto n = std::erase_if(list, [&](const Route& r) { return r.key == key; });
    if (n > 0) removed.push_back(PeerRouteKey{it->first, key});
    if (list.empty())
      it = routes_.erase(it);
    else
      ++it;
  }
  std::optional<base::Ipv4> neighbour;
  if (auto n = key_to_peer_.find(key); n != key_to_peer_.end()) {
    neighbour = n->second;
    key_to_peer_.erase(n);
  }
  // Unlike expiry, ending the connection also ends its confirmation and all its last-seen stamps.
  confirmed_.erase(key);
  std::erase_if(last_seen_, [&](const auto& e) { return e.first.key == key; });
  if (neighbour && !names_neighbour_locked(*neighbour)) drop_suppressions_of_locked(*neighbour);
  purge_expired_locked(now);
  return removed;
}

void RouteTable::clear() {
  std::unique_lock l(mu_);
  routes_.clear();
  last_seen_.clear();
  key_to_peer_.clear();
  confirmed_.clear();
  suppressed_.clear();
}

void PathCounters::clear() {
  std::unique_lock l(mu_);
  cells_.clear();
}

std::shared_ptr<PathCounterCell> PathCounters::entry(base::Ipv4 peer, const RouteKey& key) {
  const PeerRouteKey pk{peer, key};
  {
    std::shared_lock l(mu_);
    // Fast path: an existing cell needs only the shared lock.
    if (auto it = cells_.find(pk); it != cells_.end()) return it->second;
  }
  std::unique_lock l(mu_);
  // Another thread may have created the cell between the two locks; `operator[]` then finds it and
  // the null test keeps it, so both callers share one cell.
  auto& cell = cells_[pk];
  if (!cell) cell = std::make_shared<PathCounterCell>();
  return cell;
}

void PathCounters::remove_many(const std::vector<PeerRouteKey>& pairs) {
  std::unique_lock l(mu_);
  for (const auto& p : pairs) cells_.erase(p);
}

size_t PathCounters::size() const {
  std::shared_lock l(mu_);
  return cells_.size();
}

std::optional<std::pair<uint64_t, uint64_t>> PathCounters::totals_of(base::Ipv4 peer) const {
  std::optional<std::pair<uint64_t, uint64_t>> out;
  std::shared_lock l(mu_);
  for (const auto& [pair, cell] : cells_) {
    if (pair.peer != peer) continue;
    if (!out) out.emplace(0, 0);
    // Each cell's lock is taken while the map lock is held shared, always in that order.
    std::lock_guard cl(cell->mu);
    out->first += cell->sent;
    out->second += cell->received;
  }
  return out;
}

uint16_t loss_from_counts(uint64_t sent, uint64_t received) {
  if (sent == 0) return 0;
  // Example: 200 sent and 197 received gives 150; 3 sent and 2 received gives 3333.33, rounded to
  // 3333. More answers than probes gives a negative value, which returns 0.
  double loss = (1.0 - double(received) / double(sent)) * 10000.0;
  loss = std::round(loss);
  if (loss < 0) return 0;
  if (loss > 65535) return 65535;
  return uint16_t(loss);
}

}  // namespace qel_core::tunnel_core::p2p
