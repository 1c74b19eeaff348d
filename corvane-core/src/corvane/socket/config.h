#pragma once
// The peer library's settings, one value per network instance.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "base/error.h"
#include "corvane/util/addr.h"

namespace corvane::codec {
class CodecFactory;
}

namespace corvane::socket {

struct Config {
  // STUN servers as host:port texts.
  std::vector<std::string> stun_servers;
  // Public addresses known in advance, copied into the node's NAT description.
  std::vector<base::SocketAddr> mapping_tcp_addrs;
  std::vector<base::SocketAddr> mapping_udp_addrs;
  // Port of the main UDP sockets; absent or 0: any free port.
  std::optional<uint16_t> udp_port;
  // Port of the TCP listeners; absent: no listener; 0: the IPv4 UDP socket's port.
  std::optional<uint16_t> tcp_port;
  std::optional<boost::asio::ip::address_v4> bind_ipv4;
  // When present, IPv6 is mandatory: failing IPv6 sockets fail the start.
  std::optional<boost::asio::ip::address_v6> bind_ipv6;
  bool enable_ipv6 = true;
  // Interface every socket of the library is pinned to.
  std::optional<uint32_t> interface_index;
  // Makes the framing of each TCP connection; absent means the built-in one.
  std::shared_ptr<const codec::CodecFactory> codec_factory;
  // Assistant UDP sockets opened while the NAT is symmetric.
  std::size_t assistant_sockets = 0;
  // Bytes of the receive buffer of each UDP read task.
  std::size_t udp_recv_buffer_size = 65536;
  // Kernel receive and send buffer asked for each main UDP socket.
  std::size_t udp_socket_buffer_bytes = std::size_t{8} << 20;
  // Datagrams the kernel dropped on the main UDP sockets for want of receive
  // buffer room; shared with whoever shows the instance's statistics.
  std::shared_ptr<std::atomic<uint64_t>> receive_drops = std::make_shared<std::atomic<uint64_t>>(0);

  // The settings a network instance runs with: both ports set to the tunnel
  // port (0 when none is configured), the bind addresses of the tunnel listen
  // addresses, the outbound interface, 82 assistant sockets and 4096-byte UDP
  // receive buffers.
  static Config for_instance(std::optional<uint16_t> tunnel_port,
                             std::optional<boost::asio::ip::address_v4> bind_ipv4,
                             std::optional<boost::asio::ip::address_v6> bind_ipv6,
                             std::optional<uint32_t> interface_index);
};

// The local address a TCP socket of the family binds to before connecting:
// the configured bind address (or the wildcard) with port 0. IPv6 with
// `enable_ipv6` off is an "unsupported" error.
base::Result<base::SocketAddr> tcp_bind_addr(const Config& config, bool ipv6);

}  // namespace corvane::socket
