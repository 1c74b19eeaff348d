#pragma once
// The TCP NAT: every TCP connection the internal NAT's stack terminates is
// re-opened from this host to the destination the peer asked for, and the
// two are spliced both ways (half-closes carried across). Past
// NatLimits::tcp_connections a new connection is reset (counted, warned
// once per episode).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/socket_addr.h"
#include "qel_core/nat/udp_nat.h"

namespace quic {
class RecvStream;
class SendStream;
}  // namespace quic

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

// Where a peer's stream is connected: an address, or "host:port" text.
using NatDestination = std::variant<base::SocketAddr, std::string>;

// The addresses of a destination: an address is itself; "host:port" text
// is resolved by the system's resolver (off the executor's threads), every
// address in the resolver's order.
boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::tcp::endpoint>>>
resolve_nat_destination(const NatDestination& destination);

// Connects the destination from this host (every resolved address in turn,
// `connect_timeout` each, pinned to `index`) and splices the connection to
// the stream until both directions have ended. Bytes (stream -> host,
// host -> stream), or the connect or copy error; a connect error carries
// "error connecting to NAT destination".
boost::asio::awaitable<base::Result<std::pair<uint64_t, uint64_t>>> connect_nat_destination(
    quic::RecvStream& recv, quic::SendStream& send, NatDestination destination,
    std::optional<uint32_t> index,
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));

}  // namespace qel_core::nat
