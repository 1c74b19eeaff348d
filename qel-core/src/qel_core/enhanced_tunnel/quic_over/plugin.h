#pragma once
// The enhanced tunnel as a plug-in of the instance start: it boots the
// tunnel (boot.h) at its step and hands the endpoint to the instance.

#include <memory>

#include "qel_core/core/core_services.h"
#include "qel_core/enhanced_tunnel/quic_over/boot.h"
#include "qel_core/enhanced_tunnel/quic_over/streams.h"

namespace qel_core::enhanced_tunnel::quic_over {

// `service` serves the streams peers open; null resets them.
std::shared_ptr<core::EnhancedTunnelPlugin> make_enhanced_tunnel_plugin(
    std::shared_ptr<StreamService> service = nullptr, QuicTimings timings = {});

}  // namespace qel_core::enhanced_tunnel::quic_over
