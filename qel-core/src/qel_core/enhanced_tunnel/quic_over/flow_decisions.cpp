/*
 * Pure per-stream decisions for the flow service, plus helpers for TCP endpoints and protocol
 * names.
 */
#include "qel_core/enhanced_tunnel/quic_over/flow_decisions.h"

#include <array>
#include <utility>

namespace qel_core::enhanced_tunnel::quic_over {

// NAT permission wins first. A NAT in device mode "no" then closes even when a stack exists.
// Example: has_nat true, nat_allows false, no_device false, has_stack true gives Stack.
TcpPath tcp_stream_path(const ServingScope& scope) {
  if (scope.has_nat && scope.nat_allows) return TcpPath::Nat;
  if (scope.has_nat && scope.no_device) return TcpPath::Close;
  return scope.has_stack ? TcpPath::Stack : TcpPath::Close;
}

// Same order as tcp_stream_path, so a TCP stream and an IP flow with equal scopes choose matching
// paths.
FlowDelivery flow_delivery(const ServingScope& scope) {
  if (scope.has_nat && scope.nat_allows) return FlowDelivery::Nat;
  if (scope.has_nat && scope.no_device) return FlowDelivery::Close;
  return scope.has_stack ? FlowDelivery::Device : FlowDelivery::Close;
}

base::Result<TcpEnds> tcp_stream_ends(const qel::client::TcpProxyHandshake& tcp,
                                      std::span<const context::SubnetMapping> mappings) {
  const base::Ipv4 src_ip(tcp.src_ip());
  const base::Ipv4 dst_raw(tcp.dst_ip());
  // Only the destination is mapped; with no matching mapping the raw address is kept.
  const base::Ipv4 dst_ip = context::SubnetMapping::forward(mappings, dst_raw).value_or(dst_raw);
  // Masking keeps the low 16 bits; for example 0x10050 becomes 0x0050, port 80.
  TcpEnds ends{base::to_socket_addr(src_ip, uint16_t(tcp.src_port() & 0xFFFF)),
               base::to_socket_addr(dst_ip, uint16_t(tcp.dst_port() & 0xFFFF))};
  // Compared after mapping, so a destination mapped onto the source also fails.
  if (ends.source == ends.destination) {
    return base::failf(base::ErrorKind::InvalidData, "tcp handshake failed, ip: {}", ends.source);
  }
  return ends;
}

std::string_view ip_protocol_name(uint8_t protocol) {
  static constexpr std::array<std::pair<uint8_t, std::string_view>, 16> kNames{{
      {0, "IPv6HeaderHopByHop"},
      {1, "Icmp"},
      {2, "Igmp"},
      {4, "IPv4"},
      {6, "Tcp"},
      {17, "Udp"},
      {41, "IPv6"},
      {47, "Gre"},
      {50, "EncapsulatingSecurityPayload"},
      {51, "AuthenticationHeader"},
      {58, "Icmpv6"},
      {89, "Ospf"},
      {103, "Pim"},
      {112, "Vrrp"},
      {132, "Sctp"},
      {136, "UdpLite"},
  }};
  // Linear scan of 16 entries; an unlisted number such as 3 gives "unknown".
  for (const auto& [number, name] : kNames) {
    if (number == protocol) return name;
  }
  return "unknown";
}

}  // namespace qel_core::enhanced_tunnel::quic_over
