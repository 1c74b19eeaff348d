/*
 * Converts NAT descriptions and node identities between their in-memory form and the qel::client
 * protobuf messages, and checks the ones received. Ports travel as uint32 and are narrowed by
 * port_from_wire, which rejects values above 65535. PunchInfo encode and decode use the NAT
 * conversion. check_identity_fields is the validation shared by handshakes and node announcements.
 * PeerHandshake::validate adds the check that the claimed identity matches the packet source, the
 * network code and the local network.
 */
#include "qel_core/protocol/peer_messages.h"

#include <algorithm>

#include <fmt/format.h>

#include "qel_core/protocol/proto_codec.h"

namespace qel_core::protocol {

namespace cli = qel::client;

namespace {

base::Error invalid(std::string text) {
  return base::Error(base::ErrorKind::InvalidData, std::move(text));
}

base::Result<uint16_t> port_from_wire(uint32_t value) {
  // For example, 65535 passes, while 65536 fails with "invalid port number: 65536".
  if (value > 65535) return base::fail(invalid(fmt::format("invalid port number: {}", value)));
  return uint16_t(value);
}

base::Result<std::vector<uint16_t>> ports_from_wire(
    const google::protobuf::RepeatedField<uint32_t>& values) {
  std::vector<uint16_t> out;
  out.reserve(size_t(values.size()));
  // It stops at the first bad port; the partly filled vector is discarded with the error.
  for (uint32_t v : values) {
    auto p = port_from_wire(v);
    if (!p) return base::fail(std::move(p.error()));
    out.push_back(*p);
  }
  return out;
}

}  // namespace

cli::NatInfo nat_info_to_wire(const protocol::NatInfo& info) {
  cli::NatInfo w;
  // Cone is not written explicitly; decoding reads every value other than Symmetric as Cone.
  if (info.nat_type == protocol::NatType::Symmetric) w.set_nat_type(cli::Symmetric);
  for (auto ip : info.public_ips) w.add_public_ips(ip.value());
  for (auto p : info.public_udp_ports) w.add_public_udp_ports(p);
  w.set_public_port_range(info.public_port_range);
  for (auto ip : info.local_ipv4s) w.add_local_ipv4s(ip.value());
  // The address is sent as its 16 raw bytes, the exact length that nat_info_from_wire accepts.
  // local_ipv4, the mapped addresses and the STUN-mapped ports are not sent.
  if (info.ipv6) {
    auto bytes = info.ipv6->to_bytes();
    w.set_ipv6(std::string(bytes.begin(), bytes.end()));
  }
  for (auto p : info.local_udp_ports) w.add_local_udp_ports(p);
  w.set_local_tcp_port(info.local_tcp_port);
  w.set_public_tcp_port(info.public_tcp_port);
  return w;
}

base::Result<protocol::NatInfo> nat_info_from_wire(const cli::NatInfo& w) {
  protocol::NatInfo info;
  info.nat_type =
      w.nat_type() == cli::Symmetric ? protocol::NatType::Symmetric : protocol::NatType::Cone;
  for (uint32_t ip : w.public_ips()) info.public_ips.emplace_back(ip);
  auto public_udp = ports_from_wire(w.public_udp_ports());
  if (!public_udp) return base::fail(std::move(public_udp.error()));
  info.public_udp_ports = std::move(*public_udp);
  // Of several bad ports the first in this order is reported.
  auto range = port_from_wire(w.public_port_range());
  if (!range) return base::fail(std::move(range.error()));
  info.public_port_range = *range;
  auto local_udp = ports_from_wire(w.local_udp_ports());
  if (!local_udp) return base::fail(std::move(local_udp.error()));
  info.local_udp_ports = std::move(*local_udp);
  auto local_tcp = port_from_wire(w.local_tcp_port());
  if (!local_tcp) return base::fail(std::move(local_tcp.error()));
  info.local_tcp_port = *local_tcp;
  auto public_tcp = port_from_wire(w.public_tcp_port());
  if (!public_tcp) return base::fail(std::move(public_tcp.error()));
  info.public_tcp_port = *public_tcp;
  // An ipv6 field of any other length is ignored rather than reported, which leaves ipv6 empty.
  if (w.has_ipv6() && w.ipv6().size() == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(w.ipv6().begin(), w.ipv6().end(), b.begin());
    info.ipv6 = boost::asio::ip::address_v6(b);
  }
  for (uint32_t ip : w.local_ipv4s()) info.local_ipv4s.emplace_back(ip);
  info.local_ipv4 = info.local_ipv4s.empty() ? base::Ipv4() : info.local_ipv4s.front();
  return info;
}

std::vector<uint8_t> PunchInfo::encode(const protocol::NatInfo& nat_info, PunchModeSet modes) {
  cli::PunchInfo msg;
  *msg.mutable_nat_info() = nat_info_to_wire(nat_info);
  // Only the four known mode bits are sent.
  msg.set_punch_model(modes & kAllPunchModes);
  return encode_message(msg);
}

base::Result<PunchInfoDecoded> PunchInfo::decode(std::span<const uint8_t> bytes) {
  auto msg = decode_message<cli::PunchInfo>(bytes);
  if (!msg) return base::fail(std::move(msg.error()));
  if (!msg->has_nat_info()) return base::fail(invalid("Punched info decode failed."));
  auto info = nat_info_from_wire(msg->nat_info());
  if (!info) return base::fail(std::move(info.error()));
  PunchInfoDecoded out;
  out.nat_info = std::move(*info);
  uint32_t model = msg->punch_model();
  // A zero model is read as all modes. Other values keep their low four bits: 0x12 becomes 0x02,
  // IPv4 over UDP only. 0x10, however, becomes an empty set.
  out.punch_modes = model == 0 ? kAllPunchModes : PunchModeSet(model & kAllPunchModes);
  return out;
}

void fill_node_subnets(google::protobuf::RepeatedPtrField<cli::NodeSubnet>& out,
                       std::span<const base::Ipv4Net> subnets) {
  for (const auto& net : subnets) {
    auto* s = out.Add();
    // network() is written rather than addr(), so host bits never reach the wire, where the
    // receiver's canonical check would reject them.
    s->set_network(net.network().value());
    s->set_prefix_len(net.prefix_len());
  }
}

base::Result<std::vector<base::Ipv4Net>> check_identity_fields(
    const std::string& name, const std::string& version, const std::string* network_code,
    const google::protobuf::RepeatedPtrField<cli::NodeSubnet>& subnets) {
  // All text limits are checked before any subnet, so an oversized name is reported even when the
  // subnets are also bad.
  if (name.size() > kMaxIdentityNameLen || version.size() > kMaxIdentityShortLen ||
      (network_code && network_code->size() > kMaxIdentityShortLen))
    return base::fail(invalid("node identity field exceeds the configured size limit"));
  if (size_t(subnets.size()) > kMaxAdvertisedSubnets)
    return base::fail(invalid("node identity advertises too many subnets"));
  std::vector<base::Ipv4Net> out;
  out.reserve(size_t(subnets.size()));
  for (const auto& s : subnets) {
    // Prefix errors come from ipv4_net_from_wire and are passed on unchanged.
    auto net = ipv4_net_from_wire(s.network(), s.prefix_len());
    if (!net) return base::fail(std::move(net.error()));
    if (net->network() != net->addr())
      return base::fail(invalid(fmt::format("non-canonical advertised subnet: {}", *net)));
    out.push_back(*net);
  }
  return out;
}

std::vector<uint8_t> PeerHandshake::encode(const NodeIdentityRecord* identity, base::Ipv4 own_ip,
                                           uint64_t request_id) {
  cli::PeerHandshake msg;
  if (identity) {
    auto* id = msg.mutable_identity();
    id->set_ip(own_ip.value());
    id->set_name(identity->name);
    id->set_version(identity->version);
    id->set_network_code(identity->network_code);
    fill_node_subnets(*id->mutable_advertised_subnets(), identity->advertised_subnets);
  }
  msg.set_request_id(request_id);
  return encode_message(msg);
}

base::Result<std::optional<PeerIdentity>> PeerHandshake::validate(
    std::span<const uint8_t> payload, base::Ipv4 source, base::Ipv4Net own_net,
    std::string_view own_network_code) {
  // Older nodes send a bare 8-byte request id; it carries no identity.
  if (payload.size() == 8) return std::optional<PeerIdentity>();
  auto msg = decode_message<cli::PeerHandshake>(payload);
  if (!msg) return base::fail(std::move(msg.error()));
  if (!msg->has_identity()) return base::fail(invalid("missing node identity"));
  const auto& id = msg->identity();
  base::Ipv4 ip(id.ip());
  // The ip is checked before the field limits, so the error order is decoding, missing identity,
  // ip, field limits, then the match below.
  if (ip.is_unspecified() || ip.is_broadcast())
    return base::fail(invalid(fmt::format("invalid node identity ip: {}", ip)));
  auto subnets =
      check_identity_fields(id.name(), id.version(), &id.network_code(), id.advertised_subnets());
  if (!subnets) return base::fail(std::move(subnets.error()));
  // The claimed ip must equal the packet source, the network code must equal ours exactly, and the
  // source must lie inside our own network. A single error covers all three.
  if (ip != source || id.network_code() != own_network_code || !own_net.contains(source))
    return base::fail(invalid("peer identity does not match packet source or local network"));
  PeerIdentity out;
  out.identity = {id.name(), id.version(), id.network_code(), std::move(*subnets)};
  // node_ip is the packet source, which the check above has already shown to equal the claimed ip.
  out.node_ip = source;
  out.request_id = msg->request_id();
  return std::optional<PeerIdentity>(std::move(out));
}

}  // namespace qel_core::protocol
