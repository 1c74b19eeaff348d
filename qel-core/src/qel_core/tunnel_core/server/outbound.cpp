/*
 * Sends packets out through the server connections, waiting for room only in the per-server
 * broadcast sender. A ServerSet snapshot supplies the configured ids, each server's send queue and
 * the shared status table. Route lookups read that table through RouteCandidates, which gathers
 * the servers whose client list shows the destination online and orders them by rtt, then by id.
 * Single and batch relays share one path: the single form wraps its packet in a one-element span.
 * The same status table also feeds the subnet-route rebuild, which publishes one node per subnet
 * to the route state.
 */
#include "qel_core/tunnel_core/server/outbound.h"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

#include "qel_core/core/route_list.h"
#include "qel_core/protocol/msg_type.h"
#include "qel_core/protocol/net_packet.h"
#include "qel_core/protocol/selective_broadcast.h"

namespace qel_core::tunnel_core::server {

namespace asio = boost::asio;

namespace {

// Marks a server with no rtt yet. As the largest uint32_t, it sorts such servers after every
// measured one.
constexpr uint32_t kUnmeasured = std::numeric_limits<uint32_t>::max();

}  // namespace

base::TransmissionBuffer new_server_packet(size_t payload_len) {
  const size_t len = protocol::kHeaderLen + payload_len;
  // The storage holds head room plus header plus payload, and the view starts after the head room.
  // For a 10-byte payload that is a 26-byte view behind kMessageHeadRoom free bytes. Zeroing all
  // the storage leaves every header field at 0 until it is set.
  base::TransmissionBuffer b(transport::kMessageHeadRoom + len, transport::kMessageHeadRoom,
                             transport::kMessageHeadRoom + len);
  std::fill(b.storage().begin(), b.storage().end(), uint8_t{0});
  return b;
}

// Null when the snapshot has no queue for the id; callers skip such ids.
const ServerSendQueue* ServerSet::queue(uint32_t id) const {
  auto it = queues.find(id);
  return it == queues.end() ? nullptr : &it->second;
}

bool try_send_to_servers(const ServerSet& set, std::span<const uint32_t> ids,
                         base::TransmissionBuffer& packet, std::chrono::nanoseconds lifetime) {
  for (uint32_t id : ids) {
    const ServerSendQueue* q = set.queue(id);
    // An id with no queue is passed over rather than failing the send.
    if (q == nullptr) continue;
    // A queue that refuses leaves the packet here for the next one.
    if (q->try_enqueue(packet, lifetime)) return true;
  }
  return false;
}

namespace {

// The servers that list `dst` online, lowest rtt first: up to kInline on
// the stack (the packet path allocates nothing), more on the heap.
class RouteCandidates {
 public:
  // Only servers that are online and whose client table lists dst as online become candidates. Ids
  // absent from the table are skipped.
  RouteCandidates(const ServerStatusTable& status, std::span<const uint32_t> ids, base::Ipv4 dst) {
    status.read([&](const std::map<uint32_t, ServerStatus>& servers) {
      for (uint32_t id : ids) {
        auto it = servers.find(id);
        if (it == servers.end() || !it->second.online) continue;
        auto c = it->second.clients.find(dst);
        if (c == it->second.clients.end() || !c->second.online) continue;
        add({it->second.rtt.value_or(kUnmeasured), id});
      }
    });
    // The span views the candidates' own storage, so sorting it reorders them in place. Pairs
    // compare rtt first, then id: (30,2),(30,1),(max,0) becomes (30,1),(30,2),(max,0).
    auto keys = all();
    std::sort(keys.begin(), keys.end());
  }

  std::span<std::pair<uint32_t, uint32_t>> all() {  // (rtt, id)
    // Once the heap vector is used it holds every candidate, so it is returned; otherwise only the
    // first count_ inline slots are live.
    return heap_.empty() ? std::span(inline_.data(), count_) : std::span(heap_);
  }

 private:
  static constexpr size_t kInline = 16;

  void add(std::pair<uint32_t, uint32_t> key) {
    if (count_ < kInline) {
      inline_[count_++] = key;
      return;
    }
    // On the seventeenth candidate, the sixteen inline ones are copied to the heap first, so the
    // heap then holds all of them in order of addition. count_ stays at 16.
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.end());
    heap_.push_back(key);
  }

  std::array<std::pair<uint32_t, uint32_t>, kInline> inline_;
  size_t count_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> heap_;
};

}  // namespace

std::vector<uint32_t> collect_server_routes(const ServerStatusTable& status,
                                            std::span<const uint32_t> ids, base::Ipv4 dst) {
  RouteCandidates candidates(status, ids, dst);
  std::vector<uint32_t> out;
  out.reserve(candidates.all().size());
  // Only the ids are kept, in the sorted order.
  for (const auto& [rtt, id] : candidates.all()) out.push_back(id);
  return out;
}

base::Result<void> send_via_server_route(const ServerSet& set, base::TransmissionBuffer packet,
                                         base::Ipv4 dst) {
  // A batch of one either queues the packet or fails, so the count adds nothing and is dropped.
  auto sent = send_batch_via_server_route(set, std::span(&packet, 1), dst);
  if (!sent) return base::fail(std::move(sent.error()));
  return {};
}

base::Result<size_t> send_batch_via_server_route(const ServerSet& set,
                                                 std::span<base::TransmissionBuffer> packets,
                                                 base::Ipv4 dst) {
  // With no status table no route can be known, so this fails the same way as an empty candidate
  // list.
  if (!set.status) return base::failf(base::ErrorKind::Other, "not found ip route: {}", dst);
  RouteCandidates candidates(*set.status, set.ids, dst);
  if (candidates.all().empty()) {
    return base::failf(base::ErrorKind::Other, "not found ip route: {}", dst);
  }
  // A queue that fills leaves the rest to the next server.
  size_t queued = 0;
  for (const auto& [rtt, id] : candidates.all()) {
    // Stops once every packet is queued, so later servers are not offered anything.
    if (queued == packets.size()) break;
    const ServerSendQueue* q = set.queue(id);
    if (q == nullptr) continue;
    // Each server takes as many packets from the front of the remainder as it has room for. With
    // 10 packets, if the first server takes 6, the second is offered the last 4.
    queued += q->try_enqueue_batch(packets.subspan(queued), kRelayLifetime);
  }
  // A partial hand-over counts as success, and the caller keeps the unqueued tail. An empty batch
  // returns 0 without an error.
  if (queued == 0 && !packets.empty()) {
    return base::fail(base::ErrorKind::Other, "connect server task failed");
  }
  return queued;
}

void rebuild_server_subnet_routes(const ServerStatusTable& status, core::RouteState& routes,
                                  base::Ipv4 own) {
  struct Candidate {
    base::Ipv4 node;
    base::Ipv4Net net;
  };
  std::vector<Candidate> candidates;
  // Collects each (node, subnet) pair once across all online servers, skipping this node's own
  // reports.
  status.read([&](const std::map<uint32_t, ServerStatus>& servers) {
    for (const auto& [id, s] : servers) {
      if (!s.online) continue;
      for (const auto& [node, nets] : s.node_subnets) {
        if (node == own) continue;
        for (const auto& n : nets) {
          const bool dup = std::any_of(candidates.begin(), candidates.end(),
                                       [&](const auto& c) { return c.node == node && c.net == n; });
          if (!dup) candidates.push_back({node, n});
        }
      }
    }
  });
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::tuple(a.node, a.net.network(), a.net.prefix_len()) <
           std::tuple(b.node, b.net.network(), b.net.prefix_len());
  });
  core::Routes kept;
  for (const auto& c : candidates) {
    const base::Ipv4Net net = c.net.trunc();
    const bool taken = std::any_of(kept.begin(), kept.end(), [&](const context::InputRoute& r) {
      return r.net.trunc() == net;
    });
    if (taken) continue;
    // Overlaps with configured routes are left out when the route state
    // merges its lists.
    kept.push_back(context::InputRoute{c.node, net});
  }
  // Replaces the whole set of server-learned routes on each rebuild.
  routes.set_server_routes(std::move(kept));
}

// ---- Broadcast through servers ----

base::Result<base::TransmissionBuffer> build_selective_broadcast(std::span<const base::Ipv4> ips,
                                                                 bool exclude,
                                                                 std::span<const uint8_t> data,
                                                                 base::Ipv4 source) {
  auto msg = protocol::SelectiveBroadcast::make(ips, data);
  const size_t len = msg.encoded_len();
  // The packet is sized from the encoded message length, so the encode below fills the payload
  // exactly.
  auto created = protocol::NetPacket::create(new_server_packet(len));
  if (!created) return base::fail(std::move(created.error()));
  auto packet = std::move(*created);
  packet.set_msg_type(exclude ? protocol::MsgType::ExcludeBroadcast
                              : protocol::MsgType::TargetBroadcast);
  packet.set_ttl(5);
  packet.set_source(source);
  auto written = msg.encode(packet.payload_mut());
  if (!written) return base::fail(std::move(written.error()));
  // Header fields not set above stay zero from new_server_packet.
  return std::move(packet).into_buffer();
}

asio::awaitable<ServerBroadcastResult> run_server_broadcast(ServerBroadcastSend send) {
  const bool exclude = send.exclusions.has_value();
  const char* what =
      exclude ? "failed to send exclude broadcast" : "failed to send target broadcast";
  // The targets are moved into the result up front, so they are handed back on every path, the
  // build failure included.
  ServerBroadcastResult result{std::move(send.targets), base::Result<void>{}};
  static const std::vector<uint8_t> kEmpty;
  // Missing data is sent as an empty payload; the static vector outlives the call.
  const auto& data = send.data ? *send.data : kEmpty;
  // An exclude send encodes the exclusions, and a target send encodes the targets.
  auto packet = build_selective_broadcast(exclude ? *send.exclusions : result.targets, exclude,
                                          data, send.source);
  if (!packet) {
    result.outcome = base::fail(std::move(packet.error()));
    co_return result;
  }
  // Unlike the relay path, this waits up to the send's lifetime for room in this one server's
  // queue.
  auto queued = co_await send.queue.enqueue(std::move(*packet), send.lifetime);
  if (!queued) result.outcome = base::fail(std::move(queued.error()).context(what));
  co_return result;
}

}  // namespace qel_core::tunnel_core::server
