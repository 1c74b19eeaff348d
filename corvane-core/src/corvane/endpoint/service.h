#pragma once
// The endpoint service: how a network instance starts listening for peers.
// From one `Config` it opens the main UDP sockets (IPv4 always, IPv6 when
// possible, on one port number when it can) and the TCP listeners, builds the
// pool around them and starts one accept loop per listener. Dropping the
// service closes the pool, which ends every task and accept loop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async/channel.h"
#include "base/async/stop.h"
#include "base/error.h"
#include "corvane/endpoint/pool.h"
#include "corvane/endpoint/tunnel.h"
#include "corvane/socket/config.h"
#include "corvane/util/addr.h"

namespace corvane::endpoint {

struct ServiceTimings {
  // Pause of an accept loop after an accept error.
  std::chrono::milliseconds accept_error_pause{500};
};

class EndpointService {
 public:
  // Opens the sockets and listeners of `config`; on error nothing stays open.
  static boost::asio::awaitable<base::Result<std::unique_ptr<EndpointService>>> start(
      socket::Config config, ServiceTimings timings = {});

  // A UDP socket bound as the IPv4 main sockets are: with an interface index
  // through `socket::create_main_udp_socket`, otherwise the runtime's plain
  // bind. (The IPv6 main sockets always take `socket::create_main_udp_socket`.)
  static base::Result<boost::asio::ip::udp::socket> bind_extra_udp(
      const boost::asio::any_io_executor& ex, const base::SocketAddr& bind,
      std::optional<uint32_t> interface_index);

  EndpointService(const EndpointService&) = delete;
  EndpointService& operator=(const EndpointService&) = delete;
  ~EndpointService();

  socket::Config config;
  base::SocketAddr udp_v4_local_addr;
  std::optional<base::SocketAddr> ipv6_udp_local_addr;
  std::optional<base::SocketAddr> tcp_v4_local_addr;
  std::optional<base::SocketAddr> tcp_v6_local_addr;
  std::shared_ptr<EndpointPool> pool;
  // Every new peer tunnel, UDP or TCP, arrives here.
  Receiver<Tunnel> tunnel_incoming;

 private:
  explicit EndpointService(Receiver<Tunnel> incoming) : tunnel_incoming(std::move(incoming)) {}
};

// Accepts TCP peers until the pool's shutdown; each connection becomes a
// tunnel on the tunnel-incoming queue.
boost::asio::awaitable<void> tcp_accept_loop(boost::asio::ip::tcp::acceptor listener,
                                             std::optional<uint32_t> interface_index,
                                             base::async::StopToken shutdown,
                                             std::shared_ptr<EndpointPool> pool,
                                             ServiceTimings timings);

}  // namespace corvane::endpoint
