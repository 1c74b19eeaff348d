#pragma once
// FEC packets: overlay packets of type Turn with flag 0x20 whose payload is a
// `FecPacket` message:
//
//   1 group_id (uint64)  2 packet_index (uint32)  3 payload (bytes)
//   4 parity_data { 1 data_shards, 2 parity_shards }   (parity packets only)
//
// Encoding is written here directly into the packet buffer (fields in number
// order, defaults left out, as protobuf does), so a parity shard can be coded
// straight into its packet; decoding uses the generated parser.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/ipv4.h"
#include "qel_core/protocol/net_packet.h"

namespace qel_core::fec {

struct ParityInfo {
  uint32_t data_shards = 0;
  uint32_t parity_shards = 0;
  bool operator==(const ParityInfo&) const = default;
};

struct FecPacketHeader {
  base::Ipv4 source;
  base::Ipv4 destination;
  uint8_t ttl = 15;  // both nibbles
  uint64_t group_id = 0;
  uint32_t packet_index = 0;
  std::optional<ParityInfo> parity;
};

struct FecPacketSlot {
  protocol::NetPacket packet;
  std::span<uint8_t> payload;  // where the carried bytes go, inside `packet`
};

// An FEC packet whose `FecPacket` holds a zero-filled payload of
// `payload_len` bytes, with `tag_reserve` spare bytes behind it.
FecPacketSlot make_fec_packet(const FecPacketHeader& h, size_t payload_len, size_t tag_reserve);

// The same with the payload left unwritten, for a producer that writes all of
// it (a copy, a parity shard): saves zero-filling bytes overwritten at once.
FecPacketSlot make_fec_packet_for_overwrite(const FecPacketHeader& h, size_t payload_len,
                                            size_t tag_reserve);

// The same with `payload` copied in.
protocol::NetPacket make_fec_packet(const FecPacketHeader& h, std::span<const uint8_t> payload,
                                    size_t tag_reserve);

// The encoded length of a `FecPacket`.
size_t fec_packet_encoded_len(uint64_t group_id, uint32_t packet_index, size_t payload_len,
                              const std::optional<ParityInfo>& parity);

}  // namespace qel_core::fec
