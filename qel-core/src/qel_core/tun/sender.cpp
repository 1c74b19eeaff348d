/*
 * Implements the inbound sink. The three factories fix the kind and set only the members it uses:
 * output subnets, device channel, direct writer or NAT sink. `prepare` decides for each payload
 * whether it is dropped, written to the device or handed to the NAT, turning frames into IPv4
 * packets or back as the mode needs. `finish_without_wait` and `write_batch` place device packets
 * without waiting, while `finish` and `to_device` do the sends that wait. With a direct writer,
 * every packet entering the channel is counted as queued first, so `write_batch` writes into the
 * device only while `direct_` reports idle.
 */
#include "qel_core/tun/sender.h"

#include "base/log.h"
#include "qel_core/context/subnet_lookup.h"
#include "qel_core/ethernet/ethernet_frame.h"
#include "qel_core/protocol/net_packet.h"

namespace qel_core::tun {

namespace {

const base::log::Logger& log() {
  static const auto l = base::log::get("qel_core::tun::sender");
  return l;
}

base::Result<void> ok() { return {}; }

base::Result<void> channel_closed() {
  return base::fail(base::ErrorKind::Closed, "device channel closed");
}

}  // namespace

TunSender TunSender::tun(std::shared_ptr<OutputSubnets> output, DeviceChannelSender device,
                         std::shared_ptr<DeviceDirect> direct) {
  TunSender s(Kind::Tun);
  s.output_ = std::move(output);
  s.device_.emplace(std::move(device));
  s.direct_ = std::move(direct);
  return s;
}

TunSender TunSender::tap(std::shared_ptr<OutputSubnets> output, DeviceChannelSender device) {
  TunSender s(Kind::Tap);
  s.output_ = std::move(output);
  s.device_.emplace(std::move(device));
  return s;
}

TunSender TunSender::nat(std::shared_ptr<InternalNatSink> nat) {
  TunSender s(Kind::Nat);
  s.nat_ = std::move(nat);
  return s;
}

bool TunSender::accepts(std::span<const uint8_t> packet, const protocol::VirtualNetInfo& net,
                        std::span<const base::Ipv4Net> output) {
  // Fewer than 20 bytes cannot hold an IPv4 header, and the version is the top four bits of the
  // first byte: 0x45 gives 4 and passes, 0x60 gives 6 and is refused.
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return false;
  base::Ipv4 dst = protocol::ipv4_destination(packet);
  base::Ipv4Net own(net.ip, net.prefix_len);
  // Any destination outside the node's own net that is neither multicast nor broadcast nor in an
  // output subnet is dropped.
  return own.contains(dst) || dst.is_multicast() || dst.is_broadcast() || dst == net.broadcast ||
         context::in_local_subnets(output, dst);
}

boost::asio::awaitable<base::Result<void>> TunSender::to_device(base::TransmissionBuffer packet,
                                                                DeviceDirect::Ticket queued) const {
  // Counted from before it waits: a direct write must not overtake it.
  if (direct_ && !queued) {
    direct_->queued(1);
    // The ticket now carries the count across the wait; only a channel that takes the packet
    // reaches `handed_over`.
    queued = DeviceDirect::adopt(direct_);
  }
  auto op = device_->send(std::move(packet));
  bool taken = co_await std::move(op);
  if (!taken) co_return channel_closed();
  queued.handed_over();
  co_return ok();
}

std::shared_ptr<const std::vector<base::Ipv4Net>> TunSender::output() const {
  // A Nat sender has no output subnets; `prepare` then uses an empty span, so only own-net,
  // multicast and broadcast destinations pass.
  if (output_) return output_->load();
  return nullptr;
}

Prepared TunSender::prepare(base::TransmissionBuffer payload, const protocol::VirtualNetInfo& net,
                            base::Ipv4 source, bool ethernet) const {
  const auto now = output();
  return prepare(std::move(payload), net, source, ethernet,
                 now ? std::span<const base::Ipv4Net>(*now) : std::span<const base::Ipv4Net>());
}

Prepared TunSender::prepare(base::TransmissionBuffer payload, const protocol::VirtualNetInfo& net,
                            base::Ipv4 source, bool ethernet,
                            std::span<const base::Ipv4Net> output) const {
  using To = Prepared::To;
  // Nat skips the acceptance rule; a frame that is not IPv4 fails the strip and is dropped.
  if (kind_ == Kind::Nat) {
    if (ethernet && !ethernet::strip_ethernet_ipv4(payload)) return {};
    return {To::Nat, std::move(payload)};
  }
  if (ethernet) {
    // Tap writes received frames as they are, unchecked; Tun checks only the IPv4 packet inside.
    if (kind_ == Kind::Tap) return {To::Device, std::move(payload)};
    if (!ethernet::strip_ethernet_ipv4(payload)) return {};
  }
  if (!accepts(payload.as_slice(), net, output)) return {};
  // The accepted IPv4 packet gets an ethernet header built from `source`, the net's broadcast and
  // its own IP; if wrapping fails, the packet is dropped.
  if (kind_ == Kind::Tap && !ethernet::wrap_ethernet_ipv4(payload, source, net.broadcast, net.ip)) {
    return {};
  }
  return {To::Device, std::move(payload)};
}

std::optional<base::Result<void>> TunSender::finish_without_wait(Prepared& p) const {
  switch (p.to) {
    case Prepared::To::Drop:
      return ok();
    case Prepared::To::Nat:
      return std::nullopt;
    case Prepared::To::Device:
      break;
  }
  // Counted before it is in the channel; the write loop counts it off once
  // it is written. A packet that must wait keeps its count (its ticket).
  const bool counting = direct_ && !p.queued;
  if (counting) direct_->queued(1);
  switch (device_->try_send(std::move(p.packet))) {
    case base::async::TrySend::Ok:
      p.queued.handed_over();
      return ok();
    case base::async::TrySend::Closed:
      // The packet will never reach the write loop, so the count added above is taken back.
      if (counting) direct_->written(1);
      return channel_closed();
    case base::async::TrySend::Full:
      break;
  }
  // Full: the count moves into the ticket, so `to_device` does not count this packet a second
  // time.
  if (counting) p.queued = DeviceDirect::adopt(direct_);
  return std::nullopt;
}

base::Result<void> TunSender::write_batch(std::span<base::TransmissionBuffer> packets,
                                          Later& later) const {
  size_t from = 0;
  // Direct writes happen only in Tun mode, with a direct writer, a non-empty batch, and nothing
  // queued ahead in the channel.
  if (direct_ && kind_ == Kind::Tun && !packets.empty() && direct_->idle()) {
    if (const auto hold = direct_->hold()) {
      // `done()` counts the packets handled from the front: with 10 packets and 6 done, packets 6
      // to 9 go on to the channel.
      const auto w = hold.tun().write_by_flow(packets);
      direct_->count_direct(w.written);
      if (w.dropped > 0) {
        SPDLOG_LOGGER_DEBUG(log(), "device write dropped {} packet(s): {}", w.dropped, *w.error);
      }
      // The rest (a full device queue, or a device that is gone, which
      // the write loop will meet too) takes the channel.
      from = w.done();
      if (from < packets.size()) {
        SPDLOG_LOGGER_DEBUG(log(), "device took {} of {} packets at once: {}", from, packets.size(),
                            w.error ? w.error->full() : std::string());
      }
    }
  }
  // Once one packet finds the channel full, every later one goes to `later` as well, so none
  // overtakes it in the channel.
  bool waiting = false;
  for (size_t i = from; i < packets.size(); ++i) {
    Prepared p{Prepared::To::Device, std::move(packets[i])};
    if (!waiting) {
      if (auto now = finish_without_wait(p)) {
        // A closed channel ends the batch at once; the packets after this one are not handed on.
        if (!*now) return *now;
        continue;
      }
      waiting = true;
    }
    later.push_back(std::move(p));
  }
  return ok();
}

boost::asio::awaitable<base::Result<void>> TunSender::finish(Prepared p,
                                                             protocol::VirtualNetInfo net) const {
  switch (p.to) {
    case Prepared::To::Drop:
      co_return ok();
    case Prepared::To::Nat: {
      // Until the NAT exists, its packets are dropped with Ok.
      if (!nat_) co_return ok();
      auto op = nat_->send(std::move(p.packet), net);
      co_return co_await std::move(op);
    }
    case Prepared::To::Device:
      break;
  }
  auto op = to_device(std::move(p.packet), std::move(p.queued));
  co_return co_await std::move(op);
}

boost::asio::awaitable<base::Result<void>> TunSender::write_ip_packet(
    base::TransmissionBuffer packet, protocol::VirtualNetInfo net, base::Ipv4 source) const {
  auto prepared = prepare(std::move(packet), net, source, false);
  if (kind_ == Kind::Nat) co_return ok();  // a device write on a node without device
  auto op = finish(std::move(prepared), net);
  co_return co_await std::move(op);
}

boost::asio::awaitable<base::Result<void>> TunSender::send(base::TransmissionBuffer payload,
                                                           protocol::VirtualNetInfo net,
                                                           base::Ipv4 source, bool ethernet) const {
  // This overload of `prepare` loads the output subnets once for this one payload.
  auto prepared = prepare(std::move(payload), net, source, ethernet);
  auto op = finish(std::move(prepared), net);
  co_return co_await std::move(op);
}

}  // namespace qel_core::tun
