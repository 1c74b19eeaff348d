#pragma once
// The data-path plug-in of the core start: builds the send context, the
// device-side inbound handler and the one delivery of received data packets
// that the server and peer sides are given.

#include <memory>

#include "qel_core/core/core_services.h"
#include "qel_core/enhanced_tunnel/inbound.h"
#include "qel_core/tunnel_core/data_path.h"

namespace qel_core::tunnel_core::server {
struct ServerSide;
}

namespace qel_core::enhanced_tunnel {

// The delivery of received data packets into the inbound slot's handler.
// What a receive thread cannot deliver at once waits in a task of `group`;
// without a group, receive threads leave every packet to `handle`.
std::shared_ptr<tunnel_core::inbound::Delivery> make_delivery(
    std::shared_ptr<EnhancedInboundSlot> slot, std::weak_ptr<core::TaskGroup> group = {});

// Puts the delivery into the server side's seam (the server tasks decode
// with their context's cipher and the data path's FEC decoder).
void install_server_seams(tunnel_core::server::ServerSide& side,
                          std::shared_ptr<tunnel_core::inbound::Delivery> delivery);

std::shared_ptr<core::DataPathPlugin> make_data_path_plugin();

}  // namespace qel_core::enhanced_tunnel
