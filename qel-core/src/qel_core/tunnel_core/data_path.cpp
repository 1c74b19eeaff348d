/*
 * Builds one instance's data path as a plugin of the start sequence. `make_send_context` creates
 * the DataPath, with its outbound sender, send context, fragment cache and FEC decoder, and stores
 * it in the start state. `parity_sender` and `make_inbound` do nothing while that is absent, so it
 * must run first. `make_inbound` picks the sink by device mode, builds the enhanced inbound
 * handler that serves as both main and device inbound, and builds the device outbound handler.
 * When a server side exists, it also installs a delivery that hands the server's received packets
 * to the inbound slot.
 */
#include "qel_core/tunnel_core/data_path.h"

#include "base/log.h"
#include "qel_core/enhanced_tunnel/outbound/enhanced_outbound.h"
#include "qel_core/fec/fec_decoder.h"
#include "qel_core/tunnel_core/outbound/send.h"
#include "qel_core/tunnel_core/outbound/server_path.h"
#include "qel_core/tunnel_core/server/server_side.h"

namespace qel_core::tunnel_core {

namespace {

// Adapts the server side's delivery interface to `EnhancedInbound::handle`, passing each packet,
// its type, source and net to the slot it holds.
class Delivery final : public server::InboundDelivery {
 public:
  explicit Delivery(std::shared_ptr<enhanced_tunnel::EnhancedInboundSlot> slot)
      : slot_(std::move(slot)) {}
  boost::asio::awaitable<base::Result<void>> handle(protocol::NetPacket packet,
                                                    protocol::MsgType type, base::Ipv4 source,
                                                    protocol::VirtualNetInfo net) override {
    auto op =
        enhanced_tunnel::EnhancedInbound::handle(*slot_, std::move(packet), type, source, net);
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<enhanced_tunnel::EnhancedInboundSlot> slot_;
};

class Plugin final : public core::DataPathPlugin {
 public:
  base::Result<void> make_send_context(core::StartState& s) override {
    auto data = std::make_shared<DataPath>();
    data->sender = std::make_shared<outbound::OutboundSender>();
    // The server path exists only when the context has a server; otherwise `servers` stays unset.
    if (s.ctx.server) data->sender->servers = outbound::make_server_path(s.ctx.server);
    data->sender->cipher = s.cipher.cipher;
    data->sender->counter = s.cipher.counter;
    data->sender->settings = s.settings;
    data->send.traffic = std::make_shared<core::TrafficStats>();
    data->send.sender = data->sender;
    data->send.routes = s.ctx.route_list;
    data->send.fragments = std::make_shared<nat::MappedFragmentCache>();
    data->send.settings = s.settings;
    data->fec_decoder = std::make_shared<fec::FecDecoder>();
    // The decode context holds plain pointers; the sender's cipher and this DataPath's decoder own
    // what they point to.
    data->inbound.decode = {data->sender->cipher.get(), data->fec_decoder.get()};
    s.data = std::move(data);
    return {};
  }

  std::shared_ptr<fec::ParitySender> parity_sender(core::StartState& s) override {
    if (!s.data) return nullptr;
    auto net = s.ctx.virtual_net;
    // The lambda keeps the virtual-net handle and reads the current net on each call, giving
    // nullopt while there is none.
    return std::make_shared<outbound::RouteParitySender>(
        s.data->sender, [net] { return net ? net->get() : std::nullopt; });
  }

  base::Result<void> make_inbound(core::StartState& s) override {
    if (!s.data) return {};
    // The output subnets start as the sorted list, or as an empty list when none is configured.
    auto output = std::make_shared<tun::OutputSubnets>(
        s.output_sorted ? s.output_sorted : std::make_shared<const std::vector<base::Ipv4Net>>());
    // Tap needs both a device channel and tap mode. A channel without tap mode gives Tun with no
    // direct writer. No channel gives a Nat sender whose NAT sink is null, so `finish` drops
    // NAT-bound packets with Ok.
    tun::TunSender sink = s.device_tx && s.config.device_mode == context::DeviceMode::Tap
                              ? tun::TunSender::tap(output, *s.device_tx)
                          : s.device_tx ? tun::TunSender::tun(output, *s.device_tx)
                                        : tun::TunSender::nat(nullptr);
    // The same MAC table is shared by the inbound handler and the device outbound handler.
    auto macs = std::make_shared<ethernet::MacTable>();
    auto inbound = std::make_shared<enhanced_tunnel::EnhancedInbound>(
        enhanced_tunnel::EnhancedInbound{std::move(sink), nullptr, std::nullopt,
                                         s.data->send.traffic, s.settings, s.data->send.fragments});
    inbound->macs = macs;
    inbound->tap = s.config.device_mode == context::DeviceMode::Tap;
    // The instance's handle keeps the data path, and so this context, alive.
    inbound->replies = std::shared_ptr<const outbound::OutboundContext>(s.data, &s.data->send);
    // This slot is what `Delivery` forwards to, for the server side and for the DataPath.
    s.data->inbound.slot = std::make_shared<enhanced_tunnel::EnhancedInboundSlot>(inbound);
    s.main_inbound = inbound;
    s.device_inbound = inbound;
    s.device_outbound = enhanced_tunnel::outbound::make_enhanced_outbound(
        s.ctx.virtual_net, s.data->send, nullptr, std::move(macs));
    if (s.ctx.server) {
      install_server_seams(*s.ctx.server, s.data->inbound.slot);
    }
    return {};
  }
};

}  // namespace

void install_server_seams(server::ServerSide& side,
                          std::shared_ptr<enhanced_tunnel::EnhancedInboundSlot> slot) {
  // The delivery is replaced as a whole by `store`, so readers see either the previous delivery or
  // this one.
  side.delivery.store(std::make_shared<const std::shared_ptr<server::InboundDelivery>>(
      std::make_shared<Delivery>(std::move(slot))));
}

// Each call returns a new plugin; it keeps no state of its own, only what it writes into the
// StartState.
std::shared_ptr<core::DataPathPlugin> make_data_path_plugin() { return std::make_shared<Plugin>(); }

}  // namespace qel_core::tunnel_core
