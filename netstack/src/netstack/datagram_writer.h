#pragma once
// Builds the IPv4 packets of one outgoing datagram: a single packet when it
// fits the MTU, otherwise fragments that each fit it (every fragment but the
// last carries a multiple of 8 payload bytes). Each packet is the data of a
// buffer with `base::kOutboundHeadRoom` bytes of (zeroed) room in front, so
// the output side can put its header there without moving the packet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/transmission_buffer.h"
#include "netstack/ipv4_header.h"

namespace netstack {

class DatagramWriter {
 public:
  // The IP payload is `head` followed by `body` (a transport header and its
  // data, or just one of them). `fields.total_len` and the fragment fields are
  // set per packet. Both spans must stay valid while packets are taken.
  DatagramWriter(const HeaderFields& fields, std::span<const uint8_t> head,
                 std::span<const uint8_t> body, size_t mtu);

  bool fragmented() const { return chunk_ < payload_len_; }
  // The next packet, or nothing once all are built.
  std::optional<base::TransmissionBuffer> next();

 private:
  void copy_payload(uint8_t* out, size_t pos, size_t n) const;

  HeaderFields fields_;
  std::span<const uint8_t> head_;
  std::span<const uint8_t> body_;
  size_t payload_len_;
  size_t chunk_;  // payload bytes per packet
  size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace netstack
