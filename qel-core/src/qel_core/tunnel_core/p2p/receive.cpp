#include "qel_core/tunnel_core/p2p/receive.h"

// The stages of the inbound flow are listed in receive.h; they follow here in
// that order: `on_batch` (receive), `select`, `decode`, `deliver`.

#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "qel_core/core/core_context.h"
#include "qel_core/core/task_group.h"
#include "qel_core/tunnel_core/inbound/decode.h"
#include "qel_core/tunnel_core/inbound/delivery.h"
#include "qel_core/tunnel_core/p2p/inbound.h"

namespace qel_core::tunnel_core::p2p {

namespace {

const base::log::Logger& log() {
  static const auto l = base::log::get("qel_core::tunnel_core::p2p::receive");
  return l;
}

using corvane::endpoint::ReceivedDatagram;

// Whether packets of this type are taken on the receive thread: the
// device's data and the enhanced tunnel's QUIC datagrams.
bool fast_type(uint8_t type) {
  return type == uint8_t(MsgType::Turn) || type == uint8_t(MsgType::Quic);
}

// A plain data packet for this node, judged by its header alone (nothing
// changed yet, so a datagram left here reaches the tunnel task as it came).
bool plain_data_for_us(const NetPacket& p, const VirtualNetInfo& net) {
  return fast_type(p.raw_msg_type()) && !p.is_fec() && !p.is_ethernet_frame() &&
         p.destination() == net.ip && p.source() != net.ip;
}

// What `try_deliver` leaves (a delivery that cannot deliver without
// waiting) goes the waiting way, in order.
boost::asio::awaitable<void> deliver_waiting(std::shared_ptr<inbound::Delivery> delivery,
                                             std::vector<inbound::Arrived> packets,
                                             VirtualNetInfo net) {
  for (auto& [packet, source] : packets) {
    const auto type =
        packet.raw_msg_type() == uint8_t(MsgType::Quic) ? MsgType::Quic : MsgType::Turn;
    auto op = delivery->handle(std::move(packet), type, source, net);
    if (auto r = co_await std::move(op); !r) {
      SPDLOG_LOGGER_DEBUG(log(), "delivery of a packet from {}: {}", source, r.error());
    }
  }
}

}  // namespace

std::shared_ptr<TunnelActivity> KnownTunnels::insert(const RouteKey& key) {
  auto activity = std::make_shared<TunnelActivity>();
  std::lock_guard lock(write_mu_);
  auto next = std::make_shared<Map>(*map_.load());
  (*next)[key] = activity;
  map_.store(std::move(next));
  return activity;
}

void KnownTunnels::remove(const RouteKey& key, const std::shared_ptr<TunnelActivity>& activity) {
  std::lock_guard lock(write_mu_);
  const auto now = map_.load();
  auto it = now->find(key);
  if (it == now->end() || it->second != activity) return;
  auto next = std::make_shared<Map>(*now);
  next->erase(key);
  map_.store(std::move(next));
}

void KnownTunnels::clear() {
  std::lock_guard lock(write_mu_);
  map_.store(std::make_shared<const Map>());
}

// What a batch is judged against, read once, and what it collected.
struct ReceiveSink::Batch {
  std::shared_ptr<const KnownTunnels::Map> known;
  std::optional<VirtualNetInfo> net;  // present
  std::chrono::steady_clock::time_point now;
  inbound::DecodeContext decode;
  // The sender and tunnel whose suppression was lifted last.
  std::optional<std::pair<base::Ipv4, RouteKey>> lifted;
  uint64_t taken = 0;
  // The decoded packets for the device, kept per thread so that a batch
  // allocates nothing.
  std::vector<inbound::Arrived>& arrived;
};

// Stage 1: receive.
void ReceiveSink::on_batch(std::span<ReceivedDatagram> batch) {
  auto known = ctx_.tunnels->load();
  if (known->empty()) return;
  auto net = ctx_.net->get();
  if (!net) return;
  thread_local std::vector<inbound::Arrived> arrived;
  arrived.clear();
  Batch b{std::move(known),
          std::move(net),
          std::chrono::steady_clock::now(),
          inbound::DecodeContext{ctx_.sealer.cipher.get(), nullptr},
          std::nullopt,
          0,
          arrived};
  for (ReceivedDatagram& item : batch) {
    if (auto packet = select(b, item)) decode(b, item.key, std::move(*packet));
  }
  if (b.taken > 0) counters_.taken.fetch_add(b.taken, std::memory_order_relaxed);
  deliver(b);
  arrived.clear();
}

// Stage 2: select. Takes the datagram (marked taken, its payload moved
// out) when it is plain data of a known tunnel for this node; else leaves it
// as it came.
std::optional<NetPacket> ReceiveSink::select(Batch& b, ReceivedDatagram& item) {
  if (item.payload.len() < protocol::kHeaderLen) return std::nullopt;
  auto it = b.known->find(item.key);
  if (it == b.known->end()) return std::nullopt;
  NetPacket packet = std::move(*NetPacket::create(std::move(item.payload)));
  if (!plain_data_for_us(packet, *b.net)) {
    item.payload = std::move(packet).into_buffer();
    return std::nullopt;
  }
  item.taken = true;
  it->second->touch(b.now);
  ++b.taken;
  return packet;
}

// Stage 3: decode. The TTL rule may drop; a Turn without the FEC flag opens
// into exactly one packet.
void ReceiveSink::decode(Batch& b, const RouteKey& key, NetPacket packet) {
  auto arrival = classify_arrival(packet, b.net);
  if (!arrival || *arrival != Arrival::Local) return;
  auto decoded = inbound::decode(b.decode, inbound::Origin::Peer, std::move(packet));
  if (!decoded) {
    SPDLOG_LOGGER_DEBUG(log(), "drop a packet from {}: {}", key.debug(), decoded.error());
    return;
  }
  for (NetPacket& p : *decoded) {
    if (!fast_type(p.raw_msg_type())) continue;
    const base::Ipv4 source = p.source();
    // A batch mostly carries one flow: the route table's lock is taken
    // once per sender and tunnel, not once per packet. QUIC datagrams prove
    // nothing of the route (as on the tunnel task).
    if (p.raw_msg_type() == uint8_t(MsgType::Turn) &&
        (!b.lifted || b.lifted->first != source || !(b.lifted->second == key))) {
      ctx_.routes->lift_on_arrival(source, key);
      b.lifted.emplace(source, key);
    }
    if (ctx_.delivery) b.arrived.push_back(inbound::Arrived{std::move(p), source});
  }
}

// Stage 4: deliver, the whole batch at once.
void ReceiveSink::deliver(Batch& b) {
  if (b.arrived.empty() || !ctx_.delivery) return;
  if (ctx_.delivery->try_deliver(b.arrived, *b.net)) return;
  auto group = ctx_.group.lock();
  if (!group) return;
  counters_.delivered_later.fetch_add(b.arrived.size(), std::memory_order_relaxed);
  std::vector<inbound::Arrived> waiting(std::make_move_iterator(b.arrived.begin()),
                                        std::make_move_iterator(b.arrived.end()));
  group->spawn(deliver_waiting(ctx_.delivery, std::move(waiting), *b.net));
}

}  // namespace qel_core::tunnel_core::p2p
