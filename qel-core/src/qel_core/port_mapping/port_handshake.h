#pragma once
// The stream handshake of one port-mapping client: the client's address as
// text, its port, and the mapping's destination host exactly as configured
// and its port.

#include <cstdint>
#include <string>

#include "base/socket_addr.h"
#include "qel_core/protocol/stream_handshake.h"

namespace qel_core::port_mapping {

enum class MappingKind { Tcp, Udp };

// `TcpPort` or `UdpPort` for `client`: dotted IPv4, or IPv6 in its
// canonical short form without a zone.
protocol::QuicProxyHandshake port_handshake(MappingKind kind, const base::SocketAddr& client,
                                            const std::string& destination, uint16_t dst_port);

}  // namespace qel_core::port_mapping
