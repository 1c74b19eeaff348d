#pragma once
// The one consumer of the QUIC socket's outbound queue: completes each
// packet with the node's own address and sends it on the instance's normal
// routes (through forward error correction when that is on), so that tunnel
// datagrams go the same direct or relayed way as any overlay traffic. The
// packets are neither compressed nor sealed with the packet cipher: QUIC
// protects its own payload. A packet that cannot go is dropped; QUIC's loss
// recovery resends the data.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel_core/core/core_context.h"
#include "qel_core/core/runtime_settings.h"
#include "qel_core/core/traffic_stats.h"
#include "qel_core/enhanced_tunnel/quic_over/quic_socket.h"
#include "qel_core/tunnel_core/outbound/context.h"

namespace qel_core::enhanced_tunnel::quic_over {

struct OutboundTaskContext {
  std::shared_ptr<core::VirtualNetSlot> net;
  std::shared_ptr<core::RuntimeSettingsHandle> settings;
  std::shared_ptr<const tunnel_core::outbound::OutboundSender> sender;
  std::shared_ptr<core::TrafficStats> traffic;
};

// Runs until the queue is closed and drained.
boost::asio::awaitable<void> enhanced_outbound_task(QuicOutboundReceiver queue,
                                                    OutboundTaskContext ctx);

}  // namespace qel_core::enhanced_tunnel::quic_over
