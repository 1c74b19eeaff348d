#pragma once
// TCP connections the device diverted into the tunnel's stack, each carried
// to the node that serves its destination as one bidirectional stream: a Tcp
// handshake naming the application's address and the destination, then the
// bytes both ways, a half-close carried across, until both directions are
// done or the first error.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "netstack/tcp.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_service.h"
#include "qel_core/enhanced_tunnel/quic_over/flow_timings.h"
#include "qel_core/enhanced_tunnel/quic_over/streams.h"

namespace qel_core::enhanced_tunnel::quic_over {

// Accepts every connection the stack terminates and starts one
// tcp_stream_handle per connection; a failed accept is logged ("tcp_listen
// {}") and accepting goes on after a pause. Ends when the stack closes.
boost::asio::awaitable<void> tcp_listen_task(netstack::TcpListener listener,
                                             std::shared_ptr<StreamOpener> opener, FlowSpawn spawn,
                                             FlowTimings timings = {},
                                             size_t copy_chunk = kFlowCopyChunk);

// One connection to its end; a failure before the splice is logged ("TCP
// stream handle failed with error: {},addr={}").
boost::asio::awaitable<void> tcp_stream_handle(netstack::TcpAccepted accepted,
                                               std::shared_ptr<StreamOpener> opener,
                                               size_t copy_chunk = kFlowCopyChunk);

}  // namespace qel_core::enhanced_tunnel::quic_over
