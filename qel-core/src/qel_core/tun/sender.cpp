#include "qel_core/tun/sender.h"

#include "qel_core/ethernet/ethernet_frame.h"
#include "qel_core/tunnel_core/server/subnet_lookup.h"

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
         tunnel_core::server::in_local_subnets(output, dst);
}

boost::asio::awaitable<base::Result<void>> TunSender::to_device(
    base::TransmissionBuffer packet) const {
  auto op = device_->send(std::move(packet));
  bool taken = co_await std::move(op);
  if (!taken) co_return base::fail(base::ErrorKind::Closed, "device channel closed");
  co_return ok();
}

boost::asio::awaitable<base::Result<void>> TunSender::write_ip_packet(
    base::TransmissionBuffer packet, protocol::VirtualNetInfo net, base::Ipv4 source) const {
  std::shared_ptr<const std::vector<base::Ipv4Net>> output;
  if (output_) output = output_->load();
  static const std::vector<base::Ipv4Net> kNone;
  if (!accepts(packet.as_slice(), net, output ? *output : kNone)) co_return ok();
  if (kind_ == Kind::Tap && !ethernet::wrap_ethernet_ipv4(packet, source, net.broadcast, net.ip)) {
    co_return ok();
  }
  auto op = to_device(std::move(packet));
  co_return co_await std::move(op);
}

boost::asio::awaitable<base::Result<void>> TunSender::send(base::TransmissionBuffer payload,
                                                           protocol::VirtualNetInfo net,
                                                           base::Ipv4 source, bool ethernet) const {
  switch (kind_) {
    case Kind::Tun: {
      if (ethernet && !ethernet::strip_ethernet_ipv4(payload)) co_return ok();
      auto op = write_ip_packet(std::move(payload), net, source);
      co_return co_await std::move(op);
    }
    case Kind::Tap: {
      if (ethernet) {
        auto op = to_device(std::move(payload));
        co_return co_await std::move(op);
      }
      auto op = write_ip_packet(std::move(payload), net, source);
      co_return co_await std::move(op);
    }
    case Kind::Nat: {
      if (ethernet && !ethernet::strip_ethernet_ipv4(payload)) co_return ok();
      auto op = nat_->send(std::move(payload), net);
      co_return co_await std::move(op);
    }
  }
  co_return ok();
}

}  // namespace qel_core::tun
