/*
 * Keeps the send half of each open peer tunnel by RouteKey, sends bytes on a key, seals packets,
 * and builds the peer layer's control packets. TunnelTable gives each inserted sender a fresh id,
 * so remove() only drops an entry that still holds that id. p2p_send first tries the table's send
 * without waiting. Only when that tunnel's queue is full does it clone the sender and await a
 * queued send. p2p_seal_and_send seals in place before any lookup, then hands the packet's buffer
 * to p2p_send.
 */
#include "qel_core/tunnel_core/p2p/outbound.h"

#include <mutex>

#include <fmt/format.h>

#include "qel_core/protocol/msg_type.h"
#include "qel_core/tunnel_core/p2p/identity.h"

namespace qel_core::tunnel_core::p2p {

using protocol::MsgType;
using protocol::NetPacket;

uint64_t TunnelTable::insert(TunnelSender sender) {
  const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  // Declared outside the locked block so that a displaced sender is destroyed after mu_ is
  // released.
  std::optional<Entry> replaced;
  {
    std::unique_lock l(mu_);
    RouteKey key = sender.route_key();
    // Entry{sender, id} copies sender before the lookup. That leaves sender free to be moved into
    // the existing slot when the key is already taken.
    auto [it, inserted] = map_.try_emplace(key, Entry{sender, id});
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = Entry{std::move(sender), id};
    }
  }
  return id;
}

bool TunnelTable::remove(const RouteKey& key, uint64_t id) {
  std::optional<Entry> dropped;
  // Declared after dropped, so the lock is released first and the removed sender is destroyed
  // outside mu_.
  std::unique_lock l(mu_);
  auto it = map_.find(key);
  // A stale owner gets false here: the id no longer matches because a later insert replaced its
  // entry.
  if (it == map_.end() || it->second.id != id) return false;
  dropped.emplace(std::move(it->second));
  map_.erase(it);
  return true;
}

base::Result<TunnelSender> TunnelTable::get(const RouteKey& key) const {
  std::shared_lock l(mu_);
  auto it = map_.find(key);
  if (it == map_.end())
    return base::fail(base::ErrorKind::Other, fmt::format("tunnel not found for {}", key));
  return it->second.sender;
}

std::optional<base::Result<void>> TunnelTable::try_send(const RouteKey& key,
                                                        base::TransmissionBuffer& bytes) const {
  std::shared_lock l(mu_);
  auto it = map_.find(key);
  // A missing key returns a filled optional holding the error, unlike a full queue, which returns
  // an empty optional.
  if (it == map_.end())
    return base::fail(base::ErrorKind::Other, fmt::format("tunnel not found for {}", key));
  return it->second.sender.try_send(bytes);
}

void TunnelTable::clear() {
  decltype(map_) dropped;
  std::unique_lock l(mu_);
  // The old map goes to dropped, which outlives the lock, so every sender is destroyed after mu_
  // is released.
  dropped.swap(map_);
}

size_t TunnelTable::size() const {
  std::shared_lock l(mu_);
  return map_.size();
}

base::Result<void> PacketSealer::seal(NetPacket& packet) const {
  // Advances the shared counter even when cipher is null, since has_key() only tests cipher.
  return crypto::PacketCipher::encrypt(*counter, cipher.get(), packet);
}

boost::asio::awaitable<base::Result<void>> p2p_send(const TunnelTable& tunnels, RouteKey key,
                                                    base::TransmissionBuffer bytes) {
  if (auto now = tunnels.try_send(key, bytes)) co_return std::move(*now);
  // Reached only when the queue was full. The entry can vanish before this lookup, giving "tunnel
  // not found".
  auto sender = tunnels.get(key);
  if (!sender) co_return base::fail(std::move(sender.error()));
  auto sent = sender->send(std::move(bytes));
  co_return co_await std::move(sent);
}

boost::asio::awaitable<base::Result<void>> p2p_seal_and_send(const P2pSender& sender,
                                                             NetPacket packet, RouteKey key) {
  if (auto sealed = sender.sealer.seal(packet); !sealed)
    co_return base::fail(std::move(sealed.error()));
  auto bytes = std::move(packet).into_buffer();
  auto sent = p2p_send(*sender.tunnels, key, std::move(bytes));
  co_return co_await std::move(sent);
}

namespace {
NetPacket control_packet(MsgType type, uint8_t ttl, base::Ipv4 src, base::Ipv4 dst,
                         size_t payload_len, size_t spare) {
  NetPacket p = NetPacket::with_payload_len(payload_len, spare);
  p.set_msg_type(type);
  p.set_ttl(ttl);
  p.set_source(src);
  p.set_destination(dst);
  return p;
}
}  // namespace

NetPacket build_route_probe(base::Ipv4 own, base::Ipv4 peer, uint8_t hops, uint64_t millis,
                            size_t spare) {
  NetPacket p = control_packet(MsgType::Ping, hops, own, peer, 8, spare);
  auto payload = p.payload_mut();
  // Big-endian: millis 0x0102 becomes payload bytes 00 00 00 00 00 00 01 02.
  for (int i = 0; i < 8; ++i) payload[i] = uint8_t(millis >> (56 - 8 * i));
  return p;
}

NetPacket build_destination_unreachable(base::Ipv4 own, base::Ipv4 neighbour,
                                        base::Ipv4 unreachable, size_t spare) {
  NetPacket p = control_packet(MsgType::DestinationUnreachable, 1, own, neighbour, 4, spare);
  unreachable.write_bytes(p.payload_mut().data());
  return p;
}

NetPacket build_direct_connect_req(const core::LocalIdentity& local, base::Ipv4 own,
                                   uint64_t request_id, size_t spare) {
  auto handshake = encode_handshake(local, own, request_id);
  NetPacket p =
      control_packet(MsgType::DirectConnectReq, 1, own, base::Ipv4(), handshake.size(), spare);
  std::copy(handshake.begin(), handshake.end(), p.payload_mut().begin());
  return p;
}

}  // namespace qel_core::tunnel_core::p2p
