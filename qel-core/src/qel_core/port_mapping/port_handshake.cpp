/*
 * Builds the handshake message of one port-mapping client, filling the TCP or UDP port variant
 * from the client's address and the mapping's destination.
 */
#include "qel_core/port_mapping/port_handshake.h"

namespace qel_core::port_mapping {

protocol::QuicProxyHandshake port_handshake(MappingKind kind, const base::SocketAddr& client,
                                            const std::string& destination, uint16_t dst_port) {
  protocol::QuicProxyHandshake out;
  auto* port = kind == MappingKind::Tcp ? out.mutable_tcp_port() : out.mutable_udp_port();
  auto addr = client.address();
  // Zeroing the scope id keeps the zone suffix out of to_string(), so a link-local client is sent
  // as its bare address.
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    v6.scope_id(0);
    addr = v6;
  }
  port->set_src_ip(addr.to_string());
  port->set_src_port(client.port());
  port->set_dst_host(destination);
  port->set_dst_port(dst_port);
  return out;
}

}  // namespace qel_core::port_mapping
