/*
 * Builds Turn packets whose payload bytes count up from a fill value, converts packets to and from
 * raw byte vectors, and parses a packet's payload as a FecPacket message. packet_of treats the
 * first 16 bytes of its input as the part ahead of the payload, so the input must hold at least 16
 * bytes.
 */
#pragma once
// Helpers shared by the FEC tests: inner packets, parsing FEC packets.

#include <string>
#include <vector>

#include "client.pb.h"
#include "qel_core/protocol/net_packet.h"

namespace qel_test {

using Bytes = std::vector<uint8_t>;

inline qel_core::protocol::NetPacket inner_packet(base::Ipv4 src, base::Ipv4 dst,
                                                  size_t payload_len, uint8_t fill,
                                                  uint8_t ttl = 15) {
  auto p = qel_core::protocol::NetPacket::with_payload_len(payload_len, 16);
  p.set_msg_type(qel_core::protocol::MsgType::Turn);
  p.set_ttl(ttl);
  p.set_source(src);
  p.set_destination(dst);
  // Byte i is fill + i modulo 256: fill 1 with 40 bytes gives 1 through 40, and fill 250 wraps to
  // 0 at byte 6.
  for (size_t i = 0; i < payload_len; ++i) p.payload_mut()[i] = uint8_t(fill + i);
  return p;
}

inline Bytes bytes_of(const qel_core::protocol::NetPacket& p) {
  return {p.data().begin(), p.data().end()};
}

inline qel_core::protocol::NetPacket packet_of(const Bytes& b, size_t extra = 0) {
  auto p = qel_core::protocol::NetPacket::with_payload_len(b.size() - 16, extra);
  std::copy(b.begin(), b.end(), p.data_mut().begin());
  return p;
}

inline qel::client::FecPacket parse_fec(const qel_core::protocol::NetPacket& p, size_t tag = 0) {
  qel::client::FecPacket m;
  // The last tag bytes of the payload are left out of the parse; a failed parse is recorded as a
  // test failure, but the partly filled message is still returned.
  EXPECT_TRUE(m.ParseFromArray(p.payload().data(), int(p.payload().size() - tag)));
  return m;
}

}  // namespace qel_test
