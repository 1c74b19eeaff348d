/*
 * Builds the per-instance Config and the local address a TCP socket binds to before connecting.
 */
#include "corvane/socket/config.h"

#include "corvane/codec/tcp_frame.h"

namespace corvane::socket {

Config Config::for_instance(std::optional<uint16_t> tunnel_port,
                            std::optional<boost::asio::ip::address_v4> bind_ipv4,
                            std::optional<boost::asio::ip::address_v6> bind_ipv6,
                            std::optional<uint32_t> interface_index) {
  Config c;
  // Both ports end up engaged even without a tunnel port, so an instance always has a TCP
  // listener, on the IPv4 UDP socket's port when the value is 0.
  c.udp_port = tunnel_port.value_or(0);
  c.tcp_port = tunnel_port.value_or(0);
  c.bind_ipv4 = bind_ipv4;
  c.bind_ipv6 = bind_ipv6;
  c.interface_index = interface_index;
  c.enable_ipv6 = true;
  c.codec_factory = codec::default_factory();
  c.assistant_sockets = 82;
  c.udp_recv_buffer_size = 4096;
  return c;
}

base::Result<base::SocketAddr> tcp_bind_addr(const Config& config, bool ipv6) {
  if (!ipv6) {
    return base::SocketAddr(config.bind_ipv4.value_or(boost::asio::ip::address_v4::any()), 0);
  }
  if (!config.enable_ipv6) {
    return base::fail(base::ErrorKind::InvalidInput, "IPv6 TCP is disabled by Config::enable_ipv6");
  }
  return base::SocketAddr(config.bind_ipv6.value_or(boost::asio::ip::address_v6::any()), 0);
}

}  // namespace corvane::socket
