/*
 * Builds the data-path plug-in. make_send_context fills the start state's data record with the
 * outbound sender, traffic counters, fragment cache and FEC decoder. parity_sender and
 * make_inbound build on that record and do nothing when it is absent. make_inbound chooses where
 * received packets go (tap device, tun device or internal NAT), wraps the resulting
 * EnhancedInbound in a slot-based Delivery tied to the instance's task group, and hands it to the
 * server side when there is one. What a receive batch cannot deliver at once continues, in order,
 * as a task of the group.
 */
#include "qel_core/enhanced_tunnel/data_path.h"

#include "base/log.h"
#include "corvane/endpoint/service.h"
#include "qel_core/core/task_group.h"
#include "qel_core/enhanced_tunnel/outbound/enhanced_outbound.h"
#include "qel_core/enhanced_tunnel/quic_over/boot.h"
#include "qel_core/fec/fec_decoder.h"
#include "qel_core/tunnel_core/outbound/send.h"
#include "qel_core/tunnel_core/outbound/server_path.h"
#include "qel_core/tunnel_core/server/server_side.h"

namespace qel_core::enhanced_tunnel {

namespace server = tunnel_core::server;

namespace {

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::enhanced_tunnel::data_path");
  return log;
}

using tun::Later;

// What a receive thread could not deliver at once, delivered in order on
// the instance's executor.
boost::asio::awaitable<void> deliver_later(std::shared_ptr<const EnhancedInbound> self, Later later,
                                           protocol::VirtualNetInfo net) {
  // Packets are delivered one at a time in their order; the first failure is logged and ends the
  // task, so the rest of the batch is dropped.
  for (auto& p : later) {
    auto op = self->deliver(std::move(p), net);
    if (auto r = co_await std::move(op); !r) {
      SPDLOG_LOGGER_DEBUG(logger(), "inbound delivery: {}", r.error());
      co_return;
    }
  }
}

class SlotDelivery final : public tunnel_core::inbound::Delivery {
 public:
  SlotDelivery(std::shared_ptr<EnhancedInboundSlot> slot, std::weak_ptr<core::TaskGroup> group)
      : slot_(std::move(slot)), group_(std::move(group)) {}
  boost::asio::awaitable<base::Result<void>> handle(protocol::NetPacket packet,
                                                    protocol::MsgType type, base::Ipv4 source,
                                                    protocol::VirtualNetInfo net) override {
    auto op = EnhancedInbound::handle(*slot_, std::move(packet), type, source, net);
    co_return co_await std::move(op);
  }

  bool try_deliver(std::span<tunnel_core::inbound::Arrived> batch,
                   const protocol::VirtualNetInfo& net) override {
    // An expired group means the instance is gone, and the batch is refused with false.
    if (group_.expired()) return false;
    // The instance's record, once per batch.
    auto self = slot_->load();
    Later later;
    // take_turns handles what it can now and moves the rest into `later`.
    self->take_turns(batch, net, later);
    if (later.empty()) return true;
    // The instance is going when its group is: what waits is dropped then.
    if (auto group = group_.lock()) {
      // Spawned as an ordinary task, so the group's shutdown aborts it. If the group died after
      // the expiry check, the waiting packets are dropped and true is still returned.
      group->spawn(deliver_later(std::move(self), std::move(later), net));
    }
    return true;
  }

 private:
  std::shared_ptr<EnhancedInboundSlot> slot_;
  std::weak_ptr<core::TaskGroup> group_;
};

class Plugin final : public core::DataPathPlugin {
 public:
  base::Result<void> make_send_context(core::StartState& s) override {
    auto data = std::make_shared<tunnel_core::DataPath>();
    data->sender = std::make_shared<tunnel_core::outbound::OutboundSender>();
    // A server path exists only when the context has a server.
    if (s.ctx.server) data->sender->servers = tunnel_core::outbound::make_server_path(s.ctx.server);
    data->sender->cipher = s.cipher.cipher;
    data->sender->counter = s.cipher.counter;
    data->sender->settings = s.settings;
    // The counters read the endpoint's receive-drop count when there is an endpoint; otherwise
    // receive_drops reports 0.
    data->send.traffic = std::make_shared<core::TrafficStats>(
        s.endpoint ? s.endpoint->config.receive_drops : nullptr);
    data->send.sender = data->sender;
    data->send.routes = s.ctx.route_list;
    data->send.fragments = std::make_shared<nat::MappedFragmentCache>();
    data->send.settings = s.settings;
    data->fec_decoder = std::make_shared<fec::FecDecoder>();
    data->decode = {data->sender->cipher.get(), data->fec_decoder.get()};
    s.data = std::move(data);
    return {};
  }

  std::shared_ptr<fec::ParitySender> parity_sender(core::StartState& s) override {
    if (!s.data) return nullptr;
    auto net = s.ctx.virtual_net;
    // The virtual network is read at each call, so parity routing follows later changes; with no
    // virtual network the function yields nullopt.
    return std::make_shared<tunnel_core::outbound::RouteParitySender>(
        s.data->sender, [net] { return net ? net->get() : std::nullopt; });
  }

  static std::optional<QuicInboundSender> quic_inbound(const core::StartState& s) {
    if (!s.quic_over) return std::nullopt;
    return s.quic_over->inbound_tx;
  }

  base::Result<void> make_inbound(core::StartState& s) override {
    if (!s.data) return {};
    auto output = s.local_subnets;
    // Without local subnets, an OutputSubnets is built from the sorted output list, or from an
    // empty list when there is none.
    if (!output) {
      output = std::make_shared<tun::OutputSubnets>(
          s.output_sorted ? s.output_sorted : std::make_shared<const std::vector<base::Ipv4Net>>());
    }
    // Received packets need either a device or the NAT sink; with neither, the instance cannot
    // start.
    if (!s.device_tx && !s.nat_sink) {
      return base::fail(base::ErrorKind::Other, "internal NAT is unavailable in no-device mode");
    }
    // In tun mode the receive threads write into the device themselves
    // while its write loop offers it.
    if (s.device_tx && s.config.device_mode == context::DeviceMode::Tun) {
      s.device_direct = std::make_shared<tun::DeviceDirect>();
    }
    // Tap mode with a device writes frames to the device. Any other mode with a device uses the
    // tun sender, which may write directly through device_direct. With no device, everything goes
    // to the NAT sink.
    tun::TunSender sink = s.device_tx && s.config.device_mode == context::DeviceMode::Tap
                              ? tun::TunSender::tap(output, *s.device_tx)
                          : s.device_tx ? tun::TunSender::tun(output, *s.device_tx, s.device_direct)
                                        : tun::TunSender::nat(s.nat_sink);
    // The same MAC table is shared by the inbound side and the enhanced outbound built below.
    auto macs = std::make_shared<ethernet::MacTable>();
    auto inbound = std::make_shared<EnhancedInbound>(
        EnhancedInbound{std::move(sink), s.nat_sink, quic_inbound(s), s.data->send.traffic,
                        s.settings, s.data->send.fragments});
    inbound->macs = macs;
    if (s.quic_over) inbound->quic_endpoint = s.quic_over->endpoint;
    inbound->tap = s.config.device_mode == context::DeviceMode::Tap;
    // The instance's handle keeps the data path, and so this context, alive.
    inbound->replies =
        std::shared_ptr<const tunnel_core::outbound::OutboundContext>(s.data, &s.data->send);
    s.data->delivery = make_delivery(std::make_shared<EnhancedInboundSlot>(inbound), s.group);
    s.main_inbound = inbound;
    s.device_inbound = inbound;
    s.device_outbound =
        outbound::make_enhanced_outbound(s.ctx.virtual_net, s.data->send, nullptr, std::move(macs));
    if (s.ctx.server) {
      install_server_seams(*s.ctx.server, s.data->delivery);
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<tunnel_core::inbound::Delivery> make_delivery(
    std::shared_ptr<EnhancedInboundSlot> slot, std::weak_ptr<core::TaskGroup> group) {
  return std::make_shared<SlotDelivery>(std::move(slot), std::move(group));
}

void install_server_seams(server::ServerSide& side,
                          std::shared_ptr<tunnel_core::inbound::Delivery> delivery) {
  // The delivery is published as a fresh const holder through the side's store, so a reader gets
  // either the previous delivery or this one.
  side.delivery.store(
      std::make_shared<const std::shared_ptr<tunnel_core::inbound::Delivery>>(std::move(delivery)));
}

std::shared_ptr<core::DataPathPlugin> make_data_path_plugin() { return std::make_shared<Plugin>(); }

}  // namespace qel_core::enhanced_tunnel
