#pragma once
// The forwarding stages' view of the instance's server connections.

#include <memory>

#include "qel_core/tunnel_core/outbound/context.h"

namespace qel_core::tunnel_core::server {
struct ServerSide;
}

namespace qel_core::tunnel_core::outbound {

std::shared_ptr<ServerPath> make_server_path(std::shared_ptr<server::ServerSide> side);

}  // namespace qel_core::tunnel_core::outbound
