/*
 * FakeServers and FakeP2p implement ServerPath and P2pPath from plain public fields. Tests fill in
 * the views, routes and failure sets, run the code under test, then read what was recorded in sent
 * and jobs. route builds a PeerRoute on the loopback address with the port telling routes apart,
 * and FakeP2p records sends by that port. outbound_context assembles an OutboundContext around a
 * shared sender. Only started_jobs is atomic, because a test polls it while sends are still
 * running; the other fields have no lock.
 */
#pragma once
// Recording stand-ins for the server connections and the p2p transport.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/async/notify.h"
#include "qel_core/tunnel_core/outbound/context.h"

namespace qel_core::testing {

using tunnel_core::outbound::ClientTypeEntry;
using tunnel_core::outbound::PeerRoute;
using tunnel_core::outbound::PeerRoutes;
using tunnel_core::outbound::ServerBroadcastJob;
using tunnel_core::outbound::ServerView;

// Copies the bytes out, so a record does not depend on the buffer handed to the fake.
inline std::vector<uint8_t> to_vec(const base::TransmissionBuffer& b) {
  auto s = b.as_slice();
  return {s.begin(), s.end()};
}

class FakeServers : public tunnel_core::outbound::ServerPath {
 public:
  // how tells which method made the entry: only try_send_to_servers fills ids, and only
  // send_via_server_route fills destination.
  struct Sent {
    std::string how;  // "servers" / "relay"
    std::vector<uint32_t> ids;
    base::Ipv4 destination;
    std::vector<uint8_t> bytes;
  };
  struct Job {
    uint32_t server;
    std::vector<base::Ipv4> targets;
    std::optional<std::vector<base::Ipv4>> exclusion;
    base::Ipv4 source;
    std::vector<uint8_t> bytes;
  };

  std::vector<ServerView> views;
  std::vector<ClientTypeEntry> clients;
  // Server ids: a job for an id in failing_jobs returns an error, and a job for an id in held_jobs
  // waits on release_held before it finishes.
  std::set<uint32_t> failing_jobs;
  std::set<uint32_t> held_jobs;
  base::async::Notify release_held;
  std::atomic<size_t> started_jobs{0};
  // When true, try_send_to_servers fails without recording anything.
  bool queues_full = false;
  std::vector<Sent> sent;
  std::vector<Job> jobs;

  std::vector<ServerView> servers() const override { return views; }
  std::vector<ClientTypeEntry> client_types() const override { return clients; }
  base::Result<void> try_send_to_servers(std::span<const uint32_t> ids,
                                         base::TransmissionBuffer packet) override {
    if (queues_full) return base::fail(base::ErrorKind::Other, "connect server task failed");
    sent.push_back({"servers", {ids.begin(), ids.end()}, {}, to_vec(packet)});
    return {};
  }
  base::Result<void> send_via_server_route(base::Ipv4 destination,
                                           base::TransmissionBuffer packet) override {
    // The relay succeeds only for a destination that some online server lists as an online client,
    // the same check server_can_reach gives to callers.
    if (!server_can_reach(destination)) {
      return base::failf(base::ErrorKind::Other, "not found ip route: {}", destination);
    }
    sent.push_back({"relay", {}, destination, to_vec(packet)});
    return {};
  }
  bool server_can_reach(base::Ipv4 destination) const override {
    for (const auto& v : views) {
      if (!v.online) continue;
      for (const auto& c : v.clients) {
        if (c.ip == destination && c.online) return true;
      }
    }
    return false;
  }
  boost::asio::awaitable<base::Result<void>> broadcast_send(ServerBroadcastJob job) override {
    // The job is recorded and counted before any hold, so a test can see every send start while
    // all of them are still blocked.
    jobs.push_back({job.server_id, job.targets, job.exclusion, job.source,
                    std::vector<uint8_t>(job.packet.begin(), job.packet.end())});
    started_jobs.fetch_add(1);
    // A held server's queue stays full until the test lets go.
    if (held_jobs.contains(job.server_id)) co_await release_held.wait();
    if (failing_jobs.contains(job.server_id)) {
      co_return base::fail(base::ErrorKind::Other, "queue full");
    }
    co_return base::Result<void>{};
  }
};

inline PeerRoute route(uint16_t port, uint32_t metric = 1, uint16_t loss = 0, uint32_t rtt = 10,
                       uint8_t hops = 1) {
  PeerRoute r;
  r.key.peer_addr = base::SocketAddr(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  r.rtt_ms = rtt;
  r.metric = metric;
  r.loss = loss;
  r.hops = hops;
  return r;
}

class FakeP2p : public tunnel_core::outbound::P2pPath {
 public:
  std::map<base::Ipv4, PeerRoute> direct;       // relay_route / best_direct_route
  std::map<base::Ipv4, PeerRoute> via_gateway;  // keyed by gateway
  // Returned unchanged for any destination.
  std::vector<std::pair<base::Ipv4, PeerRoute>> fallback;
  std::vector<PeerRoutes> peers;
  std::set<uint16_t> failing_ports;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sent;

  std::optional<PeerRoute> relay_route(base::Ipv4 d,
                                       const corvane::endpoint::RouteKey*) const override {
    if (auto it = direct.find(d); it != direct.end()) return it->second;
    return std::nullopt;
  }
  std::optional<PeerRoute> route_via_gateway(base::Ipv4, base::Ipv4 gateway,
                                             const corvane::endpoint::RouteKey*) const override {
    if (auto it = via_gateway.find(gateway); it != via_gateway.end()) return it->second;
    return std::nullopt;
  }
  std::vector<std::pair<base::Ipv4, PeerRoute>> fallback_candidates(
      base::Ipv4, const corvane::endpoint::RouteKey*) const override {
    return fallback;
  }
  std::optional<PeerRoute> best_direct_route(base::Ipv4 peer) const override {
    // Shares the direct map with relay_route, so one entry answers both lookups.
    return relay_route(peer, nullptr);
  }
  std::vector<PeerRoutes> collect_peer_routes() const override { return peers; }
  boost::asio::awaitable<base::Result<void>> p2p_send(corvane::endpoint::RouteKey key,
                                                      base::TransmissionBuffer packet) override {
    // Sends are told apart by their route's port; a send on a port in failing_ports fails and is
    // not recorded.
    uint16_t port = key.peer_addr.port();
    if (failing_ports.contains(port)) {
      co_return base::failf(base::ErrorKind::Other, "tunnel not found for {}", port);
    }
    sent.emplace_back(port, to_vec(packet));
    co_return base::Result<void>{};
  }
};

// An outbound context over `sender`, on the sender's settings, with traffic
// stats and a route list of its own.
inline tunnel_core::outbound::OutboundContext outbound_context(
    std::shared_ptr<tunnel_core::outbound::OutboundSender> sender) {
  tunnel_core::outbound::OutboundContext ctx;
  ctx.traffic = std::make_shared<core::TrafficStats>();
  ctx.settings = sender->settings;
  // settings is read from sender before sender is moved into the context; moving it first would
  // leave sender empty.
  ctx.sender = std::move(sender);
  ctx.routes = std::make_shared<core::RouteList>();
  return ctx;
}

}  // namespace qel_core::testing
