#include "qel_core/tunnel_core/p2p/receive.h"

#include <optional>
#include <utility>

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

// Stage 2: a plain data packet for this node, judged by its header alone
// (nothing changed yet, so a datagram left here reaches the tunnel task as
// it came).
bool plain_data_for_us(const NetPacket& p, const VirtualNetInfo& net) {
  return p.raw_msg_type() == uint8_t(MsgType::Turn) && !p.is_fec() && !p.is_ethernet_frame() &&
         p.destination() == net.ip && p.source() != net.ip;
}

// What `try_deliver` leaves (a delivery that cannot deliver without
// waiting) goes the waiting way.
boost::asio::awaitable<void> deliver_waiting(std::shared_ptr<inbound::Delivery> delivery,
                                             NetPacket packet, MsgType type, base::Ipv4 source,
                                             VirtualNetInfo net) {
  auto op = delivery->handle(std::move(packet), type, source, net);
  if (auto r = co_await std::move(op); !r) {
    SPDLOG_LOGGER_DEBUG(log(), "delivery of a packet from {}: {}", source, r.error());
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

void ReceiveSink::on_batch(std::span<ReceivedDatagram> batch) {
  // Stage 1: what every datagram of the batch is judged against, read once.
  const auto known = ctx_.tunnels->load();
  if (known->empty()) return;
  const auto net = ctx_.net->get();
  if (!net) return;
  const auto now = std::chrono::steady_clock::now();
  const inbound::DecodeContext decode_ctx{ctx_.sealer.cipher.get(), nullptr};

  std::optional<std::pair<base::Ipv4, RouteKey>> lifted;
  for (ReceivedDatagram& item : batch) {
    // Stage 2: select.
    if (item.payload.len() < protocol::kHeaderLen) continue;
    auto it = known->find(item.key);
    if (it == known->end()) continue;
    NetPacket packet = std::move(*NetPacket::create(std::move(item.payload)));
    if (!plain_data_for_us(packet, *net)) {
      item.payload = std::move(packet).into_buffer();
      continue;
    }
    item.taken = true;
    it->second->touch(now);
    counters_.taken.fetch_add(1, std::memory_order_relaxed);

    // Stage 3: decode. The TTL rule may drop; a Turn without the FEC flag
    // opens into exactly one packet.
    auto arrival = classify_arrival(packet, net);
    if (!arrival || *arrival != Arrival::Local) continue;
    auto decoded = inbound::decode(decode_ctx, inbound::Origin::Peer, std::move(packet));
    if (!decoded) {
      SPDLOG_LOGGER_DEBUG(log(), "drop a packet from {}: {}", item.key.debug(), decoded.error());
      continue;
    }

    // Stage 4: deliver.
    for (NetPacket& p : *decoded) {
      const base::Ipv4 source = p.source();
      // A batch mostly carries one flow: the route table's lock is taken
      // once per sender and tunnel, not once per packet.
      if (!lifted || lifted->first != source || !(lifted->second == item.key)) {
        ctx_.routes->lift_on_arrival(source, item.key);
        lifted.emplace(source, item.key);
      }
      if (!ctx_.delivery) continue;
      const auto type = static_cast<MsgType>(p.raw_msg_type());
      if (ctx_.delivery->try_deliver(p, type, source, *net)) continue;
      auto group = ctx_.group.lock();
      if (!group) continue;
      counters_.delivered_later.fetch_add(1, std::memory_order_relaxed);
      group->spawn(deliver_waiting(ctx_.delivery, std::move(p), type, source, *net));
    }
  }
}

}  // namespace qel_core::tunnel_core::p2p
