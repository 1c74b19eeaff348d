#pragma once
// The accepting side of the enhanced tunnel: one loop takes the connections
// other nodes open on the tunnel's endpoint (the engine has already checked
// their certificate and holds the listener's caps on handshakes and
// connections per peer), one task per connection takes the streams the peer
// opens, and one task per stream hands it to the stream service. Every task
// runs in the enhanced tunnel's group, so the instance's stop ends them all.
// Without a service, each stream is reset.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qel_core/core/task_group.h"
#include "qel_core/enhanced_tunnel/quic_over/streams.h"
#include "quic/driver.h"

namespace qel_core::enhanced_tunnel::quic_over {

struct ServerContext {
  std::shared_ptr<quic::Driver> endpoint;
  std::weak_ptr<core::TaskGroup> group;
  std::shared_ptr<StreamService> service;  // null: every stream is reset
};

// Ends when the endpoint is closed ("quic server closed"). Incoming
// connections whose handshake failed are logged by a task of its own, once
// per episode ("connect: {},remote_addr={}" for the first failure; the first
// accepted connection after it ends the episode).
boost::asio::awaitable<void> quic_server_accept_loop(ServerContext ctx);

// Serves one established connection until it ends ("quic close: {},{}").
boost::asio::awaitable<void> quic_connection_handle(std::shared_ptr<quic::Session> session,
                                                    ServerContext ctx);

}  // namespace qel_core::enhanced_tunnel::quic_over
