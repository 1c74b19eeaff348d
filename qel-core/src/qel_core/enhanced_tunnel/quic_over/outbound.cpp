/*
 * Decides for each outgoing IPv4 packet whether it stays on the overlay path, goes to the
 * user-space stack, or is dropped. It reads the IP and TCP header fields directly and asks the
 * IpStackView about TCP connections. try_divert_to_ip_stack applies the decision with the current
 * rtx setting and passes diverted packets to the stack's input.
 */
#include "qel_core/enhanced_tunnel/quic_over/outbound.h"

#include "base/log.h"

namespace qel_core::enhanced_tunnel::quic_over {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kAck = 0x10;

const base::log::Logger& logger() {
  static const auto log = base::log::get("qel_core::enhanced_tunnel::quic_over");
  return log;
}

bool ok_or_false(const base::Result<bool>& r) { return r && *r; }

// Big-endian 16-bit read.
uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

Divert divert_decision(std::span<const uint8_t> packet, bool rtx, const IpStackView* stack) {
  // A packet shorter than the minimum IPv4 header is dropped, even when there is no stack.
  if (packet.size() < 20) return Divert::Drop;
  const uint8_t protocol = packet[9];
  // The packet is a fragment when the more-fragments bit is set or the 13-bit fragment offset is
  // nonzero.
  const bool fragment = (packet[6] & 0x20) != 0 || (read16(packet.data() + 6) & 0x1FFF) != 0;
  const size_t ihl = size_t(packet[0] & 0x0F) * 4;
  // ihl is the low nibble times 4; for example, 0x45 gives 20. A packet without room for a 20-byte
  // TCP header after it counts as short.
  const bool short_tcp = packet.size() < ihl + 20;
  if (!stack) return Divert::Keep;
  if (!rtx && (protocol != kTcp || fragment || short_tcp)) return Divert::Keep;
  if (rtx && (protocol != kTcp || fragment)) return Divert::Divert;
  if (short_tcp) return Divert::Keep;

  const uint8_t* seg = packet.data() + ihl;
  FlowEnd src{base::Ipv4::from_bytes(packet.data() + 12), read16(seg)};
  FlowEnd dst{base::Ipv4::from_bytes(packet.data() + 16), read16(seg + 2)};
  if (!rtx) return ok_or_false(stack->has_tcp_connection(src, dst)) ? Divert::Divert : Divert::Keep;

  const uint8_t flags = seg[13];
  // A SYN without ACK opens a connection, which goes to the stack while rtx is on.
  if ((flags & kSyn) && !(flags & kAck)) return Divert::Divert;
  if (ok_or_false(stack->has_tcp_connection(src, dst))) return Divert::Divert;
  // The reversed pair is checked too, in case the stack holds the connection with its ends
  // swapped.
  if (ok_or_false(stack->has_tcp_connection(dst, src))) return Divert::Divert;
  if (stack->is_shut_down()) return Divert::Keep;
  return stack->has_tcp_socket(src, dst) ? Divert::Divert : Divert::Keep;
}

boost::asio::awaitable<bool> try_divert_to_ip_stack(IpStackView* stack,
                                                    const core::RuntimeSettingsHandle& settings,
                                                    base::TransmissionBuffer& packet) {
  auto s = settings.load();
  switch (divert_decision(packet.as_slice(), s->rtx, stack)) {
    case Divert::Keep:
      co_return false;
    case Divert::Drop:
      co_return true;
    case Divert::Divert:
      break;
  }
  // The result is ignored; once input is called, the packet counts as consumed.
  auto op = stack->input(std::move(packet));
  (void)co_await std::move(op);  // the stack's own failures do not concern the sender
  co_return true;
}

void warn_rtx_without_stack(const core::RuntimeSettings& settings, const IpStackView* stack) {
  if (settings.rtx && !stack) {
    SPDLOG_LOGGER_WARN(logger(),
                       "rtx is set but this node has no enhanced tunnel stack; packets take the "
                       "overlay path");
  }
}

}  // namespace qel_core::enhanced_tunnel::quic_over
