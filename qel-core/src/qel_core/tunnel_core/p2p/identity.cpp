/*
 * Builds and checks the identity handshake sent over a new direct path, and keeps the peers that
 * passed it. handshake_proof is shared by both sides: encode_handshake puts it where the network
 * code would be, and validate_handshake recomputes it from the received request id and the packet
 * source, then hands the outcome to the protocol's own checks. PeerIdentityTable stores validated
 * identities by virtual address under a shared mutex. publish_peer_subnet_routes turns a snapshot
 * of that table into the peer-learned routes.
 */
#include "qel_core/tunnel_core/p2p/identity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <random>

#include "base/hex.h"
#include "client.pb.h"
#include "qel_core/core/route_list.h"
#include "qel_core/core/runtime_settings.h"

namespace qel_core::tunnel_core::p2p {

namespace {
constexpr std::string_view kProofLabel = "qel direct connect identity proof v1";
constexpr size_t kProofBytes = 16;
}  // namespace

std::string handshake_proof(std::string_view network_code, uint64_t request_id,
                            base::Ipv4 sender_ip) {
  // Message layout is the label, then 8 bytes of request id, then 4 bytes of sender address, so
  // the 12 extra bytes are exactly filled.
  std::array<uint8_t, kProofLabel.size() + 12> msg{};
  std::copy(kProofLabel.begin(), kProofLabel.end(), msg.begin());
  uint8_t* p = msg.data() + kProofLabel.size();
  // Big-endian: request id 0x0102030405060708 gives p[0]=0x01 through p[7]=0x08, independent of
  // host byte order.
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(request_id >> (56 - 8 * i));
  sender_ip.write_bytes(p + 8);
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  static const uint8_t kEmpty = 0;
  const void* key = network_code.empty() ? static_cast<const void*>(&kEmpty)
                                         : static_cast<const void*>(network_code.data());
  HMAC(EVP_sha256(), key, int(network_code.size()), msg.data(), msg.size(), mac.data(), &mac_len);
  // Only the first 16 of the 32 SHA-256 bytes are kept, which gives 32 hex digits in the
  // network_code field.
  return base::to_hex(std::span<const uint8_t>(mac.data(), kProofBytes));
}

uint64_t random_request_id() {
  // One generator per thread, seeded once from random_device, so concurrent callers need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

std::vector<uint8_t> encode_handshake(const core::LocalIdentity& local, base::Ipv4 own_ip,
                                      uint64_t request_id) {
  protocol::NodeIdentityRecord record;
  record.name = local.name;
  record.version = local.version;
  // The proof is bound to own_ip and request_id, so the receiver recomputes it only if it sees the
  // same source address and id.
  record.network_code = handshake_proof(local.network_code, request_id, own_ip);
  record.advertised_subnets.reserve(local.advertised_subnets.size());
  for (const auto& [net, prefix] : local.advertised_subnets)
    record.advertised_subnets.emplace_back(net, prefix);
  return protocol::PeerHandshake::encode(&record, own_ip, request_id);
}

base::Result<std::optional<protocol::PeerIdentity>> validate_handshake(
    std::span<const uint8_t> payload, base::Ipv4 source, base::Ipv4Net own_net,
    std::string_view network_code, bool network_key_opened) {
  // An 8-byte payload is the time form and carries no identity; a payload of any other size is
  // parsed as a PeerHandshake.
  if (payload.size() == 8) {
    // The time form proves nothing by itself; only the network key vouches for it.
    if (!network_key_opened)
      return base::fail(base::ErrorKind::InvalidData,
                        "direct connect without identity proof refused");
    return std::optional<protocol::PeerIdentity>();
  }
  // The proof goes through the shared checks in their order: when it is
  // right, the received text is handed on as the expected one; when wrong, a
  // text that differs from the received one in its first byte, so the
  // comparison there reveals nothing about the right proof.
  std::string expected_as_seen;
  qel::client::PeerHandshake msg;
  if (msg.ParseFromArray(payload.data(), int(payload.size())) && msg.has_identity()) {
    const std::string& got = msg.identity().network_code();
    const std::string want = handshake_proof(network_code, msg.request_id(), source);
    const bool ok =
        got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
    expected_as_seen.append(got);
    if (!ok) {
      // Example: a wrong received proof starting 'a' (0x61) is passed on starting '`' (0x60). An
      // empty wrong proof becomes "!", which can never equal the empty received text.
      if (expected_as_seen.empty())
        expected_as_seen.push_back('!');
      else
        expected_as_seen[0] = char(expected_as_seen[0] ^ 1);
    }
  } else {
    // With no parsed identity, a non-empty placeholder is passed so that the shared checks still
    // run in their usual order.
    expected_as_seen.push_back('!');
  }
  auto r = protocol::PeerHandshake::validate(payload, source, own_net, expected_as_seen);
  if (!r) return base::fail(std::move(r.error()));
  // The identity still holds the received proof in network_code; it is cleared so that callers
  // never store or log it.
  if (*r) (*r)->identity.network_code.clear();
  return r;
}

bool PeerIdentityTable::upsert(protocol::PeerIdentity identity) {
  // Proof and request id differ for every handshake. Clearing them keeps them out of the table and
  // limits the comparison below to name, version and subnets.
  identity.identity.network_code.clear();
  identity.request_id = 0;
  std::unique_lock l(mu_);
  // try_emplace copies the identity only for a new address; for a known address the stored entry
  // is compared instead.
  auto [it, inserted] = peers_.try_emplace(identity.node_ip.value(), identity);
  if (inserted) return true;
  const auto& old = it->second.identity;
  // An unchanged identity returns false, so the caller skips republishing subnet routes.
  if (old.name == identity.identity.name && old.version == identity.identity.version &&
      old.advertised_subnets == identity.identity.advertised_subnets)
    return false;
  it->second = std::move(identity);
  return true;
}

std::vector<protocol::PeerIdentity> PeerIdentityTable::snapshot() const {
  std::shared_lock l(mu_);
  std::vector<protocol::PeerIdentity> out;
  out.reserve(peers_.size());
  for (const auto& [ip, id] : peers_) out.push_back(id);
  return out;
}

std::optional<protocol::PeerIdentity> PeerIdentityTable::get(base::Ipv4 peer) const {
  std::shared_lock l(mu_);
  auto it = peers_.find(peer.value());
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

void PeerIdentityTable::remove(base::Ipv4 peer) {
  // Declared before the lock, so the removed identity is destroyed only after the lock is
  // released.
  std::optional<protocol::PeerIdentity> dropped;
  std::unique_lock l(mu_);
  auto it = peers_.find(peer.value());
  if (it == peers_.end()) return;
  dropped = std::move(it->second);
  peers_.erase(it);
}

void PeerIdentityTable::clear() {
  std::unique_lock l(mu_);
  peers_.clear();
}

std::vector<context::InputRoute> peer_subnet_routes(
    const std::vector<protocol::PeerIdentity>& peers) {
  std::vector<context::InputRoute> out;
  // A peer with N advertised subnets yields N routes; a peer with none yields nothing.
  for (const auto& p : peers)
    for (const auto& net : p.identity.advertised_subnets) out.push_back({p.node_ip, net});
  return out;
}

void publish_peer_subnet_routes(const core::RuntimeSettingsHandle& settings,
                                const PeerIdentityTable& table, core::RouteState& routes) {
  // The settings are reloaded on each call. While sync is off, nothing is published and the routes
  // already set stay as they are.
  if (!settings.load()->auto_sync_subnet) return;
  routes.set_peer_routes(peer_subnet_routes(table.snapshot()));
}

}  // namespace qel_core::tunnel_core::p2p
