/*
 * Builds and checks the punch control messages and prepares the NAT descriptions they carry. A
 * network-code hash, SHA-256 over a fixed label and the code, proves membership in PunchReq and
 * PunchRes payloads, while check_punch_payload tells the hash form from the 8-byte time form.
 * Addresses inside the virtual network or routed subnets are removed from both this node's and
 * peers' descriptions, and per-peer punch kinds come from longest-prefix rules. Peers'
 * descriptions are capped and kept in a bounded, mutex-guarded map.
 */
#include "qel_core/tunnel_core/p2p/transport/punch_info.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qel_core/context/subnet_lookup.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/local_identity.h"
#include "qel_core/core/nat_context.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/tunnel_core/p2p/transport/punch.h"

namespace qel_core::tunnel_core::p2p::transport {

namespace {

// 19 ASCII characters and a zero byte: the digest cannot be mistaken for a
// hash of the bare code made for another purpose.
constexpr std::array<uint8_t, 20> kHashLabel = {'q', 'e', 'l', '2', '-', 'p', 'u', 'n', 'c', 'h',
                                                '-', 'p', 'r', 'o', 'o', 'f', '-', 'v', '1', 0};

// Sets the header fields shared by every punch message; the payload is sized to payload_len, with
// spare bytes passed through to the packet.
protocol::NetPacket control_packet(protocol::MsgType type, uint8_t ttl, base::Ipv4 own,
                                   base::Ipv4 peer, size_t payload_len, size_t spare) {
  auto p = protocol::NetPacket::with_payload_len(payload_len, spare);
  p.set_msg_type(type);
  p.set_ttl(ttl);
  p.set_source(own);
  p.set_destination(peer);
  return p;
}

}  // namespace

// The label goes in before the code, so the result differs from a plain SHA-256 of the code.
NetworkCodeHash network_code_hash(std::string_view network_code) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, kHashLabel.data(), kHashLabel.size());
  EVP_DigestUpdate(md, network_code.data(), network_code.size());
  EVP_DigestFinal_ex(md, digest.data(), &len);
  EVP_MD_CTX_free(md);
  NetworkCodeHash out{};
  // Only the first out.size() bytes of the digest are kept.
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

base::Result<bool> check_punch_payload(std::span<const uint8_t> payload,
                                       std::string_view network_code, bool network_key_opened) {
  // An 8-byte payload is the time form built by build_punch_res; it is refused unless the network
  // key opened the packet, and false marks it as not the hash form.
  if (payload.size() == 8) {
    if (!network_key_opened)
      return base::fail(base::ErrorKind::InvalidData,
                        "punch time form without network key refused");
    return false;
  }
  // A payload of hash length must match this node's own network-code hash; true marks the hash
  // form.
  if (payload.size() == kNetworkCodeHashLen) {
    const NetworkCodeHash want = network_code_hash(network_code);
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(payload.data(), want.data(), want.size()) != 0)
      return base::fail(base::ErrorKind::InvalidData, "punch network code hash mismatch");
    return true;
  }
  return base::failf(base::ErrorKind::InvalidData, "invalid punch payload length: {}",
                     payload.size());
}

// A null identity gives an empty code.
std::string read_network_code(const core::SharedLocalIdentity* identity) {
  if (!identity) return {};
  return identity->snapshot().network_code;
}

std::string debug_string(const PunchInfoRecord& info) {
  static constexpr std::string_view kKindNames[] = {"IPv4Tcp", "IPv4Udp", "IPv6Tcp", "IPv6Udp"};
  std::vector<std::string_view> kinds;
  // Bit i names kind i: modes 0b0101 list "IPv4Tcp, IPv6Tcp".
  for (size_t i = 0; i < 4; ++i)
    if (info.punch_modes & (1u << i)) kinds.push_back(kKindNames[i]);
  const protocol::NatInfo& n = info.nat_info;
  const std::string ipv6 = n.ipv6 ? fmt::format("Some({})", n.ipv6->to_string()) : "None";
  return fmt::format(
      "PunchInfo {{ nat_info: NatInfo {{ nat_type: {}, public_ips: [{}], public_udp_ports: [{}], "
      "mapping_tcp_addr: [{}], mapping_udp_addr: [{}], public_port_range: {}, local_ipv4: {}, "
      "local_ipv4s: [{}], ipv6: {}, local_udp_ports: [{}], local_tcp_port: {}, "
      "public_tcp_port: {}, stun_mapped_ports: [{}] }}, punch_model: PunchPolicySet {{ "
      "models: {{{}}} }} }}",
      protocol::to_string(n.nat_type), fmt::join(n.public_ips, ", "),
      fmt::join(n.public_udp_ports, ", "), fmt::join(n.mapping_tcp_addr, ", "),
      fmt::join(n.mapping_udp_addr, ", "), n.public_port_range, n.local_ipv4,
      fmt::join(n.local_ipv4s, ", "), ipv6, fmt::join(n.local_udp_ports, ", "), n.local_tcp_port,
      n.public_tcp_port, fmt::join(n.stun_mapped_ports, ", "), fmt::join(kinds, ", "));
}

bool punch_allowed(std::span<const context::TurnRule> rules, base::Ipv4 ip) {
  // A rule whose turn_ip is exactly this address allows punching even when another rule's target
  // contains it.
  for (const auto& r : rules)
    if (r.turn_ip == ip) return true;
  // Otherwise any rule whose target contains the address forbids punching; an address that no rule
  // covers is allowed.
  for (const auto& r : rules)
    if (r.target.contains(ip)) return false;
  return true;
}

PunchModeSet local_punch_modes(std::span<const context::PunchModelRule> rules, base::Ipv4 peer) {
  const context::PunchModelRule* best = nullptr;
  for (const auto& r : rules) {
    if (!r.target.contains(peer)) continue;
    if (!best || r.target.prefix_len() >= best->target.prefix_len()) best = &r;
  }
  // No matching rule allows every kind; a matching rule's bits are masked to known kinds.
  return best ? PunchModeSet(best->modes & protocol::kAllPunchModes) : protocol::kAllPunchModes;
}

bool ip_in_local_networks(const std::optional<protocol::VirtualNetInfo>& net,
                          std::span<const context::InputRoute> routes, base::Ipv4 ip) {
  // An address counts as local when it lies in the virtual network's own subnet or in any subnet
  // some node routes.
  if (net && base::Ipv4Net(net->ip, net->prefix_len).contains(ip)) return true;
  return context::node_for_subnet(routes, ip).has_value();
}

void drop_overlay_addresses(protocol::NatInfo& info,
                            const std::optional<protocol::VirtualNetInfo>& net,
                            std::span<const context::InputRoute> routes) {
  // Without a virtual network, nothing is filtered.
  if (!net) return;
  auto inside = [&](base::Ipv4 a) { return ip_in_local_networks(net, routes, a); };
  // The single local address cannot be erased, so it is reset to the default Ipv4 value.
  if (inside(info.local_ipv4)) info.local_ipv4 = base::Ipv4();
  std::erase_if(info.local_ipv4s, inside);
  // Public addresses are filtered too, since the peer's reported public addresses may lie inside
  // the overlay.
  std::erase_if(info.public_ips, inside);
}

std::optional<protocol::NatInfo> current_nat_info(
    const core::NatContext& nat, const std::optional<protocol::VirtualNetInfo>& net,
    std::span<const context::InputRoute> routes) {
  auto info = nat.snapshot();
  // No snapshot, or no virtual network, returns the snapshot unfiltered.
  if (!info || !net) return info;
  auto inside = [&](base::Ipv4 a) { return ip_in_local_networks(net, routes, a); };
  // Only this node's local addresses are filtered here; its public addresses are left as reported.
  if (inside(info->local_ipv4)) info->local_ipv4 = base::Ipv4();
  std::erase_if(info->local_ipv4s, inside);
  return info;
}

OwnPunchInfo::OwnPunchInfo(std::shared_ptr<core::NatContext> nat,
                           std::shared_ptr<core::VirtualNetSlot> net,
                           std::shared_ptr<core::RouteList> routes,
                           std::shared_ptr<core::RuntimeSettingsHandle> settings)
    : nat_(std::move(nat)),
      net_(std::move(net)),
      routes_(std::move(routes)),
      settings_(std::move(settings)) {}

std::optional<protocol::NatInfo> OwnPunchInfo::current_nat_info() const {
  if (!nat_) return std::nullopt;
  std::shared_ptr<const core::Routes> routes;
  // The route list is loaded once, so the whole filter works on one snapshot.
  if (routes_) routes = routes_->load();
  const std::span<const context::InputRoute> list =
      routes ? std::span<const context::InputRoute>(*routes)
             : std::span<const context::InputRoute>();
  // A null network slot leaves the addresses unfiltered.
  return transport::current_nat_info(*nat_, net_ ? net_->get() : std::nullopt, list);
}

std::optional<PunchInfoRecord> OwnPunchInfo::for_peer(base::Ipv4 peer) const {
  auto info = current_nat_info();
  if (!info) return std::nullopt;
  PunchInfoRecord out;
  out.nat_info = std::move(*info);
  out.punch_modes = protocol::kAllPunchModes;
  if (settings_) {
    auto s = settings_->load();
    // The kinds depend on the peer, so each peer gets the kinds of its longest matching rule.
    if (s && s->punch_model) out.punch_modes = local_punch_modes(*s->punch_model, peer);
  }
  return out;
}

protocol::NatInfo capped_nat_info(const protocol::NatInfo& info) {
  // cap_peer_nat limits the address lists; only those lists are copied back.
  const corvane::punch::PeerNat p = corvane::punch::cap_peer_nat(to_peer_nat(info));
  // nat_type, public_port_range, public_tcp_port and local_tcp_port keep their input values.
  protocol::NatInfo out = info;
  out.public_ips = p.public_ips;
  out.public_udp_ports = p.public_udp_ports;
  out.stun_mapped_ports = p.stun_mapped_ports;
  out.mapping_udp_addr = p.mapping_udp_addr;
  out.mapping_tcp_addr = p.mapping_tcp_addr;
  out.local_ipv4 = p.local_ipv4;
  out.local_ipv4s = p.local_ipv4s;
  out.local_udp_ports = p.local_udp_ports;
  out.ipv6 = p.ipv6;
  return out;
}

bool PeerNatInfos::update(base::Ipv4 peer, protocol::NatInfo raw) {
  // Capping runs before the lock is taken, keeping the locked section short.
  protocol::NatInfo info = capped_nat_info(raw);
  std::lock_guard lock(mu_);
  // When the map is full and the peer is new, the first entry in map order is dropped to make
  // room.
  if (map_.size() >= kMaxPeers && !map_.contains(peer.value())) map_.erase(map_.begin());
  auto [it, inserted] = map_.try_emplace(peer.value(), info);
  // A first sighting is never reported as a change.
  if (inserted) return false;
  // Whether the description changed is decided by is_changed, and the new value replaces the old
  // either way.
  const bool changed = protocol::NatInfo::is_changed(it->second, info);
  it->second = std::move(info);
  return changed;
}

std::optional<protocol::NatInfo> PeerNatInfos::get(base::Ipv4 peer) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(peer.value());
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

size_t PeerNatInfos::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

void PeerNatInfos::clear() {
  std::lock_guard lock(mu_);
  map_.clear();
}

base::Result<protocol::NetPacket> build_punch_start(protocol::MsgType type, uint8_t ttl,
                                                    base::Ipv4 own, base::Ipv4 peer,
                                                    const PunchInfoRecord& info, size_t spare) {
  // A message offering no known kind is refused before anything is encoded.
  if ((info.punch_modes & protocol::kAllPunchModes) == 0)
    return base::fail(base::ErrorKind::InvalidInput, "empty punch kind set");
  const auto payload = protocol::PunchInfo::encode(info.nat_info, info.punch_modes);
  auto p = control_packet(type, ttl, own, peer, payload.size(), spare);
  std::copy(payload.begin(), payload.end(), p.payload_mut().begin());
  return p;
}

protocol::NetPacket build_punch_req(base::Ipv4 own, base::Ipv4 peer, const NetworkCodeHash& hash,
                                    size_t spare) {
  // TTL 1 and the hash payload make the hash form that check_punch_payload accepts.
  auto p = control_packet(protocol::MsgType::PunchReq, 1, own, peer, hash.size(), spare);
  std::copy(hash.begin(), hash.end(), p.payload_mut().begin());
  return p;
}

protocol::NetPacket build_punch_res(base::Ipv4 own, base::Ipv4 peer, bool hash_form,
                                    const NetworkCodeHash& hash, uint64_t now_ms, size_t spare) {
  // The time form is 8 bytes; the hash form takes the hash's length.
  const size_t len = hash_form ? hash.size() : 8;
  auto p = control_packet(protocol::MsgType::PunchRes, 1, own, peer, len, spare);
  auto out = p.payload_mut();
  if (hash_form) {
    std::copy(hash.begin(), hash.end(), out.begin());
  } else {
    // now_ms is written big-endian: 0x0102030405060708 becomes the bytes 01 02 03 04 05 06 07 08.
    for (int i = 0; i < 8; ++i) out[size_t(i)] = uint8_t(now_ms >> (56 - 8 * i));
  }
  return p;
}

}  // namespace qel_core::tunnel_core::p2p::transport
