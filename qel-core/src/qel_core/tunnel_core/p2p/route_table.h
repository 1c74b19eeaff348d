#pragma once
// Direct and relayed paths to every peer, with their measured quality; the
// neighbour at the far end of each connection; relay paths to avoid after a
// neighbour said it cannot reach a target; probe counters per path.
//
// Every public operation takes the table's lock once and never across a wait.
// Time-dependent operations read an injected monotonic clock, so tests can
// move time by hand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ipv4.h"
#include "corvane/endpoint/route_key.h"

namespace qel_core::tunnel_core::p2p {

using corvane::endpoint::ConnectProtocol;
using corvane::endpoint::RouteKey;
using Instant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<Instant()>;

inline constexpr uint32_t kUnmeasuredRtt = 9999;
inline constexpr size_t kRouteListLimit = 5;
inline constexpr size_t kMaxSuppressed = 8192;
inline constexpr std::chrono::seconds kSuppressFor{10};

// Wall-clock milliseconds since the Unix epoch (0 before it): the clock of
// probe payloads and of the rtt computed from their echoes.
uint64_t now_millis();

struct Route {
  RouteKey key;
  uint32_t rtt = kUnmeasuredRtt;
  uint32_t metric = 0;
  uint16_t loss = 0;  // units of 1/10000
  uint8_t hops = 1;

  // A route whose metric follows from the measured values.
  static Route make(const RouteKey& key, uint8_t hops, uint32_t rtt, uint16_t loss);
  static uint32_t compute_metric(ConnectProtocol protocol, uint8_t hops, uint32_t rtt,
                                 uint32_t loss);
  bool is_direct() const { return hops == 1; }
  bool operator==(const Route&) const = default;
};

struct PeerRouteKey {
  base::Ipv4 peer;
  RouteKey key;
  bool operator==(const PeerRouteKey&) const = default;
};

struct Ipv4Hash {
  std::size_t operator()(base::Ipv4 a) const noexcept { return std::hash<uint32_t>{}(a.value()); }
};

struct PeerRouteKeyHash {
  std::size_t operator()(const PeerRouteKey& p) const;
};

struct TargetNeighbour {
  base::Ipv4 target;
  base::Ipv4 neighbour;
  auto operator<=>(const TargetNeighbour&) const = default;
};

class RouteTable {
 public:
  explicit RouteTable(MonotonicClock clock = {});

  // Public operations, each under the lock.
  bool add_direct(base::Ipv4 peer, const RouteKey& key);
  void update_measured(base::Ipv4 peer, const Route& route, bool keep_measurement);
  void add_learned(base::Ipv4 peer, const Route& route);
  // A measurement for a route the peer already has over that connection;
  // false (nothing changed) when there is none.
  bool refresh_measured(base::Ipv4 peer, const Route& route);
  // A packet from `source` arrived over `arrival`: the suppression (source,
  // neighbour of the connection) ends. The write lock is taken only when
  // there is such an entry.
  void lift_on_arrival(base::Ipv4 source, const RouteKey& arrival);
  void suppress(base::Ipv4 target, base::Ipv4 neighbour);
  bool is_suppressed(base::Ipv4 target, base::Ipv4 neighbour) const;
  size_t suppressed_count() const;

  std::optional<base::Ipv4> peer_of_route_key(const RouteKey& key) const;
  // The node a connection is known to end at: the far end of its route, or
  // the node a punch or handshake last confirmed on it. The confirmation
  // outlives the expiry of the connection's routes and ends with the
  // connection (`remove_route_key`).
  std::optional<base::Ipv4> confirmed_peer_of(const RouteKey& key) const;
  bool contains_peer(base::Ipv4 peer) const;
  std::optional<Route> relay_route(base::Ipv4 target, const RouteKey* arrival) const;
  std::optional<Route> best_direct_route(base::Ipv4 peer) const;
  std::vector<base::Ipv4> direct_peers() const;
  // The route through `gateway` for a packet to `destination`: none when the
  // packet came from the gateway or the pair (destination, gateway) is
  // suppressed; else, among the gateway's direct routes other than the
  // arrival connection, the highest metric (a later route wins a tie).
  std::optional<Route> gateway_route(base::Ipv4 destination, base::Ipv4 gateway,
                                     const RouteKey* arrival) const;
  // Every peer that could relay a packet to `destination` (not the arrival
  // neighbour, pair not suppressed) with its route by the rule of
  // `gateway_route`, in address order.
  std::vector<std::pair<base::Ipv4, Route>> relay_candidates(base::Ipv4 destination,
                                                             const RouteKey* arrival) const;
  // Each peer's routes with the neighbour each runs through: only routes
  // whose neighbour is known and whose pair (peer, neighbour) is not
  // suppressed, in the table's order; peers left without routes are skipped.
  struct NeighbourRoute {
    Route route;
    base::Ipv4 neighbour;
  };
  std::vector<std::pair<base::Ipv4, std::vector<NeighbourRoute>>> neighbour_routes() const;
  // One step over `peers` from `pos`: the key of the best direct route of
  // the first peer (other than `excluded`) that has one; `pos` moves past it.
  std::optional<RouteKey> next_peer_with_direct_route(const std::vector<base::Ipv4>& peers,
                                                      size_t& pos,
                                                      std::optional<base::Ipv4> excluded) const;
  std::vector<std::pair<base::Ipv4, std::vector<Route>>> snapshot() const;
  std::optional<std::vector<Route>> routes_of(base::Ipv4 peer) const;
  // Whether any peer has a direct route over a connection of this protocol
  // to this underlay address.
  bool has_direct_route_via(ConnectProtocol protocol, const base::SocketAddr& peer_addr) const;

  std::vector<PeerRouteKey> expire_stale(Instant threshold);
  std::vector<PeerRouteKey> remove_route_key(const RouteKey& key);

  Instant now() const { return clock_(); }
  // Forgets every route, neighbour and suppression (the instance went).
  void clear();

 private:
  bool add_route_locked(base::Ipv4 peer, const Route& route, bool force, bool keep_measurement,
                        Instant now);
  void lift_suppression_locked(base::Ipv4 peer, const Route& route);
  bool is_direct_route_of_locked(base::Ipv4 peer, const Route& route) const;
  std::optional<Route> best_direct_route_locked(base::Ipv4 peer) const;
  std::optional<Route> highest_direct_route_locked(base::Ipv4 peer, const RouteKey* arrival) const;
  std::optional<base::Ipv4> neighbour_of_locked(const RouteKey* key) const;
  void purge_expired_locked(Instant now);
  bool is_suppressed_locked(base::Ipv4 target, base::Ipv4 neighbour, Instant now) const;
  bool names_neighbour_locked(base::Ipv4 neighbour) const;
  void drop_suppressions_of_locked(base::Ipv4 neighbour);

  MonotonicClock clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<base::Ipv4, std::vector<Route>, Ipv4Hash> routes_;
  std::unordered_map<PeerRouteKey, Instant, PeerRouteKeyHash> last_seen_;
  std::unordered_map<RouteKey, base::Ipv4> key_to_peer_;
  std::unordered_map<RouteKey, base::Ipv4> confirmed_;
  std::map<TargetNeighbour, Instant> suppressed_;
};

// Probes sent and answered on one (peer, connection) pair.
struct PathCounterCell {
  std::mutex mu;
  uint64_t sent = 0;
  uint64_t received = 0;

  void add_sent() {
    std::lock_guard l(mu);
    ++sent;
  }
  // Adds one answer; returns (sent, received) after it.
  std::pair<uint64_t, uint64_t> add_received() {
    std::lock_guard l(mu);
    ++received;
    return {sent, received};
  }
};

class PathCounters {
 public:
  std::shared_ptr<PathCounterCell> entry(base::Ipv4 peer, const RouteKey& key);
  void remove_many(const std::vector<PeerRouteKey>& pairs);
  void clear();
  size_t size() const;
  // (sent, received) summed over every path of `peer`, each cell read under
  // its own lock; none when the peer has no cell.
  std::optional<std::pair<uint64_t, uint64_t>> totals_of(base::Ipv4 peer) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<PeerRouteKey, std::shared_ptr<PathCounterCell>, PeerRouteKeyHash> cells_;
};

// Loss in 1/10000 from probe counts: 0 without probes sent, rounded half away
// from zero, clamped to 0..65535.
uint16_t loss_from_counts(uint64_t sent, uint64_t received);

}  // namespace qel_core::tunnel_core::p2p
