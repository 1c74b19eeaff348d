#pragma once
// IPv4 packets for the forwarding tests, and a checksum check written apart
// from the code under test: a region is valid when the one's complement sum
// of its words, checksum field included, is 0xFFFF.

#include <cstdint>
#include <span>
#include <vector>

#include "base/ipv4.h"
#include "base/transmission_buffer.h"
#include "qel_core/ethernet/arp.h"
#include "qel_core/ethernet/ethernet_frame.h"

namespace qel_core::testing {

struct Ipv4Spec {
  base::Ipv4 src;
  base::Ipv4 dst;
  uint8_t protocol = 17;
  uint16_t id = 0x1234;
  bool more_fragments = false;
  uint16_t offset_units = 0;
  uint8_t ttl = 64;
};

inline uint32_t ones_sum(std::span<const uint8_t> b, uint32_t acc = 0) {
  for (size_t i = 0; i < b.size(); ++i) acc += (i % 2 == 0) ? uint32_t(b[i]) * 256 : b[i];
  while (acc > 0xFFFF) acc = (acc >> 16) + (acc & 0xFFFF);
  return acc;
}

inline bool header_sum_ok(std::span<const uint8_t> ip) {
  size_t ihl = size_t(ip[0] & 0x0F) * 4;
  return ones_sum(ip.first(ihl)) == 0xFFFF;
}

// The transport checksum of a whole (unfragmented) datagram verifies.
inline bool transport_sum_ok(std::span<const uint8_t> ip, size_t transport_len) {
  size_t ihl = size_t(ip[0] & 0x0F) * 4;
  uint8_t pseudo[12] = {ip[12],
                        ip[13],
                        ip[14],
                        ip[15],
                        ip[16],
                        ip[17],
                        ip[18],
                        ip[19],
                        0,
                        ip[9],
                        uint8_t(transport_len >> 8),
                        uint8_t(transport_len)};
  uint32_t acc = ones_sum(pseudo);
  return ones_sum(ip.subspan(ihl, transport_len), acc) == 0xFFFF;
}

inline bool icmp_sum_ok(std::span<const uint8_t> ip) {
  size_t ihl = size_t(ip[0] & 0x0F) * 4;
  return ones_sum(ip.subspan(ihl)) == 0xFFFF;
}

// A header (checksum left valid) followed by `payload`.
inline std::vector<uint8_t> make_ipv4(const Ipv4Spec& s, std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[4] = uint8_t(s.id >> 8);
  p[5] = uint8_t(s.id);
  uint16_t frag = uint16_t((s.more_fragments ? 0x2000 : 0) | s.offset_units);
  p[6] = uint8_t(frag >> 8);
  p[7] = uint8_t(frag);
  p[8] = s.ttl;
  p[9] = s.protocol;
  s.src.write_bytes(&p[12]);
  s.dst.write_bytes(&p[16]);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  uint32_t sum = ones_sum(std::span<const uint8_t>(p).first(20));
  uint16_t c = uint16_t(~sum);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  return p;
}

// Fills a transport checksum at `field` (offset within the transport part)
// so that the whole datagram verifies; `pseudo` false for ICMP.
inline void seal_transport(std::vector<uint8_t>& ip, size_t field, bool pseudo) {
  size_t len = ip.size() - 20;
  ip[20 + field] = ip[20 + field + 1] = 0;
  uint32_t acc = 0;
  if (pseudo) {
    uint8_t ph[12] = {ip[12],
                      ip[13],
                      ip[14],
                      ip[15],
                      ip[16],
                      ip[17],
                      ip[18],
                      ip[19],
                      0,
                      ip[9],
                      uint8_t(len >> 8),
                      uint8_t(len)};
    acc = ones_sum(ph);
  }
  uint16_t c = uint16_t(~ones_sum(std::span<const uint8_t>(ip).subspan(20), acc));
  ip[20 + field] = uint8_t(c >> 8);
  ip[20 + field + 1] = uint8_t(c);
}

inline base::TransmissionBuffer device_buffer(std::span<const uint8_t> bytes) {
  base::TransmissionBuffer b(base::kOutboundBufferSize, base::kOutboundHeadRoom,
                             base::kOutboundHeadRoom);
  (void)b.append(bytes);
  return b;
}

inline std::vector<uint8_t> bytes_of(const base::TransmissionBuffer& b) {
  auto s = b.as_slice();
  return {s.begin(), s.end()};
}

// An ethernet frame: destination, source, type, payload.
inline std::vector<uint8_t> frame_of(ethernet::MacAddr dst, ethernet::MacAddr src, uint16_t type,
                                     std::span<const uint8_t> payload) {
  std::vector<uint8_t> f(14);
  ethernet::write_mac(std::span<uint8_t, 6>(f.data(), 6), dst);
  ethernet::write_mac(std::span<uint8_t, 6>(f.data() + 6, 6), src);
  f[12] = uint8_t(type >> 8);
  f[13] = uint8_t(type);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A broadcast ARP request from (`from_mac`, `from`) for `target`.
inline std::vector<uint8_t> arp_request(ethernet::MacAddr from_mac, base::Ipv4 from,
                                        base::Ipv4 target) {
  std::vector<uint8_t> arp = {0, 1, 8, 0, 6, 4, 0, 1};
  arp.resize(28);
  ethernet::write_mac(std::span<uint8_t, 6>(arp.data() + 8, 6), from_mac);
  from.write_bytes(&arp[14]);
  target.write_bytes(&arp[24]);
  return frame_of(0xFFFFFFFFFFFFull, from_mac, ethernet::kEtherTypeArp, arp);
}

}  // namespace qel_core::testing
