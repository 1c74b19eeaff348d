/*
 * Builds and checks node announcement payloads. build shuffles and trims the list of direct peers,
 * then encodes the identity and the peers through the shared protobuf helpers. decode_checked
 * decodes the payload and checks the peer count, the identity's presence and the source address,
 * in that order. It then applies the identity checks shared with handshakes. The node's address is
 * taken from the packet's overlay source, because the identity in an announcement has no ip field.
 */
#include "qel_core/protocol/node_announcement.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "client.pb.h"
#include "qel_core/protocol/proto_codec.h"

namespace qel_core::protocol {

namespace cli = qel::client;

std::vector<uint8_t> NodeAnnouncement::build(const NodeIdentityRecord& identity,
                                             std::vector<base::Ipv4> direct_peers) {
  if (direct_peers.size() >= 2) {
    // Which peers get named rotates, so over time every direct route is
    // announced even though one message names at most three.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::shuffle(direct_peers.begin(), direct_peers.end(), rng);
  }
  // The shuffle comes before the cut so that the three peers kept differ from one call to the
  // next.
  if (direct_peers.size() > kMaxAnnouncedDirectPeers) direct_peers.resize(kMaxAnnouncedDirectPeers);
  cli::NodeAnnouncement msg;
  auto* id = msg.mutable_identity();
  id->set_name(identity.name);
  id->set_version(identity.version);
  fill_node_subnets(*id->mutable_advertised_subnets(), identity.advertised_subnets);
  for (auto ip : direct_peers) msg.add_direct_peer_ips(ip.value());
  return encode_message(msg);
}

base::Result<NodeAnnouncement> NodeAnnouncement::decode_checked(std::span<const uint8_t> payload,
                                                                base::Ipv4 source) {
  auto msg = decode_message<cli::NodeAnnouncement>(payload);
  if (!msg) return base::fail(std::move(msg.error()));
  auto invalid = [](std::string text) {
    return base::fail(base::ErrorKind::InvalidData, std::move(text));
  };
  // The count is checked before anything is copied, so an oversized list is never stored.
  if (size_t(msg->direct_peer_ips_size()) > kMaxAnnouncedDirectPeers)
    return invalid("node announcement contains too many direct peers");
  if (!msg->has_identity()) return invalid("missing node identity");
  if (source.is_unspecified() || source.is_broadcast())
    return invalid(fmt::format("invalid node identity ip: {}", source));
  const auto& id = msg->identity();
  // A null network code skips that length check, because announcements carry no network code.
  auto subnets = check_identity_fields(id.name(), id.version(), nullptr, id.advertised_subnets());
  if (!subnets) return base::fail(std::move(subnets.error()));
  NodeAnnouncement out;
  // network_code stays empty, as NodeIdentityRecord documents for announcements.
  out.identity = {id.name(), id.version(), {}, std::move(*subnets)};
  out.node_ip = source;
  out.direct_peer_ips.reserve(size_t(msg->direct_peer_ips_size()));
  for (uint32_t ip : msg->direct_peer_ips()) out.direct_peer_ips.emplace_back(ip);
  return out;
}

}  // namespace qel_core::protocol
