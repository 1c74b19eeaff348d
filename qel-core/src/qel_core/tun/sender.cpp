#include "qel_core/tun/sender.h"

#include "qel_core/context/subnet_lookup.h"
#include "qel_core/ethernet/ethernet_frame.h"

namespace qel_core::tun {

namespace {

base::Result<void> ok() { return {}; }

}  // namespace

TunSender TunSender::tun(std::shared_ptr<OutputSubnets> output, DeviceChannelSender device) {
  TunSender s(Kind::Tun);
  s.output_ = std::move(output);
  s.device_.emplace(std::move(device));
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
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return false;
  base::Ipv4 dst = base::Ipv4::from_bytes(packet.data() + 16);
  base::Ipv4Net own(net.ip, net.prefix_len);
  return own.contains(dst) || dst.is_multicast() || dst.is_broadcast() || dst == net.broadcast ||
         context::in_local_subnets(output, dst);
}

boost::asio::awaitable<base::Result<void>> TunSender::to_device(
    base::TransmissionBuffer packet) const {
  auto op = device_->send(std::move(packet));
  bool taken = co_await std::move(op);
  if (!taken) co_return base::fail(base::ErrorKind::Closed, "device channel closed");
  co_return ok();
}

Prepared TunSender::prepare(base::TransmissionBuffer payload, const protocol::VirtualNetInfo& net,
                            base::Ipv4 source, bool ethernet) const {
  using To = Prepared::To;
  if (kind_ == Kind::Nat) {
    if (ethernet && !ethernet::strip_ethernet_ipv4(payload)) return {};
    return {To::Nat, std::move(payload)};
  }
  if (ethernet) {
    if (kind_ == Kind::Tap) return {To::Device, std::move(payload)};
    if (!ethernet::strip_ethernet_ipv4(payload)) return {};
  }
  std::shared_ptr<const std::vector<base::Ipv4Net>> output;
  if (output_) output = output_->load();
  static const std::vector<base::Ipv4Net> kNone;
  if (!accepts(payload.as_slice(), net, output ? *output : kNone)) return {};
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
  switch (device_->try_send(std::move(p.packet))) {
    case base::async::TrySend::Ok:
      return ok();
    case base::async::TrySend::Closed:
      return base::fail(base::ErrorKind::Closed, "device channel closed");
    case base::async::TrySend::Full:
      break;
  }
  return std::nullopt;
}

boost::asio::awaitable<base::Result<void>> TunSender::finish(Prepared p,
                                                             protocol::VirtualNetInfo net) const {
  switch (p.to) {
    case Prepared::To::Drop:
      co_return ok();
    case Prepared::To::Nat: {
      if (!nat_) co_return ok();
      auto op = nat_->send(std::move(p.packet), net);
      co_return co_await std::move(op);
    }
    case Prepared::To::Device:
      break;
  }
  auto op = to_device(std::move(p.packet));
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
  auto prepared = prepare(std::move(payload), net, source, ethernet);
  auto op = finish(std::move(prepared), net);
  co_return co_await std::move(op);
}

}  // namespace qel_core::tun
