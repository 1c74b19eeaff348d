#include "corvane/endpoint/tunnel.h"

namespace corvane::endpoint {

void ConnectionMap::remove_if_id(const RouteKey& key, uint64_t id) {
  std::optional<QueueSender<Payload>> dropped;  // released outside the lock
  {
    auto& sh = shard_for(key);
    std::lock_guard lock(sh.mutex);
    auto it = sh.map.find(key);
    if (it == sh.map.end() || it->second.id != id) return;
    dropped.emplace(std::move(it->second.sender));
    sh.map.erase(it);
  }
}

void ConnectionMap::remove_local(const base::SocketAddr& local) {
  for (auto& sh : shards_) {
    std::vector<QueueSender<Payload>> dropped;
    std::lock_guard lock(sh.mutex);
    for (auto it = sh.map.begin(); it != sh.map.end();) {
      if (it->first.local_addr == local) {
        dropped.push_back(std::move(it->second.sender));
        it = sh.map.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void ConnectionMap::clear() {
  for (auto& sh : shards_) {
    std::unordered_map<RouteKey, Entry, RouteKeyHash> dropped;
    std::lock_guard lock(sh.mutex);
    dropped.swap(sh.map);
  }
}

std::size_t ConnectionMap::size() {
  std::size_t n = 0;
  for (auto& sh : shards_) {
    std::lock_guard lock(sh.mutex);
    n += sh.map.size();
  }
  return n;
}

boost::asio::awaitable<util::IoResult<void>> TunnelSender::send(Payload payload) const {
  if (auto* udp = std::get_if<QueueSender<UdpOut>>(&q_)) {
    auto q = *udp;
    UdpOut out{std::move(payload), key_.peer_addr};
    const bool queued = co_await q.send(std::move(out));
    if (queued) co_return util::IoResult<void>{};
    co_return util::io_fail(util::IoErrorKind::Other, "UDP socket dropped");
  }
  auto q = std::get<QueueSender<Payload>>(q_);
  const bool queued = co_await q.send(std::move(payload));
  if (queued) co_return util::IoResult<void>{};
  co_return util::io_fail(util::IoErrorKind::Other, "TCP connection closed");
}

TunnelReceiver::TunnelReceiver(RouteKey key, QueueReceiver<Payload> rx,
                               std::weak_ptr<ConnectionMap> map, uint64_t id)
    : key_(key), rx_(std::move(rx)), map_(std::move(map)), id_(id) {}

TunnelReceiver::TunnelReceiver(RouteKey key, QueueReceiver<Payload> rx,
                               LatchOnDrop connection_shutdown)
    : key_(key), rx_(std::move(rx)), shutdown_(std::move(connection_shutdown)) {}

TunnelReceiver::TunnelReceiver(TunnelReceiver&& o) noexcept
    : key_(o.key_),
      rx_(std::move(o.rx_)),
      map_(std::move(o.map_)),
      id_(o.id_),
      shutdown_(std::move(o.shutdown_)) {
  o.id_ = 0;
}

TunnelReceiver& TunnelReceiver::operator=(TunnelReceiver&& o) noexcept {
  if (this != &o) {
    release();
    key_ = o.key_;
    rx_ = std::move(o.rx_);
    map_ = std::move(o.map_);
    id_ = o.id_;
    o.id_ = 0;
    shutdown_ = std::move(o.shutdown_);
  }
  return *this;
}

TunnelReceiver::~TunnelReceiver() { release(); }

void TunnelReceiver::release() {
  if (id_ != 0) {
    if (auto m = map_.lock()) m->remove_if_id(key_, id_);
    id_ = 0;
  }
  map_.reset();
  rx_.close();
  shutdown_.fire();
}

}  // namespace corvane::endpoint
