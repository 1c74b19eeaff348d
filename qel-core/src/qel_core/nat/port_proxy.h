#pragma once
// The serving end of a port mapping: a peer's stream whose handshake names a
// host and port (TcpPort, UdpPort) is connected to that target from this
// node, when the node's `allow_mapping` setting lets it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "qel_core/nat/internal_nat.h"
#include "qel_core/nat/tcp_nat.h"
#include "qel_core/protocol/virtual_net_info.h"

namespace quic {
class RecvStream;
class SendStream;
}  // namespace quic

namespace qel_core::nat {

// Where a port-mapping stream goes, or why it is closed without a target.
struct PortTarget {
  enum class Kind {
    NotEnabled,     // the node does not allow mapping (logged, no error)
    InsideNetwork,  // without a device: another address of the virtual network
    Connect,        // `destination`
  };
  Kind kind = Kind::Connect;
  NatDestination destination;
};

// The target of a stream towards `dst_host`:`dst_port`. Without a device an
// IPv4 text that is the node's own virtual address means this host's
// loopback, and another address of the virtual network is not served; every
// other host (and every host in device mode) is the text "host:port" for
// the system's resolver. Fails with "no network" when a device-less node
// has no virtual network yet and the host is an IPv4 address, and for a host
// that no resolver could take (NUL or control characters).
base::Result<PortTarget> choose_port_target(bool allow_mapping, bool no_device,
                                            const std::optional<protocol::VirtualNetInfo>& net,
                                            std::string_view dst_host, uint16_t dst_port);

// Relays a UdpPort stream: each frame from `recv` is one datagram to the
// target (the first address it resolves to) from a socket connected to it,
// each datagram from the target one frame on `send`. Ends successfully when
// the peer finishes its side; errors of one datagram (an ICMP report, a
// full buffer) pass, every other socket, stream or framing error ends it.
// Both directions run on the caller's executor, which must be a strand (a
// task of a TaskGroup runs on one).
boost::asio::awaitable<base::Result<void>> relay_udp_stream(quic::RecvStream& recv,
                                                            quic::SendStream& send,
                                                            NatDestination target,
                                                            std::optional<uint32_t> index);

struct PortProxyContext {
  std::optional<uint32_t> outbound_if_index;
  // The node's `allow_mapping` setting, asked afresh per stream (empty: off).
  std::function<bool()> mapping_allowed;
  NetInfoSource net_info;
  bool no_device = false;

  // The stream's result: success also for a refused mapping (the stream is
  // closed), an error for a failed target or relay.
  boost::asio::awaitable<base::Result<void>> serve_tcp(quic::RecvStream& recv,
                                                       quic::SendStream& send, std::string dst_host,
                                                       uint16_t dst_port) const;
  boost::asio::awaitable<base::Result<void>> serve_udp(quic::RecvStream& recv,
                                                       quic::SendStream& send, std::string dst_host,
                                                       uint16_t dst_port) const;
};

}  // namespace qel_core::nat
