#pragma once
// The conflict rules between a configuration about to start and the other
// starting or running ones: same server and network without distinct device
// identifiers, and overlapping tunnel listeners.

#include <optional>
#include <string>
#include <vector>

#include "base/socket_addr.h"
#include "qel_core/context/start_config.h"

namespace qel_web {

// The addresses a configuration's tunnel listeners occupy: `tunnel_addr`
// (port of its first entry) or `tunnel_port`, completed with the unspecified
// IPv4 and IPv6 addresses on that port; empty without either or with port 0.
std::vector<base::SocketAddr> tunnel_listen_set(const qel_core::context::StartConfig& config);

// The conflict message of `own` against `other`, or none.
std::optional<std::string> start_conflict(const qel_core::context::StartConfig& own,
                                          const qel_core::context::StartConfig& other);

}  // namespace qel_web
