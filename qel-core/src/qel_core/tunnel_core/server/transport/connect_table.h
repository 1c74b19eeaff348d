#pragma once
// How a connection of each transport kind is opened: one entry per
// `ProtocolType`. The connection slot and everything above it see only the
// resulting `MessageConnection`; a new kind adds one entry here.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/tunnel_core/server/transport/config.h"
#include "qel_core/tunnel_core/server/transport/message.h"

namespace qel_core::tunnel_core::server::transport {

using Connector = boost::asio::awaitable<base::Result<std::shared_ptr<MessageConnection>>> (*)(
    const ConnectConfig& config);

// The connector of `kind`; null for a kind that is never connected to
// (`Dynamic`) or not available in this build.
Connector connector_for(context::ProtocolType kind);

}  // namespace qel_core::tunnel_core::server::transport
