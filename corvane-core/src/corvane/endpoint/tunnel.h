#pragma once
// Tunnels: one conversation with one remote endpoint, made of a send half and
// a receive half that can be used and dropped independently. The end of a
// tunnel shows only as `recv` yielding nothing.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/async/stop.h"
#include "base/error.h"
#include "corvane/codec/tcp_frame.h"
#include "corvane/endpoint/route_key.h"
#include "corvane/endpoint/tcp_direct.h"
#include "corvane/endpoint/udp_direct.h"
#include "corvane/util/addr.h"

namespace corvane::endpoint {

using Payload = codec::Payload;
using base::async::Receiver;
using base::async::Sender;

// Capacities of the library's queues.
inline constexpr std::size_t kTunnelIncomingCapacity = 512;
inline constexpr std::size_t kUdpTunnelQueueCapacity = 128;
inline constexpr std::size_t kUdpWriteQueueCapacity = 64;
inline constexpr std::size_t kTcpQueueCapacity = 64;

// One datagram waiting for a UDP socket's write task.
struct UdpOut {
  Payload payload;
  base::SocketAddr dest;
};

// The UDP tunnels of the pool, keyed by their RouteKey: the sending end of each
// tunnel's receive queue and the tunnel's identifier. Sharded; each operation
// holds one shard's lock and never waits while holding it.
class ConnectionMap {
 public:
  struct Entry {
    Sender<Payload> sender;
    uint64_t id;
  };
  static constexpr std::size_t kShards = 16;

  struct Shard {
    std::mutex mutex;
    std::unordered_map<RouteKey, Entry, RouteKeyHash> map;
  };

  Shard& shard_for(const RouteKey& k) { return shards_[RouteKeyHash{}(k) % kShards]; }
  uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Removes `key` when its entry still belongs to tunnel `id`.
  void remove_if_id(const RouteKey& key, uint64_t id);
  // Removes every entry of the socket bound to `local`.
  void remove_local(const base::SocketAddr& local);
  // Removes every entry.
  void clear();
  std::size_t size();

 private:
  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> next_id_{1};
};

class TunnelSender {
 public:
  TunnelSender(RouteKey key, Sender<UdpOut> udp, std::shared_ptr<UdpDirect> direct = nullptr)
      : key_(key), q_(std::move(udp)), direct_(std::move(direct)) {}
  TunnelSender(RouteKey key, Sender<TcpOut> tcp, std::shared_ptr<TcpDirect> direct = nullptr)
      : key_(key),
        q_(tcp),
        tcp_direct_(std::move(direct)),
        tcp_close_(std::make_shared<const TcpClose>(std::move(tcp))) {}

  const RouteKey& route_key() const { return key_; }
  ConnectProtocol protocol() const { return key_.protocol; }

  // Queues one payload (waits while the queue is full). Fails with
  // "UDP socket dropped" / "TCP connection closed" once the write task is gone.
  boost::asio::awaitable<base::Result<void>> send(Payload payload) const;
  // `send` without its wait: the result when the queue took the payload or
  // is gone; nothing, and `payload` left as it was, when the queue is full.
  // A waiting write task is woken by the first of a run of these and gathers
  // into one write whatever is queued by the time it runs.
  std::optional<base::Result<void>> try_send(Payload& payload) const;

  // The socket a UDP tunnel may send on directly (UdpSendBatch); null for
  // TCP. Its write queue (`try_send`) stays the way when the socket is full.
  UdpDirect* direct() const { return direct_.get(); }
  // The connection a TCP tunnel may write on directly while its write task
  // is idle; null for UDP. Its writer queue (`try_send`) is the way otherwise.
  TcpDirect* tcp_direct() const { return tcp_direct_.get(); }

 private:
  // Closes a TCP connection's writer queue when the last send half goes,
  // whoever else holds a sender (the connection keeps one, to wake its write
  // task at the pool's stop).
  struct TcpClose {
    explicit TcpClose(Sender<TcpOut> s) : tx(std::move(s)) {}
    TcpClose(const TcpClose&) = delete;
    TcpClose& operator=(const TcpClose&) = delete;
    ~TcpClose() { tx.close(); }
    mutable Sender<TcpOut> tx;
  };

  RouteKey key_;
  // Copies share the queue. Mutable: pushing changes the queue, not the handle.
  mutable std::variant<Sender<UdpOut>, Sender<TcpOut>> q_;
  std::shared_ptr<UdpDirect> direct_;
  std::shared_ptr<TcpDirect> tcp_direct_;      // TCP only
  std::shared_ptr<const TcpClose> tcp_close_;  // TCP only
};

class TunnelReceiver {
 public:
  // UDP: dropping the receiver removes the map entry of this tunnel id.
  TunnelReceiver(RouteKey key, Receiver<Payload> rx, std::weak_ptr<ConnectionMap> map, uint64_t id);
  // TCP: dropping the receiver stops the connection's read task.
  TunnelReceiver(RouteKey key, Receiver<Payload> rx, base::async::StopSource connection_stop);
  TunnelReceiver(TunnelReceiver&& o) noexcept;
  TunnelReceiver& operator=(TunnelReceiver&&) noexcept;
  ~TunnelReceiver();

  const RouteKey& route_key() const { return key_; }
  // The next payload in arrival order, or nothing once the tunnel has ended.
  // Honours cancellation; a cancelled wait takes no payload.
  boost::asio::awaitable<std::optional<Payload>> recv();
  // Like recv, but gives up after `limit`: TimedOut, or Closed at the tunnel's
  // end. A payload that arrives just as the limit passes stays queued.
  boost::asio::awaitable<base::Result<Payload>> recv_for(std::chrono::steady_clock::duration limit);
  // A payload if one is queued now; `ended` tells the tunnel's end apart from
  // an empty queue.
  std::optional<Payload> try_recv(bool& ended);

 private:
  void release();

  RouteKey key_;
  std::optional<Receiver<Payload>> rx_;
  std::weak_ptr<ConnectionMap> map_;
  uint64_t id_ = 0;
  std::optional<base::async::StopSource> connection_stop_;
};

class Tunnel {
 public:
  Tunnel(TunnelSender s, TunnelReceiver r) : sender(std::move(s)), receiver(std::move(r)) {}

  const RouteKey& route_key() const { return sender.route_key(); }
  boost::asio::awaitable<base::Result<void>> send(Payload payload) const {
    return sender.send(std::move(payload));
  }
  boost::asio::awaitable<std::optional<Payload>> recv() { return receiver.recv(); }
  boost::asio::awaitable<base::Result<Payload>> recv_for(
      std::chrono::steady_clock::duration limit) {
    return receiver.recv_for(limit);
  }

  TunnelSender sender;
  TunnelReceiver receiver;
};

}  // namespace corvane::endpoint
