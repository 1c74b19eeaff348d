#pragma once
// The TCP NAT: every TCP connection the internal NAT's stack terminates is
// re-opened from this host to the destination the peer asked for, and the
// two are spliced both ways (half-closes carried across). Past
// NatLimits::tcp_connections a new connection is reset (counted, warned
// once per episode).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/socket_addr.h"
#include "qel_core/nat/udp_nat.h"

namespace netstack {
class TcpListener;
class TcpStream;
}  // namespace netstack

namespace qel_core::nat {

class InternalNat;

// Where a connection to `dst` is re-opened: without a device the node's own
// virtual address is served by this host's loopback.
base::SocketAddr tcp_nat_target(const InternalNat& nat, const base::SocketAddr& dst);

// Accepts until aborted (or the stack is gone) and starts one stream task
// per connection through `spawn`.
boost::asio::awaitable<void> tcp_nat_accept_task(netstack::TcpListener listener,
                                                 std::shared_ptr<InternalNat> nat, Spawn spawn);

}  // namespace qel_core::nat
