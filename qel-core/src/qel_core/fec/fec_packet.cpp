#include "qel_core/fec/fec_packet.h"

#include <cstring>

#include "qel_core/protocol/varint.h"

namespace qel_core::fec {

using protocol::put_varint;
using protocol::varint_len;

namespace {

// Cache-line size: where a payload written by wide stores should start.
constexpr size_t kPayloadAlign = 64;

size_t parity_body_len(const ParityInfo& pi) {
  return (pi.data_shards ? 1 + varint_len(pi.data_shards) : 0) +
         (pi.parity_shards ? 1 + varint_len(pi.parity_shards) : 0);
}

}  // namespace

size_t fec_packet_encoded_len(uint64_t group_id, uint32_t packet_index, size_t payload_len,
                              const std::optional<ParityInfo>& parity) {
  size_t n = 0;
  if (group_id) n += 1 + varint_len(group_id);
  if (packet_index) n += 1 + varint_len(packet_index);
  if (payload_len) n += 1 + varint_len(payload_len) + payload_len;
  if (parity) {
    const size_t body = parity_body_len(*parity);
    n += 1 + varint_len(body) + body;
  }
  return n;
}

namespace {

// Writes the header and every field around the payload of `packet`; returns
// where the payload goes. The packet is written where it lies: parity coding
// builds packets per group, and every move of one is an out-of-line call.
std::span<uint8_t> fill(protocol::NetPacket& packet, const FecPacketHeader& h, size_t payload_len) {
  packet.set_msg_type(protocol::MsgType::Turn);
  packet.set_ttl(h.ttl);
  packet.set_fec(true);
  packet.set_source(h.source);
  packet.set_destination(h.destination);

  uint8_t* p = packet.payload_mut().data();
  if (h.group_id) {
    *p++ = 0x08;
    p = put_varint(p, h.group_id);
  }
  if (h.packet_index) {
    *p++ = 0x10;
    p = put_varint(p, h.packet_index);
  }
  uint8_t* body = p;
  if (payload_len) {
    *p++ = 0x1A;
    p = put_varint(p, payload_len);
    body = p;
    p += payload_len;
  }
  if (h.parity) {
    *p++ = 0x22;
    p = put_varint(p, parity_body_len(*h.parity));
    if (h.parity->data_shards) {
      *p++ = 0x08;
      p = put_varint(p, h.parity->data_shards);
    }
    if (h.parity->parity_shards) {
      *p++ = 0x10;
      p = put_varint(p, h.parity->parity_shards);
    }
  }
  return {body, payload_len};
}

}  // namespace

FecPacketSlot make_fec_packet(const FecPacketHeader& h, size_t payload_len, size_t tag_reserve) {
  const size_t len = fec_packet_encoded_len(h.group_id, h.packet_index, payload_len, h.parity);
  FecPacketSlot slot{protocol::NetPacket::with_payload_len(len, tag_reserve), {}};
  slot.payload = fill(slot.packet, h, payload_len);
  return slot;
}

FecPacketSlot make_fec_packet_for_overwrite(const FecPacketHeader& h, size_t payload_len,
                                            size_t tag_reserve) {
  const size_t len = fec_packet_encoded_len(h.group_id, h.packet_index, payload_len, h.parity);
  const size_t end = protocol::kHeaderLen + len;
  // Head room that puts the payload on a cache-line boundary of the block, so
  // the wide stores of a coder or a copy do not straddle lines; only where the
  // block has the room anyway.
  const size_t before = protocol::kHeaderLen +
                        fec_packet_encoded_len(h.group_id, h.packet_index, 0, std::nullopt) +
                        (payload_len ? 1 + varint_len(payload_len) : 0);
  size_t head = (kPayloadAlign - before % kPayloadAlign) % kPayloadAlign;
  if (head + end + tag_reserve > base::kOutboundBufferSize) head = 0;
  auto buffer = base::TransmissionBuffer::for_overwrite(head + end + tag_reserve, head, head + end);
  // Zeroed: the header (fields not set here stay 0) and the tag room. The
  // fields around the payload are written by `fill`.
  uint8_t* b = buffer.as_mut_slice().data();
  std::memset(b, 0, protocol::kHeaderLen);
  std::memset(b + end, 0, tag_reserve);
  FecPacketSlot slot{protocol::NetPacket::from_sized(std::move(buffer)), {}};
  slot.payload = fill(slot.packet, h, payload_len);
  return slot;
}

protocol::NetPacket make_fec_packet(const FecPacketHeader& h, std::span<const uint8_t> payload,
                                    size_t tag_reserve) {
  auto slot = make_fec_packet_for_overwrite(h, payload.size(), tag_reserve);
  std::copy(payload.begin(), payload.end(), slot.payload.begin());
  return std::move(slot.packet);
}

}  // namespace qel_core::fec
