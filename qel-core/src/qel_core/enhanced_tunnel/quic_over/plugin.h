#pragma once
// The enhanced tunnel as a plug-in of the instance start: it boots the
// tunnel (boot.h) at its step and hands the endpoint to the instance.

#include <functional>
#include <memory>

#include "qel_core/core/core_services.h"
#include "qel_core/enhanced_tunnel/quic_over/boot.h"
#include "qel_core/enhanced_tunnel/quic_over/streams.h"

namespace qel_core::enhanced_tunnel::quic_over {

// The configured port mappings, bound once the QUIC client exists; an error
// fails the start. They sit above the tunnel, so the wiring supplies them.
using MappingStarter =
    std::function<base::Result<void>(core::StartState&, std::shared_ptr<StreamOpener>)>;

// `service` serves the streams peers open; null serves them with the
// instance's flows and port-mapping targets.
std::shared_ptr<core::EnhancedTunnelPlugin> make_enhanced_tunnel_plugin(
    std::shared_ptr<StreamService> service = nullptr, QuicTimings timings = {},
    MappingStarter mappings = {});

}  // namespace qel_core::enhanced_tunnel::quic_over
