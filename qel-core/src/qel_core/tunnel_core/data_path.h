#pragma once
// The forwarding data path of one instance, as the core start builds it:
// the send context every sealed send takes, the inbound delivery slot and
// the decode state of the receiving paths.

#include <memory>

#include "qel_core/core/core_services.h"
#include "qel_core/enhanced_tunnel/inbound.h"
#include "qel_core/tunnel_core/outbound/context.h"

namespace qel_core::fec {
class FecDecoder;
}
namespace qel_core::tunnel_core::server {
struct ServerSide;
}

namespace qel_core::tunnel_core {

struct DataPath {
  std::shared_ptr<outbound::OutboundSender> sender;
  outbound::OutboundContext send;
  // Filled at the inbound step; the receiving paths of servers and peers
  // decode with `inbound.decode` and deliver into its slot.
  enhanced_tunnel::InboundPath inbound;
  std::shared_ptr<fec::FecDecoder> fec_decoder;
};

// Puts the delivery into the server side's seam (the server tasks decode
// with their context's cipher and this path's FEC decoder).
void install_server_seams(server::ServerSide& side,
                          std::shared_ptr<enhanced_tunnel::EnhancedInboundSlot> slot);

// The data-path plug-in of the core start.
std::shared_ptr<core::DataPathPlugin> make_data_path_plugin();

}  // namespace qel_core::tunnel_core
