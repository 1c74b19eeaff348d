#pragma once
// The outbound handler of the device read loop: every packet (tun) or frame
// (tap) read from the device is classified (classify.h) and sent on. Its
// state is one immutable record in a swapped slot, loaded once per packet,
// so a replaced state applies from the next packet.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/snapshot.h"
#include "base/error.h"
#include "base/transmission_buffer.h"
#include "qel_core/core/core_context.h"
#include "qel_core/enhanced_tunnel/quic_over/outbound.h"
#include "qel_core/ethernet/mac_table.h"
#include "qel_core/tun/loops.h"
#include "qel_core/tunnel_core/outbound/context.h"

namespace qel_core::enhanced_tunnel::outbound {

struct EnhancedOutboundState {
  std::shared_ptr<core::VirtualNetSlot> virtual_net;
  tunnel_core::outbound::OutboundContext send;
  std::shared_ptr<quic_over::IpStackView> stack;  // null: no user-space stack
  std::shared_ptr<ethernet::MacTable> macs;
};

using EnhancedOutboundSlot = base::async::Snapshot<EnhancedOutboundState>;

class EnhancedOutbound : public tun::OutboundHandler,
                         public std::enable_shared_from_this<EnhancedOutbound> {
 public:
  explicit EnhancedOutbound(std::shared_ptr<EnhancedOutboundSlot> slot) : slot_(std::move(slot)) {}

  // Tun mode: the run-to-completion flow (flow.h) of one device worker.
  std::unique_ptr<tun::OutboundBatch> make_batch(const boost::asio::any_io_executor& ex) override;

  boost::asio::awaitable<base::Result<void>> process(base::TransmissionBuffer packet) override;
  boost::asio::awaitable<base::Result<std::optional<base::TransmissionBuffer>>> process_ethernet(
      base::TransmissionBuffer frame) override;

  // The enhanced tunnel's stack, once it exists (from the next batch on).
  void attach_stack(std::shared_ptr<quic_over::IpStackView> stack);

 private:
  std::shared_ptr<EnhancedOutboundSlot> slot_;
};

// The handler of one instance over its virtual network and send context
// (the enhanced tunnel's stack when there is one). `macs` is the instance's
// one switch table, shared with the inbound delivery that learns into it; a
// table of its own when null.
std::shared_ptr<tun::OutboundHandler> make_enhanced_outbound(
    std::shared_ptr<core::VirtualNetSlot> virtual_net, tunnel_core::outbound::OutboundContext send,
    std::shared_ptr<quic_over::IpStackView> stack = nullptr,
    std::shared_ptr<ethernet::MacTable> macs = nullptr);

}  // namespace qel_core::enhanced_tunnel::outbound
