/*
 * Drains the QUIC socket's outbound queue in batches of up to kBatch packets, reading the network
 * record and settings once per batch. For each packet, prepare fills in the source and, when FEC
 * is on, wraps and tags the packet. plan_route then picks the path; a send without waiting is
 * tried first and the awaited send_planned is the fallback. Failures are logged at debug level and
 * the packet is dropped; successful sends are added to traffic stats.
 */
#include "qel_core/enhanced_tunnel/quic_over/outbound_task.h"

#include "base/log.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/fec/fec_encoder.h"
#include "qel_core/tunnel_core/outbound/send.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace {

namespace outbound = tunnel_core::outbound;

const base::log::Logger& outbound_log() {
  static const auto logger =
      base::log::get("qel_core::enhanced_tunnel::quic_over::enhanced_io::enhanced_outbound");
  return logger;
}

// Packets taken from the queue per wake-up: one wake-up of this task, one
// settings read and one copy of the network record serve them all.
constexpr size_t kBatch = 64;

void dropped(const base::Error& e, base::Ipv4 destination) {
  SPDLOG_LOGGER_DEBUG(outbound_log(), "outbound error: {}, dst={}", e, destination);
}

// The packet ready for its route: source filled in, wrapped for FEC when on.
base::Result<protocol::NetPacket> prepare(protocol::NetPacket packet,
                                          const protocol::VirtualNetInfo& net,
                                          const core::RuntimeSettings& settings,
                                          const outbound::OutboundSender& sender) {
  // A packet with the default (empty) source address gets the node's own IP.
  if (packet.source() == base::Ipv4()) packet.set_source(net.ip);
  if (!settings.fec) return packet;
  auto wrapped = settings.fec->push_packet(packet);
  if (!wrapped) return base::fail(std::move(wrapped.error()));
  // Only the failure of seal_fec is used here; the wrapped packet is what is returned.
  if (auto tagged = crypto::PacketCipher::seal_fec(sender.cipher.get(), *wrapped); !tagged) {
    return base::fail(std::move(tagged.error()));
  }
  return std::move(*wrapped);
}

}  // namespace

boost::asio::awaitable<void> enhanced_outbound_task(QuicOutboundReceiver queue,
                                                    OutboundTaskContext ctx) {
  for (;;) {
    auto item = co_await queue.receive();
    // An empty receive means the queue is closed and drained, which ends the task.
    if (!item) co_return;
    const auto net = ctx.net ? ctx.net->get() : std::nullopt;
    const auto settings = ctx.settings->load();
    for (size_t n = 1;; ++n) {
      auto& [destination, packet] = *item;
      if (!net) {
        dropped(base::Error(base::ErrorKind::Other, "Not src ip"), destination);
      } else {
        // The length is read before the packet is moved into prepare, so traffic counts the
        // packet's size before FEC wrapping.
        const size_t len = packet.len();
        auto ready = prepare(std::move(packet), *net, *settings, *ctx.sender);
        if (!ready) {
          dropped(ready.error(), destination);
        } else {
          const auto plan =
              outbound::plan_route(*ctx.sender, *settings, destination, *net, nullptr);
          auto sent = outbound::send_without_wait(*ctx.sender, plan, *ready, destination);
          // An empty result means the send could not finish without waiting, so the packet goes
          // through the awaited send instead.
          if (!sent) {
            auto op = outbound::send_planned(*ctx.sender, plan, std::move(*ready), destination);
            sent = co_await std::move(op);
          }
          if (!*sent) {
            dropped(sent->error(), destination);
          } else if (ctx.traffic) {
            ctx.traffic->add(destination, len);
          }
        }
      }
      // The batch ends after 64 packets or when the queue is empty, and the outer loop then waits
      // again.
      if (n == kBatch) break;
      item = queue.try_receive();
      if (!item) break;
    }
  }
}

}  // namespace qel_core::enhanced_tunnel::quic_over
