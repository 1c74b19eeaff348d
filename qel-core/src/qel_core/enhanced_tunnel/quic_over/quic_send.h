#pragma once
// The send stage of the tunnel's QUIC datagrams, run on the thread whose
// engine call made them (a receive thread's batch, a stream write, the
// timer), one batch at a time. Stages, in order:
//   1. encode  the overlay packet of each datagram (type 17, the own address
//              as source; one copy of the bytes);
//   2. route   the peer's plan (plan_route) and open tunnel, decided once per
//              peer per batch;
//   3. send    datagrams of direct UDP tunnels collected and sent per socket
//              at the end of the batch (UdpSendBatch: one sendmmsg, equal
//              sizes to one peer as one UDP_SEGMENT message); traffic counted
//              once per peer.
// What cannot go that way (a server relay, a TCP tunnel, FEC on, no route or
// tunnel yet) is left to the caller, which queues it for the outbound task.
// The caller serialises the calls (the endpoint's lock).

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "base/ipv4.h"
#include "corvane/endpoint/udp_send_batch.h"
#include "qel_core/enhanced_tunnel/quic_over/outbound_task.h"
#include "quic/datagram_port.h"

namespace qel_core::enhanced_tunnel::quic_over {

class QuicSend {
 public:
  explicit QuicSend(OutboundTaskContext ctx);

  // Sends datagrams from the front while they can go straight out: how many
  // it took (datagrams to non-IPv4 addresses are taken and dropped). The one
  // at the returned position, if any, needs the outbound task; its later
  // datagrams come in the next call.
  size_t send(std::span<const quic::OutgoingDatagram> datagrams);

  const corvane::endpoint::UdpSendBatch::Counts& udp_counts() const { return udp_.counts(); }

 private:
  struct Batch;
  struct Peer {
    base::Ipv4 ip;
    std::optional<corvane::endpoint::TunnelSender> tunnel;  // a direct UDP tunnel
    uint64_t bytes = 0;
  };
  static constexpr size_t kPeers = 8;

  Peer* peer(const Batch& b, base::Ipv4 ip);
  void finish();

  OutboundTaskContext ctx_;
  corvane::endpoint::UdpSendBatch udp_;
  std::array<Peer, kPeers> peers_{};
  size_t peer_count_ = 0;
};

}  // namespace qel_core::enhanced_tunnel::quic_over
