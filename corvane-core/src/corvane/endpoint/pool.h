#pragma once
// The endpoint pool: every UDP socket and TCP connection through which this
// node talks to other nodes. Each conversation with one remote endpoint is a
// `Tunnel`; new tunnels reach the owner through the tunnel-incoming queue.
// One read task and one write task serve each socket and connection. The pool
// owns one stop source; `close` requests it and every task ends on it.
// `close` also closes every socket of the pool on that socket's own strand,
// and `wait_closed` tells when no descriptor of the pool is open any more, so
// an owner can rebind a fixed port at once without waiting for tasks to end.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async/channel.h"
#include "base/async/notify.h"
#include "base/async/snapshot.h"
#include "base/async/stop.h"
#include "base/error.h"
#include "corvane/codec/tcp_frame.h"
#include "corvane/endpoint/datagram_sink.h"
#include "corvane/endpoint/route_key.h"
#include "corvane/endpoint/tunnel.h"
#include "corvane/socket/config.h"
#include "corvane/util/addr.h"

namespace corvane::endpoint {

// How this node's NAT maps ports: one public address per local port whatever
// the destination (Cone), or one per destination (Symmetric).
enum class NatType : uint8_t { Cone = 0, Symmetric = 1 };

class EndpointPool : public std::enable_shared_from_this<EndpointPool> {
 public:
  struct Parts {
    boost::asio::ip::udp::socket main_v4;
    std::optional<boost::asio::ip::udp::socket> main_v6;
    Sender<Tunnel> tunnel_incoming;
    std::shared_ptr<const codec::CodecFactory> codec_factory;  // null: the built-in framing
    std::size_t udp_recv_buffer_size = 65536;
    // Kernel receive and send buffer asked for each main socket (0: the
    // system's default).
    std::size_t socket_buffer_bytes = std::size_t{8} << 20;
    // Where the kernel's receive drops are counted; null: a count of the pool's own.
    std::shared_ptr<std::atomic<uint64_t>> receive_drops;
  };

  // Builds the pool around its main sockets; `register_udp_sockets` starts them.
  static std::shared_ptr<EndpointPool> create(const boost::asio::any_io_executor& ex, Parts parts);
  ~EndpointPool();

  // Starts the receive thread and the write task of the main IPv4 socket
  // and, when there is one, of the main IPv6 socket. Fails, starting nothing,
  // when a main socket could not be taken over or its thread not started.
  base::Result<void> register_udp_sockets();

  // Installs (or, with null, removes) the hook that sees every batch the main
  // sockets read before the tunnels do (datagram_sink.h). Takes effect from
  // each socket's next batch.
  void set_datagram_sink(std::shared_ptr<DatagramSink> sink);

  // Makes a TCP tunnel for one connection and starts its two tasks. The key's
  // peer address is canonical (IPv4-mapped IPv6 becomes IPv4).
  base::Result<Tunnel> register_tcp(boost::asio::ip::tcp::socket stream,
                                    const base::SocketAddr& peer);

  // `register_tcp`, then the optional first payload, then the tunnel goes to
  // the owner through the tunnel-incoming queue (waiting while it is full).
  boost::asio::awaitable<base::Result<void>> connect_tcp_tunnel(boost::asio::ip::tcp::socket stream,
                                                                base::SocketAddr peer,
                                                                std::optional<Payload> first);

  // Ends every task of the pool: all UDP tunnels end once drained, every read
  // and write task and the accept loops stop at their next wait, and later
  // sends fail. Every socket is closed on its own strand.
  void close();
  // Completes when every descriptor the pool counts (main, assistant and TCP
  // sockets, and the listeners holding a lease) is closed.
  boost::asio::awaitable<void> wait_closed();
  // Counts one more open descriptor until the returned lease is dropped.
  std::shared_ptr<void> descriptor_lease();
  std::size_t open_descriptors() const;

  // Immediate sends of one datagram (no waiting for the socket). IPv4 goes out
  // on the main socket and then on every assistant socket; results are dropped.
  void send_on_sockets(std::span<const uint8_t> datagram, const base::SocketAddr& dest);
  base::Result<void> send_on_main_socket(std::span<const uint8_t> datagram,
                                         const base::SocketAddr& dest);

  std::size_t assistant_socket_count() const;
  // The local ports of the assistant sockets present now (unreadable ones left out).
  std::vector<uint16_t> assistant_local_ports() const;
  base::Result<void> add_assistant_socket(boost::asio::ip::udp::socket socket);
  void clear_assistant_sockets();
  // Opens (Symmetric) up to `config.assistant_sockets` assistant sockets or
  // closes them all (Cone). Returns the first socket error; earlier additions stay.
  base::Result<void> apply_nat_model(NatType nat, const socket::Config& config);

  // The pool-wide shutdown: requested by `close`.
  base::async::StopToken shutdown_token() const { return stop_.token(); }
  // Local address of the main socket of a family (absent when unreadable or none).
  std::optional<base::SocketAddr> main_local_addr(bool ipv6) const;
  const boost::asio::any_io_executor& executor() const { return ex_; }
  // Datagrams the kernel dropped on the main sockets for want of receive
  // buffer room, as far as later datagrams have reported them.
  uint64_t receive_drops() const { return drops_->load(std::memory_order_relaxed); }
  // Number of UDP tunnels currently known to the pool.
  std::size_t udp_tunnel_count() const { return map_->size(); }

  // What the TCP tunnels of the pool moved, all connections together.
  using TcpCounters = endpoint::TcpCounters;
  const TcpCounters& tcp_counters() const { return *tcp_counters_; }

  // A UDP socket with its own strand; shared by the pool and its two tasks.
  struct UdpSocket;
  using SinkSlot = base::async::Snapshot<std::shared_ptr<DatagramSink>>;
  // The count behind descriptor_lease and wait_closed.
  struct OpenCount {
    std::mutex mu;
    std::size_t open = 0;
    base::async::Notify closed;  // notify_all when `open` reaches 0
  };

 private:
  EndpointPool(const boost::asio::any_io_executor& ex, Parts parts);
  // `threaded`: the socket is read by a thread of its own (main sockets);
  // otherwise by a task on its strand (assistants, which carry punch replies
  // only and would cost a thread each).
  base::Result<void> start_udp_tasks(const std::shared_ptr<UdpSocket>& sock, std::size_t batch,
                                     bool threaded);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<OpenCount> open_ = std::make_shared<OpenCount>();
  base::async::StopSource stop_;
  std::shared_ptr<UdpSocket> main_v4_;
  std::shared_ptr<UdpSocket> main_v6_;
  std::optional<base::Error> main_error_;  // taking over a main socket failed
  Sender<Tunnel> incoming_;
  std::shared_ptr<ConnectionMap> map_;
  std::shared_ptr<const codec::CodecFactory> codec_;
  std::size_t recv_buf_size_;
  std::shared_ptr<std::atomic<uint64_t>> drops_;
  std::shared_ptr<SinkSlot> sink_ = std::make_shared<SinkSlot>();
  std::shared_ptr<TcpCounters> tcp_counters_ = std::make_shared<TcpCounters>();

  mutable std::shared_mutex assistants_mutex_;
  std::vector<std::shared_ptr<UdpSocket>> assistants_;
  std::mutex nat_model_mutex_;
};

}  // namespace corvane::endpoint
