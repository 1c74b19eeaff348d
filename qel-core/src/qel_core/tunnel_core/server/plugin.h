#pragma once
// The server side's plug-in of the instance start: its tables, one record
// and send queue per configured server, the registration task, and the fast
// re-registration fan-out.

#include <memory>

#include "qel_core/core/core_services.h"

namespace qel_core::tunnel_core::server {

std::shared_ptr<core::ServerPlugin> make_server_plugin();

}  // namespace qel_core::tunnel_core::server
