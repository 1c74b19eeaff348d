#pragma once
// Packets that leave through the servers: relay to one node, packets for the
// server itself (gateway, remote calls), selective broadcasts, and the
// server-learned subnet routes.
//
// Bytes handed in here are final: sealing (when the network has a password)
// is done once by the caller's sending function; nothing here seals, copies
// or compresses. Relaying never waits: it takes a free place in the best
// server's queue or tries the next one.
//
//   auto set = ctx.server->servers.load();
//   co_return send_via_server_route(*set, std::move(sealed), dst);

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/tunnel_core/server/connection.h"
#include "qel_core/tunnel_core/server/status_table.h"

namespace qel_core::core {
class RouteState;
}

namespace qel_core::tunnel_core::server {

inline constexpr std::chrono::seconds kRelayLifetime{5};

// The instance's current server connections, published as one snapshot.
struct ServerSet {
  std::vector<uint32_t> ids;                   // configuration order
  std::map<uint32_t, ServerSendQueue> queues;  // sending ends
  std::shared_ptr<ServerStatusTable> status;

  const ServerSendQueue* queue(uint32_t id) const;
};

// A zero-filled packet of 16 + `payload_len` bytes with head room for the
// transport's frame header (written there without a copy).
base::TransmissionBuffer new_server_packet(size_t payload_len);

// The servers whose client table lists `dst` online (server online too),
// lowest rtt first (unmeasured last), then lowest id.
std::vector<uint32_t> collect_server_routes(const ServerStatusTable& status,
                                            std::span<const uint32_t> ids, base::Ipv4 dst);

// Offers the packet to the queues of `ids` in order without waiting; true
// when one took it (the packet is then moved out), false (the packet stays
// with the caller) when every queue was full, closed or missing.
bool try_send_to_servers(const ServerSet& set, std::span<const uint32_t> ids,
                         base::TransmissionBuffer& packet, std::chrono::nanoseconds lifetime);

// Relays a final packet to node `dst`. Errors: "not found ip route: {}",
// "connect server task failed". Never waits.
base::Result<void> send_via_server_route(const ServerSet& set, base::TransmissionBuffer packet,
                                         base::Ipv4 dst);

// Relays final packets to node `dst` in order, as `send_via_server_route`
// does one: one route lookup for all, and one queue hand-over (one wake-up
// of the connection task) per server used. Returns how many were queued,
// from the front (those are left empty, the rest stay with the caller), or
// the error when not one was. Never waits.
base::Result<size_t> send_batch_via_server_route(const ServerSet& set,
                                                 std::span<base::TransmissionBuffer> packets,
                                                 base::Ipv4 dst);

// Rebuilds the server-learned subnet routes from the online servers'
// subnet reports (the own reports and those overlapping a configured route
// left out, one node per subnet: the lowest address) and publishes them.
void rebuild_server_subnet_routes(const ServerStatusTable& status, core::RouteState& routes,
                                  base::Ipv4 own);

// ---- Broadcast through servers ----

// The selective-broadcast packet: 0x83 (exclude) / 0x84 (target), TTL 0x55,
// no flags, no sequence, src = `source`, dst 0.0.0.0; payload
// SelectiveBroadcast{ips, data}. Neither compressed nor sealed.
base::Result<base::TransmissionBuffer> build_selective_broadcast(std::span<const base::Ipv4> ips,
                                                                 bool exclude,
                                                                 std::span<const uint8_t> data,
                                                                 base::Ipv4 source);

// One send to one server.
struct ServerBroadcastSend {
  std::vector<base::Ipv4> targets;
  std::optional<std::vector<base::Ipv4>> exclusions;  // present: ExcludeBroadcast
  std::chrono::nanoseconds lifetime{std::chrono::seconds(5)};
  ServerSendQueue queue;
  std::shared_ptr<const std::vector<uint8_t>> data;  // the broadcast packet
  base::Ipv4 source;
};

struct ServerBroadcastResult {
  std::vector<base::Ipv4> targets;  // handed back
  base::Result<void> outcome;       // "failed to send exclude/target broadcast" over the cause
};

// Runs one send: builds the packet and waits up to its lifetime for room.
// The broadcast fan-out runs one per server at once (each waits only on its
// own server's queue).
boost::asio::awaitable<ServerBroadcastResult> run_server_broadcast(ServerBroadcastSend send);

}  // namespace qel_core::tunnel_core::server
