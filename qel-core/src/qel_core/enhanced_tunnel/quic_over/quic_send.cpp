/*
 * Sends a span of QUIC datagrams straight to each peer's direct UDP tunnel and returns how many it
 * took, always a prefix of the span. Peers are looked up once per call in a fixed array of kPeers
 * slots. finish flushes udp_, adds each peer's traffic and clears the array so the next call plans
 * routes anew.
 */
#include "qel_core/enhanced_tunnel/quic_over/quic_send.h"

#include "qel_core/tunnel_core/outbound/send.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace outbound = tunnel_core::outbound;

// What one batch reads once.
struct QuicSend::Batch {
  std::optional<protocol::VirtualNetInfo> net;
  std::shared_ptr<const core::RuntimeSettings> settings;
};

QuicSend::QuicSend(OutboundTaskContext ctx) : ctx_(std::move(ctx)) {}

size_t QuicSend::send(std::span<const quic::OutgoingDatagram> datagrams) {
  // A return of 0 means none of the datagrams were taken.
  if (datagrams.empty() || !ctx_.net || !ctx_.settings || !ctx_.sender) return 0;
  const Batch b{ctx_.net->get(), ctx_.settings->load()};
  // FEC wraps packets in groups: its encoder is the outbound task's.
  if (!b.net || !b.settings || b.settings->fec) return 0;
  size_t taken = 0;
  for (const auto& d : datagrams) {
    // Non-IPv4 destinations are counted as taken without being sent.
    if (!d.to.address().is_v4()) {
      ++taken;
      continue;
    }
    const base::Ipv4 ip(d.to.address().to_v4().to_uint());
    Peer* p = peer(b, ip);
    // Sending stops at the first peer without a tunnel, or when the array is full. The datagrams
    // from there on stay untaken.
    if (p == nullptr || !p->tunnel) break;
    auto packet = quic_packet(ip, d.bytes);
    packet.set_source(b.net->ip);
    const size_t len = packet.len();
    if (!udp_.add(*p->tunnel, packet.buffer())) {
      p->tunnel.reset();  // a TCP tunnel keeps its queue: the task's way
      break;
    }
    p->bytes += len;
    ++taken;
  }
  finish();
  return taken;
}

QuicSend::Peer* QuicSend::peer(const Batch& b, base::Ipv4 ip) {
  for (size_t i = 0; i < peer_count_; ++i) {
    if (peers_[i].ip == ip) return &peers_[i];
  }
  if (peer_count_ == kPeers) return nullptr;
  Peer& p = peers_[peer_count_++];
  p = Peer{};
  p.ip = ip;
  const auto plan = outbound::plan_route(*ctx_.sender, *b.settings, ip, *b.net, nullptr);
  // Only a P2pRoute or Fallback path with a p2p sender gets a tunnel; any other path leaves it
  // empty, which ends the batch at that peer.
  if ((plan.path == outbound::PathKind::P2pRoute || plan.path == outbound::PathKind::Fallback) &&
      ctx_.sender->p2p) {
    p.tunnel = ctx_.sender->p2p->tunnel_sender(plan.route.key);
  }
  return &p;
}

void QuicSend::finish() {
  udp_.flush();
  for (size_t i = 0; i < peer_count_; ++i) {
    // Traffic is added once per peer per call, with the bytes summed over that call.
    if (ctx_.traffic && peers_[i].bytes > 0) ctx_.traffic->add(peers_[i].ip, peers_[i].bytes);
    peers_[i].tunnel.reset();
  }
  peer_count_ = 0;
}

}  // namespace qel_core::enhanced_tunnel::quic_over
