/*
 * Delivers the data packets that arrive from the tunnel to the device, the internal NAT or the
 * enhanced tunnel's QUIC endpoint. receive_packet decodes one received packet and passes each data
 * packet to `handle`, which loads the current EnhancedInbound snapshot, counts the traffic, strips
 * the protocol header, runs the ethernet switch step and then sorts by message type. Broadcasts go
 * straight to the sink, QUIC datagrams to the endpoint's queue, and Turn packets through
 * decide_unicast, where the subnet mapping runs and then check_ipv4 chooses between NAT and sink.
 * take_turns is the receive thread's form of `handle` for a whole batch: it never suspends, writes
 * the device packets in one call, and appends what must wait to `later`, which `deliver` carries
 * out afterwards.
 */
#include "qel_core/enhanced_tunnel/inbound.h"

#include <atomic>
#include <chrono>
#include <limits>

#include "base/log.h"
#include "qel_core/enhanced_tunnel/quic_over/quic_socket.h"
#include "qel_core/ethernet/arp.h"
#include "qel_core/ethernet/inbound_step.h"
#include "qel_core/tunnel_core/outbound/device_send.h"
#include "quic/driver.h"

namespace qel_core::enhanced_tunnel {

using protocol::MsgType;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::enhanced_tunnel::inbound");
  return log;
}

const base::log::Logger& quic_logger() {
  static const auto log =
      base::log::get("qel_core::enhanced_tunnel::quic_over::enhanced_io::enhanced_inbound");
  return log;
}

base::Result<void> ok() { return {}; }

// A full QUIC queue drops every datagram that meets it: counted, and told at
// most once a second with the number dropped since the last line, so a burst
// cannot flood the log.
void quic_queue_full(base::Ipv4 source) {
  static std::atomic<uint64_t> dropped{0};
  // The minimum value means no line has been written yet, so the very first full-queue drop is
  // logged at once.
  static std::atomic<int64_t> last_line{std::numeric_limits<int64_t>::min()};
  dropped.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_line.load(std::memory_order_relaxed);
  // Example: a line was written at 5000 ms; a drop at 5600 ms is only counted and returns here,
  // while a drop at 6000 ms or later goes on to log.
  if (last != std::numeric_limits<int64_t>::min() && now - last < 1000) return;
  // When two threads pass the time check together, only the one whose exchange succeeds logs; the
  // other returns, and its drop stays in `dropped` for the next line.
  if (!last_line.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  // exchange(0) reports the drops since the last line and restarts the count in one step, so no
  // drop is counted twice.
  SPDLOG_LOGGER_WARN(quic_logger(),
                     "quic data inbound channel full, dropping packet from {} ({} dropped)", source,
                     dropped.exchange(0, std::memory_order_relaxed));
}

std::unexpected<base::Error> not_ipv4() {
  return base::fail(base::ErrorKind::InvalidData, "EnhancedInbound not ipv4");
}

}  // namespace

base::Result<tun::Prepared> EnhancedInbound::check_ipv4(const View& v,
                                                        base::TransmissionBuffer packet,
                                                        const protocol::VirtualNetInfo& net,
                                                        base::Ipv4 source, bool ethernet) const {
  // The NAT decision is made only when an internal NAT exists and the settings allow it; otherwise
  // every packet goes to sink.prepare unchanged.
  if (nat && !v.settings->no_nat) {
    auto ip = packet.as_slice();
    if (ethernet) {
      auto header = ethernet::parse_ethernet_frame(ip);
      // An ethernet header that cannot be parsed yields a default Prepared, not an error.
      if (!header) return tun::Prepared{};
      // Frames that are not IPv4, such as ARP, never go to the NAT.
      if (header->ether_type != ethernet::kEtherTypeIpv4) {
        return sink.prepare(std::move(packet), net, source, ethernet, v.subnets());
      }
      ip = ip.subspan(header->payload_offset);
    }
    if (ip.size() < 20) return not_ipv4();
    base::Ipv4 dst = protocol::ipv4_destination(ip);
    if (dst != net.ip && !base::Ipv4Net(net.ip, net.prefix_len).contains(dst)) {
      // The NAT takes plain IPv4, so the ethernet header is removed first; if that fails, the
      // packet becomes a default Prepared.
      if (ethernet && !ethernet::strip_ethernet_ipv4(packet)) return tun::Prepared{};
      return tun::Prepared{tun::Prepared::To::Nat, std::move(packet)};
    }
  }
  return sink.prepare(std::move(packet), net, source, ethernet, v.subnets());
}

boost::asio::awaitable<base::Result<void>> EnhancedInbound::deliver(
    tun::Prepared p, protocol::VirtualNetInfo net) const {
  // Only a Nat decision goes to the NAT's send, and only while a NAT exists; every other decision
  // goes to sink.finish.
  if (p.to == tun::Prepared::To::Nat && nat) {
    auto op = nat->send(std::move(p.packet), net);
    co_return co_await std::move(op);
  }
  auto op = sink.finish(std::move(p), net);
  co_return co_await std::move(op);
}

namespace {

// Unicast delivery of one packet: mapped destinations translated first.
// What is to go is appended to `out`; a drop appends nothing.
base::Result<void> decide_unicast(const EnhancedInbound& self, const EnhancedInbound::View& v,
                                  base::TransmissionBuffer payload,
                                  const protocol::VirtualNetInfo& net, base::Ipv4 source,
                                  bool ethernet, tun::Later& out) {
  auto ip = payload.as_slice();
  // Where the IPv4 header starts in the buffer: 0 for a plain packet, past the ethernet header for
  // a frame, so that the translation rewrites the right bytes.
  size_t offset = 0;
  if (ethernet) {
    // Only IPv4 frames are mapped; others go to the sink as they are.
    auto header = ethernet::parse_ethernet_frame(ip);
    // An unparsable frame is dropped as a success and appends nothing.
    if (!header) return {};
    if (header->ether_type != ethernet::kEtherTypeIpv4) {
      auto d = self.check_ipv4(v, std::move(payload), net, source, true);
      if (!d) return std::unexpected(d.error());
      out.push_back(std::move(*d));
      return {};
    }
    offset = header->payload_offset;
    ip = ip.subspan(offset);
  }
  if (ip.size() < 20) return not_ipv4();
  base::Ipv4 dst = protocol::ipv4_destination(ip);
  const auto& s = *v.settings;
  std::optional<base::Ipv4> actual;
  // The destination is mapped only when a non-empty mapping is configured and a fragment cache
  // exists; `actual` is the address that forward gives for the destination.
  if (s.subnet_mapping && !s.subnet_mapping->empty() && self.fragments) {
    actual = context::SubnetMapping::forward(*s.subnet_mapping, dst);
  }
  if (!actual) {
    auto d = self.check_ipv4(v, std::move(payload), net, source, ethernet);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
    return {};
  }
  // The translation can return several buffers; each one gets its own NAT decision, in order.
  auto translated = nat::translate_mapped_packet(*self.fragments, nat::MapDirection::Inbound,
                                                 source, std::move(payload), offset, dst, *actual);
  // An invalid mapped packet is dropped with a debug line and counts as a success, so it does not
  // end the caller's delivery.
  if (!translated) {
    SPDLOG_LOGGER_DEBUG(logger(), "drop invalid inbound mapped IPv4 packet: {}",
                        translated.error());
    return {};
  }
  for (auto& p : *translated) {
    auto d = self.check_ipv4(v, std::move(p), net, source, ethernet);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<base::Result<void>> EnhancedInbound::handle(const EnhancedInboundSlot& slot,
                                                                   protocol::NetPacket packet,
                                                                   MsgType type, base::Ipv4 source,
                                                                   protocol::VirtualNetInfo net) {
  // The snapshot is loaded once, so the whole packet, awaits included, sees one consistent
  // EnhancedInbound even if the slot is replaced meanwhile.
  auto self = slot.load();
  const bool ethernet = packet.is_ethernet_frame();
  // packet.len() is read before the protocol header is removed.
  if (self->traffic) self->traffic->add_rx(source, packet.len());
  base::TransmissionBuffer payload = std::move(packet).into_buffer();
  // Removes the protocol header; a packet shorter than the header returns this error.
  if (auto r = payload.advance_head(protocol::kHeaderLen); !r) co_return r;
  if (ethernet) {
    // Without a MAC table, ethernet-flagged packets are dropped.
    if (!self->macs) co_return ok();
    switch (ethernet::inbound_ethernet_step(payload.as_slice(), source, self->tap, net.ip,
                                            *self->macs)) {
      case ethernet::InboundFrame::Drop:
        co_return ok();
      case ethernet::InboundFrame::AnswerArp: {
        auto reply = ethernet::build_arp_reply(payload.as_slice(), net.ip);
        auto replies = self->replies.lock();
        // If no reply can be built, or the send context is gone, the ARP request is dropped
        // quietly.
        if (!reply || !replies) co_return ok();
        // The ARP reply is sent back to the packet's source node.
        auto op = tunnel_core::outbound::send_ip_packet(*replies, std::move(*reply), source, net);
        co_return co_await std::move(op);
      }
      case ethernet::InboundFrame::Deliver:
        break;
    }
  }

  const View v = self->view();
  tun::Later ready;
  switch (type) {
    // Broadcasts skip the subnet mapping and the NAT decision and go straight to the sink.
    case MsgType::Broadcast:
    case MsgType::ExcludeBroadcast:
      ready.push_back(self->sink.prepare(std::move(payload), net, source, ethernet, v.subnets()));
      break;
    case MsgType::Quic: {
      if (!self->quic) co_return ok();
      // try_send never waits: on Full the datagram is dropped with the rate-limited warning, and
      // on Closed the error ends the packet's delivery.
      auto taken = self->quic->try_send(QuicDatagram{source, std::move(payload)});
      if (taken == base::async::TrySend::Full) {
        quic_queue_full(source);
        co_return ok();
      }
      if (taken == base::async::TrySend::Closed) {
        auto closed = base::fail(base::ErrorKind::Closed, "quic data inbound error");
        closed.error().context("inbound quic");
        co_return closed;
      }
      co_return ok();
    }
    case MsgType::Turn:
      if (auto r = decide_unicast(*self, v, std::move(payload), net, source, ethernet, ready); !r) {
        co_return r;
      }
      break;
    // Any other message type is ignored as a success.
    default:
      co_return ok();
  }
  // In order; the first error ends the list. A device channel with room
  // takes the packet without suspending.
  for (auto& p : ready) {
    // An empty optional means the packet must wait, so it goes through `deliver`; a value is the
    // finished result, and an error in it ends the list.
    if (auto now = self->sink.finish_without_wait(p)) {
      if (!*now) co_return std::move(*now);
      continue;
    }
    auto op = self->deliver(std::move(p), net);
    if (auto r = co_await std::move(op); !r) co_return r;
  }
  co_return ok();
}

void EnhancedInbound::take_turns(std::span<tunnel_core::inbound::Arrived> batch,
                                 const protocol::VirtualNetInfo& net, tun::Later& later) const {
  // The view is taken once for the whole batch, not once per packet.
  const View v = view();
  // The packets for the device, collected for one write; kept per thread so
  // that a batch allocates nothing.
  thread_local std::vector<base::TransmissionBuffer> device;
  // The per-thread vectors keep the previous batch's capacity, so they are cleared first.
  device.clear();
  // Received bytes, counted once per run of one sender.
  std::optional<base::Ipv4> counting;
  uint64_t bytes = 0;
  // Flushes the bytes of the current run of one sender. Example: sources A, A, B, A give three
  // add_rx calls, one for each run: A, then B, then A again.
  auto count = [&] {
    if (traffic && counting && bytes > 0) traffic->add_rx(*counting, bytes);
    bytes = 0;
  };
  // The batch's QUIC datagrams, handed on together at the end.
  thread_local std::vector<QuicDatagram> quic_batch;
  quic_batch.clear();
  tun::Later ready;
  // Once one NAT packet waits, the later ones wait behind it.
  bool nat_waits = false;
  for (auto& [packet, source] : batch) {
    if (counting != source) {
      count();
      counting = source;
    }
    bytes += packet.len();
    // The message type is read while the packet still exists, because into_buffer consumes it.
    const bool quic_datagram = packet.raw_msg_type() == uint8_t(MsgType::Quic);
    base::TransmissionBuffer payload = std::move(packet).into_buffer();
    // A packet too short for the header is skipped without a log line.
    if (auto r = payload.advance_head(protocol::kHeaderLen); !r) continue;
    if (quic_datagram) {
      quic_batch.emplace_back(source, std::move(payload));
      continue;
    }
    // decide_unicast appends, so the list is emptied before each packet.
    ready.clear();
    // The batch carries no ethernet frames, so `ethernet` is false here.
    if (auto r = decide_unicast(*this, v, std::move(payload), net, source, false, ready); !r) {
      // The error only skips this packet; the rest of the batch is still delivered.
      SPDLOG_LOGGER_DEBUG(logger(), "inbound delivery: {}", r.error());
      continue;
    }
    for (auto& p : ready) {
      switch (p.to) {
        case tun::Prepared::To::Drop:
          break;
        case tun::Prepared::To::Device:
          device.push_back(std::move(p.packet));
          break;
        case tun::Prepared::To::Nat:
          // try_send returns a value when it finishes without waiting, and any error is only
          // logged. An empty result, a missing NAT or an earlier wait sends the packet to `later`,
          // which keeps the NAT packets in their order.
          if (!nat_waits && nat) {
            if (auto now = nat->try_send(p.packet, net)) {
              if (!*now) SPDLOG_LOGGER_DEBUG(logger(), "inbound delivery: {}", now->error());
              break;
            }
          }
          nat_waits = true;
          later.push_back(std::move(p));
          break;
      }
    }
  }
  // Flushes the count of the batch's last sender.
  count();
  if (!quic_batch.empty()) {
    take_quic(quic_batch);
    quic_batch.clear();
  }
  // A failed batch write is only logged; take_turns has no result of its own.
  if (auto r = sink.write_batch(device, later); !r) {
    SPDLOG_LOGGER_DEBUG(logger(), "inbound delivery: {}", r.error());
  }
  // The device buffers are released now; the capacity stays for the next batch.
  device.clear();
}

void EnhancedInbound::take_quic(std::vector<QuicDatagram>& batch) const {
  // A live endpoint takes the whole batch in one input call.
  if (auto endpoint = quic_endpoint.lock()) {
    thread_local std::vector<quic::IncomingDatagram> datagrams;
    datagrams.clear();
    for (const auto& [source, payload] : batch) {
      // Each datagram is only a view of the batch's buffer, so the batch must stay alive until
      // input returns.
      datagrams.push_back({quic_over::quic_address(source), payload.as_slice()});
    }
    endpoint->input(datagrams);
    // Clearing leaves no views of the batch's buffers in the per-thread vector.
    datagrams.clear();
    return;
  }
  // The endpoint's queue; its receive task takes the datagrams in batches.
  // A closed queue means the endpoint is gone.
  if (!quic) return;
  for (auto& d : batch) {
    const base::Ipv4 source = d.first;
    // A full queue drops the datagram with the rate-limited warning; a closed queue is not
    // reported.
    if (quic->try_send(std::move(d)) == base::async::TrySend::Full) quic_queue_full(source);
  }
}

boost::asio::awaitable<base::Result<void>> receive_packet(const InboundPath& path,
                                                          protocol::NetPacket packet,
                                                          tunnel_core::inbound::Origin origin,
                                                          protocol::VirtualNetInfo net) {
  // Decoding may yield several data packets from one received packet; a decode error ends the
  // call.
  auto decoded = tunnel_core::inbound::decode(path.decode, origin, std::move(packet));
  if (!decoded) co_return std::unexpected(decoded.error());
  for (auto& p : *decoded) {
    auto type = p.msg_type();
    // Packets whose message type is not known are skipped.
    if (!type) continue;
    base::Ipv4 source = p.source();
    auto op = EnhancedInbound::handle(*path.slot, std::move(p), *type, source, net);
    // The packets are handled in order; the first failure ends the call, and the packets after it
    // are not delivered.
    if (auto r = co_await std::move(op); !r) co_return r;
  }
  co_return ok();
}

}  // namespace qel_core::enhanced_tunnel
