#include "qel_core/enhanced_tunnel/inbound.h"

#include "base/log.h"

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

std::unexpected<base::Error> not_ipv4() {
  return base::fail(base::ErrorKind::InvalidData, "EnhancedInbound not ipv4");
}

}  // namespace

boost::asio::awaitable<base::Result<void>> EnhancedInbound::check_ipv4(
    base::TransmissionBuffer packet, protocol::VirtualNetInfo net, base::Ipv4 source,
    bool ethernet) const {
  auto s = settings->load();
  if (!s->no_nat && nat && !ethernet) {
    auto ip = packet.as_slice();
    if (ip.size() < 20) co_return not_ipv4();
    base::Ipv4 dst = base::Ipv4::from_bytes(ip.data() + 16);
    if (dst != net.ip && !base::Ipv4Net(net.ip, net.prefix_len).contains(dst)) {
      auto op = nat->send(std::move(packet), net);
      co_return co_await std::move(op);
    }
  }
  auto op = sink.send(std::move(packet), net, source, ethernet);
  co_return co_await std::move(op);
}

boost::asio::awaitable<base::Result<void>> EnhancedInbound::handle(const EnhancedInboundSlot& slot,
                                                                   protocol::NetPacket packet,
                                                                   MsgType type, base::Ipv4 source,
                                                                   protocol::VirtualNetInfo net) {
  auto self = slot.load();
  const bool ethernet = packet.is_ethernet_frame();
  if (self->traffic) self->traffic->add_rx(source, packet.len());
  base::TransmissionBuffer payload = std::move(packet).into_buffer();
  if (auto r = payload.advance_head(protocol::kHeaderLen); !r) co_return r;
  // Ethernet frames need the TAP switch's learning and ARP step, which this
  // node does not run yet: they are dropped.
  if (ethernet) co_return ok();

  switch (type) {
    case MsgType::Broadcast:
    case MsgType::ExcludeBroadcast: {
      auto op = self->sink.send(std::move(payload), net, source, false);
      co_return co_await std::move(op);
    }
    case MsgType::Quic: {
      if (!self->quic) co_return ok();
      auto taken = self->quic->try_send(QuicDatagram{source, std::move(payload)});
      if (taken == base::async::TrySend::Full) {
        SPDLOG_LOGGER_WARN(quic_logger(), "quic data inbound channel full, dropping packet from {}",
                           source);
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
      break;
    default:
      co_return ok();
  }

  auto ip = payload.as_slice();
  if (ip.size() < 20) co_return not_ipv4();
  base::Ipv4 dst = base::Ipv4::from_bytes(ip.data() + 16);
  auto s = self->settings->load();
  std::optional<base::Ipv4> actual;
  if (s->subnet_mapping && self->fragments)
    actual = nat::SubnetMapping::forward(*s->subnet_mapping, dst);
  if (!actual) {
    auto op = self->check_ipv4(std::move(payload), net, source, false);
    co_return co_await std::move(op);
  }
  auto translated = nat::translate_mapped_packet(*self->fragments, nat::MapDirection::Inbound,
                                                 source, std::move(payload), 0, dst, *actual);
  if (!translated) {
    SPDLOG_LOGGER_DEBUG(logger(), "drop invalid inbound mapped IPv4 packet: {}",
                        translated.error());
    co_return ok();
  }
  for (auto& p : *translated) {
    auto op = self->check_ipv4(std::move(p), net, source, false);
    if (auto r = co_await std::move(op); !r) co_return r;
  }
  co_return ok();
}

boost::asio::awaitable<base::Result<void>> receive_packet(const InboundPath& path,
                                                          protocol::NetPacket packet,
                                                          tunnel_core::inbound::Origin origin,
                                                          protocol::VirtualNetInfo net) {
  auto decoded = tunnel_core::inbound::decode(path.decode, origin, std::move(packet));
  if (!decoded) co_return std::unexpected(decoded.error());
  for (auto& p : *decoded) {
    auto type = p.msg_type();
    if (!type) continue;
    base::Ipv4 source = p.source();
    auto op = EnhancedInbound::handle(*path.slot, std::move(p), *type, source, net);
    if (auto r = co_await std::move(op); !r) co_return r;
  }
  co_return ok();
}

}  // namespace qel_core::enhanced_tunnel
