#pragma once
// The datagram port of the enhanced tunnel's QUIC endpoint: no UDP socket of
// its own, every datagram travels as the payload of one overlay packet of
// type 17 on the instance's data path. Peers are addressed by their virtual
// IPv4 address and the fixed port 10000; the socket claims 127.0.0.1:10000.
// The port exists only so that the engine sees ordinary socket addresses.
//
// Out: each datagram becomes a packet (16-byte overlay header with type 17,
// TTL 15, no source yet, the peer as destination, then the datagram). With
// `send_directly` the packets for a direct UDP tunnel are sent on the calling
// thread (QuicSend, one sendmmsg per batch); the others are queued for the
// outbound task. A full queue is back-pressure: the one datagram that
// met it waits in the socket and the engine is told "full" until it went in.
// In: the inbound delivery queues (source, payload) pairs; the engine takes
// them in batches.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/async/stop.h"
#include "base/error.h"
#include "base/ipv4.h"
#include "base/socket_addr.h"
#include "qel_core/enhanced_tunnel/inbound.h"
#include "qel_core/protocol/net_packet.h"
#include "quic/datagram_port.h"

namespace qel_core::enhanced_tunnel::quic_over {

inline constexpr uint16_t kQuicPort = 10000;
inline constexpr size_t kQuicChannelCapacity = 256;
// Payload of one tunnel datagram: the overlay's packets stay within the
// device MTU; probing for more is off.
inline constexpr size_t kQuicMaxPayload = 1300;

// (destination node, packet) for the outbound task.
using QuicOutbound = std::pair<base::Ipv4, protocol::NetPacket>;
using QuicOutboundSender = base::async::Sender<QuicOutbound>;
using QuicOutboundReceiver = base::async::Receiver<QuicOutbound>;
using QuicInboundReceiver = base::async::Receiver<QuicDatagram>;

// The overlay packet of one datagram to `peer`: header then bytes.
protocol::NetPacket quic_packet(base::Ipv4 peer, std::span<const uint8_t> datagram);

// A peer's QUIC address.
base::SocketAddr quic_address(base::Ipv4 node);

struct OutboundTaskContext;
class QuicSend;

class QuicSocket final : public quic::DatagramPort {
 public:
  QuicSocket(QuicInboundReceiver inbound, QuicOutboundSender outbound);
  ~QuicSocket() override;

  // Sends what can go straight out from the thread that sends (the caller
  // of send_batch), before anything is sent.
  void send_directly(OutboundTaskContext ctx);

  base::SocketAddr local_address() const override;
  // "inbound channel closed" once every inbound sender is gone and the
  // queue is drained.
  base::Result<size_t> receive_batch(quic::DatagramSink& sink) override;
  // A destination that is not IPv4 is taken and dropped. "outbound channel
  // closed" once the outbound task is gone.
  base::Result<size_t> send_batch(std::span<const quic::OutgoingDatagram> datagrams) override;
  boost::asio::awaitable<base::Result<void>> wait_readable() override;
  boost::asio::awaitable<base::Result<void>> wait_writable() override;
  void close() override;

 private:
  QuicInboundReceiver inbound_;
  QuicOutboundSender outbound_;
  std::unique_ptr<QuicSend> direct_;
  // Taken from the channel by wait_readable, handed on first.
  std::optional<QuicDatagram> arrived_;
  // The datagram that met a full channel.
  std::optional<QuicOutbound> waiting_;
  base::async::StopSource closing_;
};

}  // namespace qel_core::enhanced_tunnel::quic_over
