/*
 * Adapts the instance's server connections to the ServerPath interface that the forwarding stages
 * use. Each call loads the current server set once and works only on that snapshot, so a set
 * swapped in meanwhile is seen by the next call. Status reads go through the status holder's read
 * callback, which hands over the map of server id to status. Sends are passed to the server-side
 * helpers, and a failure of a set-level send comes back as the error "connect server task failed".
 */
#include "qel_core/tunnel_core/outbound/server_path.h"

#include <cstring>

#include "qel_core/tunnel_core/server/outbound.h"
#include "qel_core/tunnel_core/server/server_side.h"

namespace qel_core::tunnel_core::outbound {

namespace {

class SidePath final : public ServerPath {
 public:
  explicit SidePath(std::shared_ptr<server::ServerSide> side) : side_(std::move(side)) {}

  // Lists servers in the order of the set's ids, leaving out any id with no status entry. The
  // fourth field is whether the set has a send queue for that id.
  std::vector<ServerView> servers() const override {
    auto set = side_->servers.load();
    std::vector<ServerView> out;
    side_->status->read([&](const std::map<uint32_t, server::ServerStatus>& all) {
      for (uint32_t id : set->ids) {
        auto it = all.find(id);
        if (it == all.end()) continue;
        ServerView v{id, it->second.online, it->second.rtt, set->queue(id) != nullptr, {}};
        for (const auto& [ip, c] : it->second.clients) {
          v.clients.push_back({c.ip, c.client_type, c.online});
        }
        out.push_back(std::move(v));
      }
    });
    return out;
  }

  // Every client of the merged client list, online or not, in snapshot order.
  std::vector<ClientTypeEntry> client_types() const override {
    std::vector<ClientTypeEntry> out;
    for (const auto& c : side_->clients->snapshot()) {
      out.push_back({c.client_type, c.ip, c.online});
    }
    return out;
  }

  std::optional<ClientTypeEntry> online_client(base::Ipv4 ip) const override {
    // The merged list holds each address once.
    auto c = side_->clients->find(ip);
    // An unknown address and one that is known but offline both give nothing.
    if (!c || !c->online) return std::nullopt;
    return ClientTypeEntry{c->client_type, c->ip, c->online};
  }

  base::Result<void> try_send_to_servers(std::span<const uint32_t> ids,
                                         base::TransmissionBuffer packet) override {
    auto set = side_->servers.load();
    // The helper reports only success or failure, so a failure becomes a generic error that does
    // not say which server failed.
    if (!server::try_send_to_servers(*set, ids, packet, server::kRelayLifetime)) {
      return base::fail(base::ErrorKind::Other, "connect server task failed");
    }
    return {};
  }

  base::Result<void> send_via_server_route(base::Ipv4 destination,
                                           base::TransmissionBuffer packet) override {
    auto set = side_->servers.load();
    // The packet is moved into the helper, which chooses among the servers.
    return server::send_via_server_route(*set, std::move(packet), destination);
  }

  base::Result<size_t> send_batch_via_server_route(
      base::Ipv4 destination, std::span<base::TransmissionBuffer> packets) override {
    auto set = side_->servers.load();
    return server::send_batch_via_server_route(*set, packets, destination);
  }

  bool server_can_reach(base::Ipv4 destination) const override {
    auto set = side_->servers.load();
    // True as soon as one online server lists `destination` as an online client. Offline servers
    // and servers with no status are skipped, and an empty set gives false.
    return side_->status->read([&](const std::map<uint32_t, server::ServerStatus>& all) {
      for (uint32_t id : set->ids) {
        auto it = all.find(id);
        if (it == all.end() || !it->second.online) continue;
        auto c = it->second.clients.find(destination);
        if (c != it->second.clients.end() && c->second.online) return true;
      }
      return false;
    });
  }

  boost::asio::awaitable<base::Result<void>> broadcast_send(ServerBroadcastJob job) override {
    auto set = side_->servers.load();
    // The queue is looked up in the same snapshot the broadcast will use, so a server with no
    // queue fails before anything is built.
    const server::ServerSendQueue* queue = set->queue(job.server_id);
    if (!queue) co_return base::fail(base::ErrorKind::Other, "connect server task failed");
    // The packet bytes are copied into a shared vector, so the broadcast holds its own copy apart
    // from the job's buffer.
    server::ServerBroadcastSend send{
        std::move(job.targets),
        std::move(job.exclusion),
        std::chrono::seconds(5),
        *queue,
        std::make_shared<const std::vector<uint8_t>>(job.packet.begin(), job.packet.end()),
        job.source};
    auto op = server::run_server_broadcast(std::move(send));
    auto result = co_await std::move(op);
    // Only the outcome part of the broadcast result is returned.
    co_return std::move(result.outcome);
  }

 private:
  std::shared_ptr<server::ServerSide> side_;
};

}  // namespace

std::shared_ptr<ServerPath> make_server_path(std::shared_ptr<server::ServerSide> side) {
  return std::make_shared<SidePath>(std::move(side));
}

}  // namespace qel_core::tunnel_core::outbound
