#pragma once
// The choices the flows of the enhanced tunnel make once per stream, as pure
// functions: where a peer's TCP stream is joined, where an IP flow's
// payloads go, and the endpoints a TCP handshake names.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/socket_addr.h"
#include "qel_core/context/subnet_mapping.h"
#include "qel_core/protocol/stream_handshake.h"

namespace qel_core::enhanced_tunnel::quic_over {

// What the serving node has for a stream's destination.
struct ServingScope {
  bool has_nat = false;     // the internal NAT handle is there
  bool nat_allows = false;  // InternalNat::allows(destination)
  bool no_device = false;   // device mode "no"
  bool has_stack = false;   // the tunnel's own stack (its raw socket for flows)
};

// A peer's TCP stream: a host connection through the internal NAT, a
// connection on the tunnel's stack towards the local device, or nothing
// (the stream is closed quietly).
enum class TcpPath : uint8_t { Nat, Stack, Close };
TcpPath tcp_stream_path(const ServingScope& scope);

// A peer's IP flow: into the internal NAT's stack, out of the tunnel's
// stack onto the local device, or nothing.
enum class FlowDelivery : uint8_t { Nat, Device, Close };
FlowDelivery flow_delivery(const ServingScope& scope);

struct TcpEnds {
  base::SocketAddr source;
  base::SocketAddr destination;  // after subnet mapping
};

// Source and destination of a Tcp handshake: ports keep their low 16 bits,
// the destination address goes through the subnet mappings. "tcp handshake
// failed, ip: {}" when both ends are the same.
base::Result<TcpEnds> tcp_stream_ends(const qel::client::TcpProxyHandshake& tcp,
                                      std::span<const context::SubnetMapping> mappings);

// The keyword of an IP protocol number ("Icmp", "Udp", ...; "unknown").
std::string_view ip_protocol_name(uint8_t protocol);

}  // namespace qel_core::enhanced_tunnel::quic_over
