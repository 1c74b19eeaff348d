/*
 * Carries the QUIC engine's datagrams over the overlay rather than a UDP socket. Outgoing
 * datagrams go first to QuicSend once send_directly has installed one; the rest are each wrapped
 * by quic_packet and queued for the outbound task. Incoming (source, payload) pairs come off the
 * inbound channel and reach the engine's sink, with the source turned into a port-10000 address.
 * Two one-item slots link the calls: wait_readable may park one received datagram in arrived_,
 * which receive_batch hands on first, and send_batch may park the datagram that met a full queue
 * in waiting_, which wait_writable then sends with a waiting send. Stopping closing_ ends both
 * waits.
 */
#include "qel_core/enhanced_tunnel/quic_over/quic_socket.h"

#include <cstring>

#include <boost/asio/ip/address_v4.hpp>

#include "base/async/deadline.h"
#include "qel_core/enhanced_tunnel/quic_over/quic_send.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace {

// Datagrams handed to the engine per receive call; the engine calls again
// while there are more.
constexpr size_t kReceiveBatch = 32;

std::unexpected<base::Error> outbound_closed() {
  return base::fail(base::ErrorKind::Closed, "outbound channel closed");
}

std::unexpected<base::Error> inbound_closed() {
  return base::fail(base::ErrorKind::Closed, "inbound channel closed");
}

}  // namespace

protocol::NetPacket quic_packet(base::Ipv4 peer, std::span<const uint8_t> datagram) {
  auto packet = protocol::NetPacket::with_payload_len(datagram.size(), 0);
  packet.set_msg_type(protocol::MsgType::Quic);
  packet.set_ttl(15);
  packet.set_destination(peer);
  if (!datagram.empty()) {
    // An empty datagram copies nothing, so the span's data pointer never reaches memcpy; the bytes
    // land right after the overlay header.
    std::memcpy(packet.data_mut().data() + protocol::kHeaderLen, datagram.data(), datagram.size());
  }
  return packet;
}

base::SocketAddr quic_address(base::Ipv4 node) { return base::to_socket_addr(node, kQuicPort); }

QuicSocket::QuicSocket(QuicInboundReceiver inbound, QuicOutboundSender outbound)
    : inbound_(std::move(inbound)), outbound_(std::move(outbound)) {}

QuicSocket::~QuicSocket() { closing_.request_stop(); }

void QuicSocket::send_directly(OutboundTaskContext ctx) {
  direct_ = std::make_unique<QuicSend>(std::move(ctx));
}

base::SocketAddr QuicSocket::local_address() const {
  return base::SocketAddr(boost::asio::ip::address_v4::loopback(), kQuicPort);
}

base::Result<size_t> QuicSocket::receive_batch(quic::DatagramSink& sink) {
  size_t n = 0;
  auto hand_on = [&](const QuicDatagram& d) {
    sink.on_datagram(quic_address(d.first), d.second.as_slice());
    ++n;
  };
  // A datagram that wait_readable already took goes first, which keeps arrival order; it counts
  // toward the batch of 32.
  if (arrived_) {
    hand_on(*arrived_);
    arrived_.reset();
  }
  while (n < kReceiveBatch) {
    auto d = inbound_.try_receive();
    if (!d) break;
    hand_on(*d);
  }
  // The call reports closed only when nothing was handed on, so the last datagrams before the
  // close still reach the engine.
  if (n == 0 && inbound_.is_drained()) return inbound_closed();
  return n;
}

base::Result<size_t> QuicSocket::send_batch(std::span<const quic::OutgoingDatagram> datagrams) {
  // While a datagram waits, every call takes none, so the engine sees a full port until
  // wait_writable has sent it.
  if (waiting_) return outbound_.is_closed() ? outbound_closed() : base::Result<size_t>(0);
  size_t taken = 0;
  while (taken < datagrams.size()) {
    if (direct_) {
      // For example, with 5 datagrams where QuicSend takes 2, the third is queued below (taken
      // becomes 3), then QuicSend is tried again from the fourth.
      taken += direct_->send(datagrams.subspan(taken));
      if (taken == datagrams.size()) break;
    }
    const auto& d = datagrams[taken];
    if (!d.to.address().is_v4()) {
      ++taken;
      continue;
    }
    const base::Ipv4 peer(d.to.address().to_v4().to_uint());
    QuicOutbound item{peer, quic_packet(peer, d.bytes)};
    switch (outbound_.try_send(std::move(item))) {
      case base::async::TrySend::Ok:
        ++taken;
        continue;
      case base::async::TrySend::Closed:
        // Datagrams already taken are reported first; the next call then meets Closed at once and
        // fails.
        if (taken > 0) return taken;
        return outbound_closed();
      case base::async::TrySend::Full:
        waiting_.emplace(std::move(item));
        // The parked datagram counts as taken, so the engine does not hand it in again.
        return taken + 1;
    }
  }
  return taken;
}

boost::asio::awaitable<base::Result<void>> QuicSocket::wait_readable() {
  if (arrived_) co_return base::Result<void>{};
  if (auto d = inbound_.try_receive()) {
    arrived_ = std::move(*d);
    co_return base::Result<void>{};
  }
  auto got = co_await base::async::until_stopped(closing_.token(), inbound_.receive());
  if (!got) co_return base::fail(base::ErrorKind::Closed, "socket closed");
  if (!*got) co_return inbound_closed();
  arrived_ = std::move(**got);
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> QuicSocket::wait_writable() {
  if (!waiting_) {
    if (outbound_.is_closed()) co_return outbound_closed();
    co_return base::Result<void>{};
  }
  auto item = std::move(*waiting_);
  waiting_.reset();
  auto sent =
      co_await base::async::until_stopped(closing_.token(), outbound_.send(std::move(item)));
  if (!sent) co_return base::fail(base::ErrorKind::Closed, "socket closed");
  if (!*sent) co_return outbound_closed();
  co_return base::Result<void>{};
}

void QuicSocket::close() { closing_.request_stop(); }

}  // namespace qel_core::enhanced_tunnel::quic_over
