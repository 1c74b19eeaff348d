#include "corvane/endpoint/tunnel.h"

namespace corvane::endpoint {

namespace {

// A payload on its way into a TCP connection's writer queue keeps the
// connection's direct writes off (they would overtake it). The count passes to
// the write task once the queue has taken the payload; every other way out (a
// closed queue, a full one, a send cancelled while it waits for room) takes
// it back here, or the direct writes stay off for the connection's lifetime.
class QueuingMark {
 public:
  explicit QueuingMark(TcpDirect* direct) : direct_(direct) {
    if (direct_) direct_->queuing();
  }
  QueuingMark(const QueuingMark&) = delete;
  QueuingMark& operator=(const QueuingMark&) = delete;
  ~QueuingMark() {
    if (direct_) direct_->unqueued();
  }
  // The queue took the payload: the write task uncounts it when it frames it.
  void handed_over() { direct_ = nullptr; }

 private:
  TcpDirect* direct_;
};

}  // namespace

void ConnectionMap::remove_if_id(const RouteKey& key, uint64_t id) {
  std::optional<Sender<Payload>> dropped;  // released outside the lock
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
    std::vector<Sender<Payload>> dropped;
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

boost::asio::awaitable<base::Result<void>> TunnelSender::send(Payload payload) const {
  if (auto* udp = std::get_if<Sender<UdpOut>>(&q_)) {
    auto q = *udp;  // the copy lives while the send waits, whatever happens to this half
    // Named, not a temporary inside the co_await: g++ 12 may destroy such a
    // temporary twice.
    UdpOut out{std::move(payload), key_.peer_addr};
    const bool queued = co_await q.send(std::move(out));
    if (queued) co_return base::Result<void>{};
    co_return base::fail(base::ErrorKind::Other, "UDP socket dropped");
  }
  auto q = std::get<Sender<TcpOut>>(q_);
  auto direct = tcp_direct_;  // counts the payload while it waits, whatever happens to this half
  QueuingMark mark(direct.get());
  TcpOut out{std::move(payload)};
  // A send cancelled while it waits for room leaves here by an exception.
  const bool queued = co_await q.send(std::move(out));
  if (!queued) co_return base::fail(base::ErrorKind::Other, "TCP connection closed");
  mark.handed_over();
  co_return base::Result<void>{};
}

std::optional<base::Result<void>> TunnelSender::try_send(Payload& payload) const {
  if (auto* udp = std::get_if<Sender<UdpOut>>(&q_)) {
    UdpOut out{std::move(payload), key_.peer_addr};
    switch (udp->try_send(std::move(out))) {
      case base::async::TrySend::Ok:
        return base::Result<void>{};
      case base::async::TrySend::Closed:
        return base::fail(base::ErrorKind::Other, "UDP socket dropped");
      case base::async::TrySend::Full:
        break;
    }
    payload = std::move(out.payload);
    return std::nullopt;
  }
  QueuingMark mark(tcp_direct_.get());
  TcpOut out{std::move(payload)};
  const auto r = std::get<Sender<TcpOut>>(q_).try_send(std::move(out));
  if (r == base::async::TrySend::Ok) {
    mark.handed_over();
    return base::Result<void>{};
  }
  payload = std::move(out.payload);
  if (r == base::async::TrySend::Closed) {
    return base::fail(base::ErrorKind::Other, "TCP connection closed");
  }
  return std::nullopt;
}

TunnelReceiver::TunnelReceiver(RouteKey key, Receiver<Payload> rx, std::weak_ptr<ConnectionMap> map,
                               uint64_t id)
    : key_(key), rx_(std::move(rx)), map_(std::move(map)), id_(id) {}

TunnelReceiver::TunnelReceiver(RouteKey key, Receiver<Payload> rx,
                               base::async::StopSource connection_stop)
    : key_(key), rx_(std::move(rx)), connection_stop_(std::move(connection_stop)) {}

TunnelReceiver::TunnelReceiver(TunnelReceiver&& o) noexcept
    : key_(o.key_),
      rx_(std::exchange(o.rx_, std::nullopt)),
      map_(std::move(o.map_)),
      id_(std::exchange(o.id_, 0)),
      connection_stop_(std::exchange(o.connection_stop_, std::nullopt)) {}

TunnelReceiver& TunnelReceiver::operator=(TunnelReceiver&& o) noexcept {
  if (this != &o) {
    release();
    key_ = o.key_;
    rx_ = std::exchange(o.rx_, std::nullopt);
    map_ = std::move(o.map_);
    id_ = std::exchange(o.id_, 0);
    connection_stop_ = std::exchange(o.connection_stop_, std::nullopt);
  }
  return *this;
}

TunnelReceiver::~TunnelReceiver() { release(); }

boost::asio::awaitable<std::optional<Payload>> TunnelReceiver::recv() {
  if (!rx_) co_return std::nullopt;
  co_return co_await rx_->receive();
}

boost::asio::awaitable<base::Result<Payload>> TunnelReceiver::recv_for(
    std::chrono::steady_clock::duration limit) {
  if (!rx_) co_return base::fail(base::ErrorKind::Closed, "channel closed");
  co_return co_await rx_->receive_for(limit);
}

std::optional<Payload> TunnelReceiver::try_recv(bool& ended) {
  ended = !rx_;
  if (!rx_) return std::nullopt;
  auto v = rx_->try_receive();
  if (!v) ended = rx_->is_drained();
  return v;
}

void TunnelReceiver::release() {
  if (id_ != 0) {
    if (auto m = map_.lock()) m->remove_if_id(key_, id_);
    id_ = 0;
  }
  map_.reset();
  rx_.reset();  // the last receiver: queued payloads go, later sends fail
  if (connection_stop_) std::exchange(connection_stop_, std::nullopt)->request_stop();
}

}  // namespace corvane::endpoint
