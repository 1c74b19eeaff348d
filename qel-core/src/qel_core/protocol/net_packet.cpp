/*
 * Out-of-line parts of NetPacket: construction that checks the header length, the TTL decrement,
 * big-endian sequence access, reading the source from raw bytes, and the payload copy.
 */
#include "qel_core/protocol/net_packet.h"

#include <cstring>

namespace qel_core::protocol {

base::Result<NetPacket> NetPacket::create(base::TransmissionBuffer buffer) {
  // Every header accessor reads the first 16 bytes unchecked, so this test is what keeps them in
  // bounds.
  if (buffer.len() < kHeaderLen) return base::fail(base::ErrorKind::InvalidInput);
  return NetPacket(std::move(buffer));
}

NetPacket NetPacket::with_payload_len(size_t payload_len, size_t extra) {
  return NetPacket(base::new_packet_buffer(kHeaderLen + payload_len, extra));
}

base::Result<MsgType> NetPacket::msg_type() const { return msg_type_try_from(raw_msg_type()); }

void NetPacket::decr_ttl() {
  uint8_t& b = header()[1];
  // Only the low (remaining) nibble changes, and since it is nonzero there is no borrow from the
  // initial TTL: 0x53 becomes 0x52, while 0x50 stays 0x50.
  if ((b & 0x0F) != 0) b = uint8_t(b - 1);
}

uint32_t NetPacket::sequence() const {
  const uint8_t* p = header() + 4;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void NetPacket::set_sequence(uint32_t seq) {
  uint8_t* p = header() + 4;
  p[0] = uint8_t(seq >> 24);
  p[1] = uint8_t(seq >> 16);
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
}

std::optional<base::Ipv4> NetPacket::source_ref(std::span<const uint8_t> bytes) {
  // Twelve bytes are enough to cover the source field at bytes 8-11.
  if (bytes.size() < 12) return std::nullopt;
  return base::Ipv4::from_bytes(bytes.data() + 8);
}

base::Result<void> NetPacket::set_payload(std::span<const uint8_t> bytes) {
  if (len() < kHeaderLen + bytes.size()) {
    return base::fail(base::ErrorKind::InvalidInput, "Invalid message length");
  }
  if (!bytes.empty()) std::memcpy(header() + kHeaderLen, bytes.data(), bytes.size());
  return {};
}

}  // namespace qel_core::protocol
