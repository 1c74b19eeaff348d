/*
 * Tests translate_mapped_packet and subnet_mapping_rewrite, which swap a mapped IPv4 address for
 * an actual one or back, keep the IP, TCP, UDP and ICMP checksums valid, and use a
 * MappedFragmentCache to hold fragments until a datagram is complete. Packets are built with
 * make_ipv4 and the helpers below and passed in as device buffers at a byte offset. Results are
 * checked by reading addresses and checksums straight from the output bytes. The error cases pin
 * exact error texts, and the fragment cases pin output order, duplicate handling and the limits of
 * 128 fragments per group and 128 inbound groups per cache.
 */
#include <gtest/gtest.h>

#include "qel-core/forwarding/ip_test_packets.h"
#include "qel_core/nat/subnet_packet.h"

namespace qel_core::nat {
namespace {

using base::Ipv4;
using testing::bytes_of;
using testing::device_buffer;
using testing::Ipv4Spec;
using testing::make_ipv4;

// kPeer and kRemote hold the same address; inbound packets go from kRemote to kMapped, and the
// translation must turn kMapped into kActual.
const Ipv4 kPeer(10, 26, 0, 3);
const Ipv4 kMapped(10, 0, 0, 7);
const Ipv4 kActual(192, 168, 1, 7);
const Ipv4 kRemote(10, 26, 0, 3);

// Byte i is seed + 7 * i truncated to 8 bits, so seed 3 gives 3, 10, 17, ... and different seeds
// give different payloads.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

// The payload is an 8-byte UDP header plus body pattern bytes. Behind a 20-byte IPv4 header, the
// UDP length sits at bytes 24-25 and the checksum at 26-27. A len_override of 0 keeps the true
// length, so body 30 gives 38.
std::vector<uint8_t> udp(size_t body, bool with_sum, uint16_t len_override = 0) {
  auto p = make_ipv4({kRemote, kMapped, 17}, pattern(8 + body, 3));
  uint16_t ulen = len_override ? len_override : uint16_t(8 + body);
  p[24] = uint8_t(ulen >> 8);
  p[25] = uint8_t(ulen);
  // The second argument to seal_transport is the checksum's position inside the transport header:
  // 6 for UDP, 16 for TCP and 2 for ICMP in this file. Without a checksum both bytes stay zero,
  // which is how UDP marks "no checksum".
  if (with_sum)
    testing::seal_transport(p, 6, true);
  else
    p[26] = p[27] = 0;
  return p;
}

TEST(MappedTranslation, UnfragmentedInbound) {
  MappedFragmentCache cache;
  // TCP
  auto tcp = make_ipv4({kRemote, kMapped, 6}, pattern(40, 1));
  testing::seal_transport(tcp, 16, true);
  // Offset 0 means the IPv4 header starts the buffer; a packet that needs no reassembly comes back
  // as exactly one buffer.
  auto out = translate_mapped_packet(cache, MapDirection::Inbound, kPeer, device_buffer(tcp), 0,
                                     kMapped, kActual);
  ASSERT_TRUE(out) << out.error().full();
  ASSERT_EQ(out->size(), 1u);
  auto b = bytes_of((*out)[0]);
  // The destination at bytes 16-19 is rewritten, while the source at 12-15 keeps kRemote.
  EXPECT_EQ(Ipv4::from_bytes(&b[16]), kActual);
  EXPECT_EQ(Ipv4::from_bytes(&b[12]), kRemote);
  EXPECT_TRUE(testing::header_sum_ok(b));
  EXPECT_TRUE(testing::transport_sum_ok(b, 40));
  // UDP with a checksum, and with none (stays zero).
  out = translate_mapped_packet(cache, MapDirection::Inbound, kPeer, device_buffer(udp(30, true)),
                                0, kMapped, kActual);
  ASSERT_TRUE(out);
  b = bytes_of((*out)[0]);
  EXPECT_TRUE(testing::header_sum_ok(b));
  // 38 is the UDP length: 8 header bytes plus 30 body bytes.
  EXPECT_TRUE(testing::transport_sum_ok(b, 38));
  out = translate_mapped_packet(cache, MapDirection::Inbound, kPeer, device_buffer(udp(30, false)),
                                0, kMapped, kActual);
  ASSERT_TRUE(out);
  b = bytes_of((*out)[0]);
  EXPECT_EQ(b[26], 0);
  EXPECT_EQ(b[27], 0);
  EXPECT_EQ(Ipv4::from_bytes(&b[16]), kActual);
  EXPECT_TRUE(testing::header_sum_ok(b));
  // Behind an ethernet header (offset 14).
  auto framed = std::vector<uint8_t>(14, 0xAB);
  auto inner = udp(10, true);
  framed.insert(framed.end(), inner.begin(), inner.end());
  out = translate_mapped_packet(cache, MapDirection::Inbound, kPeer, device_buffer(framed), 14,
                                kMapped, kActual);
  ASSERT_TRUE(out);
  b = bytes_of((*out)[0]);
  // The 14 bytes before the offset are passed through untouched.
  EXPECT_EQ(b[0], 0xAB);
  auto ip = std::span<const uint8_t>(b).subspan(14);
  EXPECT_EQ(Ipv4::from_bytes(&ip[16]), kActual);
  EXPECT_TRUE(testing::header_sum_ok(ip));
  // 18 is the UDP length, 8 plus the 10-byte body.
  EXPECT_TRUE(testing::transport_sum_ok(ip, 18));
}

TEST(MappedTranslation, OutboundIcmp) {
  MappedFragmentCache cache;
  // Destination unreachable from the actual address quoting a datagram to it.
  auto quoted = make_ipv4({kRemote, kActual, 17}, pattern(8, 9));
  // ICMP type 3, code 3, with zeroed checksum and unused word; the quoted datagram starts at byte
  // 28 of the packet (20 IPv4 + 8 ICMP).
  std::vector<uint8_t> icmp = {3, 3, 0, 0, 0, 0, 0, 0};
  icmp.insert(icmp.end(), quoted.begin(), quoted.end());
  auto err = make_ipv4({kActual, kRemote, 1}, icmp);
  testing::seal_transport(err, 2, false);
  // The argument order is actual then mapped, the reverse of the inbound calls, and here the outer
  // source is the address replaced.
  auto out = subnet_mapping_rewrite(cache, kRemote, device_buffer(err), 0, kActual, kMapped);
  ASSERT_TRUE(out) << out.error().full();
  auto b = bytes_of((*out)[0]);
  EXPECT_EQ(Ipv4::from_bytes(&b[12]), kMapped);
  // 28 + 16 is the quoted header's destination, which is rewritten to kMapped as well.
  EXPECT_EQ(Ipv4::from_bytes(&b[28 + 16]), kMapped);
  EXPECT_TRUE(testing::header_sum_ok(b));
  EXPECT_TRUE(testing::icmp_sum_ok(b));
  // The quoted header's own checksum must also come out valid after its rewrite.
  EXPECT_TRUE(testing::header_sum_ok(std::span<const uint8_t>(b).subspan(28)));
  // Echo reply: outer source and ICMP checksum only.
  std::vector<uint8_t> echo = {0, 0, 0, 0, 0, 1, 0, 1};
  auto tail = make_ipv4({kRemote, kActual, 17}, pattern(8, 9));
  echo.insert(echo.end(), tail.begin(), tail.end());
  auto reply = make_ipv4({kActual, kRemote, 1}, echo);
  testing::seal_transport(reply, 2, false);
  out = subnet_mapping_rewrite(cache, kRemote, device_buffer(reply), 0, kActual, kMapped);
  ASSERT_TRUE(out);
  b = bytes_of((*out)[0]);
  EXPECT_EQ(Ipv4::from_bytes(&b[12]), kMapped);
  // The echo data keeps kActual, so only the error message had its quoted packet rewritten.
  EXPECT_EQ(Ipv4::from_bytes(&b[28 + 16]), kActual);
  EXPECT_TRUE(testing::icmp_sum_ok(b));
}

TEST(MappedTranslation, Errors) {
  auto short_ihl = udp(10, true);
  // 0x44 keeps version 4 but sets a header length of 4 words (16 bytes), below the 20-byte
  // minimum.
  short_ihl[0] = 0x44;
  auto long_total = udp(10, true);
  // The total length now claims one byte more than the buffer holds.
  long_total[3] += 1;
  auto v6 = udp(10, true);
  // Version 6 fails with the generic message, not the header-length one.
  v6[0] = 0x65;
  // As used in this file, the fields after the protocol are identification, the more-fragments
  // flag and the offset in 8-byte units. A non-final fragment of 100 bytes is not a multiple of 8.
  auto frag100 = make_ipv4({kRemote, kMapped, 17, 7, true, 0}, pattern(100, 1));
  auto empty_frag = make_ipv4({kRemote, kMapped, 17, 7, true, 0}, {});
  // Offset 0x1FFF is 8191 * 8 = 65528 bytes; adding 16 payload bytes ends the datagram at 65544,
  // past the 65535 limit.
  auto far = make_ipv4({kRemote, kMapped, 17, 7, false, 0x1FFF}, pattern(16, 1));
  const std::pair<std::vector<uint8_t>, std::string> rows[] = {
      {udp(10, true, 7), "invalid UDP length in mapped IPv4 packet"},
      {udp(10, true, 19), "invalid UDP length in mapped IPv4 packet"},
      {short_ihl, "invalid IPv4 header or total length"},
      {long_total, "invalid IPv4 header or total length"},
      {v6, "invalid IPv4 packet"},
      {std::vector<uint8_t>(19, 0x45), "invalid IPv4 packet"},
      {frag100, "non-final IPv4 fragment payload is not a multiple of 8 bytes"},
      {empty_frag, "empty IPv4 fragment payload"},
      {far, "reassembled IPv4 datagram exceeds the IPv4 size limit"},
      {make_ipv4({kRemote, Ipv4(10, 0, 0, 8), 17}, pattern(8, 1)),
       "subnet mapping address changed while processing packet: expected 10.0.0.7, got 10.0.0.8"},
  };
  for (const auto& [packet, text] : rows) {
    // Each row gets a fresh cache, so no fragment state carries from one case to the next.
    MappedFragmentCache cache;
    auto out = translate_mapped_packet(cache, MapDirection::Inbound, kPeer, device_buffer(packet),
                                       0, kMapped, kActual);
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().full(), text);
  }
  MappedFragmentCache cache;
  // Offset 200 lies past the 32-byte packet (20 + 8 + 4).
  auto out = translate_mapped_packet(cache, MapDirection::Inbound, kPeer,
                                     device_buffer(udp(4, true)), 200, kMapped, kActual);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().full(), "IPv4 packet offset exceeds buffer");
}

// One UDP datagram of 8 + 40 bytes in three fragments of 16 bytes.
std::vector<std::vector<uint8_t>> three_fragments(uint16_t id) {
  // udp(40) is 20 + 48 bytes; the 48-byte UDP part is cut into three 16-byte slices that start
  // right after the IPv4 header.
  auto whole = udp(40, true);
  std::vector<std::vector<uint8_t>> f;
  for (int i = 0; i < 3; ++i) {
    auto part = std::span<const uint8_t>(whole).subspan(20 + 16 * i, 16);
    // Offsets 0, 2 and 4 units are bytes 0, 16 and 32. Only the last slice clears more-fragments,
    // so it alone fixes the datagram's end.
    f.push_back(make_ipv4({kRemote, kMapped, 17, id, i < 2, uint16_t(2 * i)}, part));
  }
  return f;
}

TEST(MappedTranslation, FragmentsInDisorder) {
  MappedFragmentCache cache;
  auto f = three_fragments(77);
  auto push = [&](const std::vector<uint8_t>& p) {
    return translate_mapped_packet(cache, MapDirection::Inbound, kPeer, device_buffer(p), 0,
                                   kMapped, kActual);
  };
  // The final fragment arrives first; nothing is emitted while pieces are missing.
  auto r = push(f[2]);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  r = push(f[0]);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // The middle piece completes the datagram. All three fragments come out together and the group
  // leaves the cache.
  r = push(f[1]);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(cache.group_count(), 0u);
  // Reassemble what came out and check it as one datagram.
  std::vector<uint8_t> whole(20 + 48);
  for (size_t i = 0; i < 3; ++i) {
    auto b = bytes_of((*r)[i]);
    EXPECT_EQ(Ipv4::from_bytes(&b[16]), kActual);
    EXPECT_TRUE(testing::header_sum_ok(b));
    // b[7] is the low byte of the offset field, which is enough because these offsets stay below
    // 256 units. Output is in offset order, not arrival order.
    EXPECT_EQ(size_t(b[7]) * 8, i * 16);  // offset order
    if (i == 0) std::copy(b.begin(), b.begin() + 20, whole.begin());
    std::copy(b.begin() + 20, b.end(), whole.begin() + 20 + 16 * i);
  }
  // Only the first fragment's IPv4 header is kept. The UDP checksum, adjusted for the new
  // destination, is checked over the rejoined 48 bytes.
  EXPECT_TRUE(testing::transport_sum_ok(whole, 48));
}

TEST(MappedTranslation, DuplicatesOverlapsAndLimits) {
  MappedFragmentCache cache;
  auto push = [&](const std::vector<uint8_t>& p, MapDirection d = MapDirection::Inbound) {
    Ipv4 expected = d == MapDirection::Inbound ? kMapped : kRemote;
    return translate_mapped_packet(cache, d, kPeer, device_buffer(p), 0, expected, kActual);
  };
  auto f = three_fragments(5);
  ASSERT_TRUE(push(f[0]));
  // An identical copy of a stored fragment is accepted and emits nothing.
  auto dup = push(f[0]);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->empty());
  auto other = f[0];
  // Byte 30 lies in the payload, so the same byte range now carries different data.
  other[30] ^= 0xFF;
  auto conflict = push(other);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().full(), "conflicting overlapping IPv4 fragments in mapped datagram");
  // The conflict discards the whole group, not only the new fragment.
  EXPECT_EQ(cache.group_count(), 0u);

  // 128 fragments fill a group; the 129th is refused and the group dropped.
  for (uint16_t i = 0; i < 128; ++i) {
    // Each fragment covers its own 8 bytes at offset i with more-fragments set, so the group never
    // completes.
    auto r = push(make_ipv4({kRemote, kMapped, 17, 900, true, i}, pattern(8, 1)));
    ASSERT_TRUE(r) << i;
  }
  auto too_many = push(make_ipv4({kRemote, kMapped, 17, 900, true, 128}, pattern(8, 1)));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().full(), "too many IPv4 fragments for one mapped datagram");

  // 128 incomplete inbound groups: a 129th is refused, an outbound one is not.
  auto start = MappedFragmentCache::Clock::now();
  MappedFragmentCache full;
  // All 128 groups get only their first fragment and share the timestamp start, so none has aged.
  for (uint16_t id = 0; id < 128; ++id) {
    ASSERT_TRUE(translate_mapped_packet(full, MapDirection::Inbound, kPeer,
                                        device_buffer(three_fragments(id)[0]), 0, kMapped, kActual,
                                        start));
  }
  auto refused =
      translate_mapped_packet(full, MapDirection::Inbound, kPeer,
                              device_buffer(three_fragments(500)[0]), 0, kMapped, kActual, start);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "subnet mapping fragment cache is full");
  auto outbound = make_ipv4({kActual, kRemote, 17, 1, true, 0}, pattern(16, 1));
  // The outbound fragment is accepted even though the inbound limit is reached.
  EXPECT_TRUE(translate_mapped_packet(full, MapDirection::Outbound, kRemote,
                                      device_buffer(outbound), 0, kActual, kMapped, start));
  // Ten seconds later the same new inbound group is accepted. A group_count of 1 shows that every
  // older group had been discarded by then.
  auto later = translate_mapped_packet(full, MapDirection::Inbound, kPeer,
                                       device_buffer(three_fragments(500)[0]), 0, kMapped, kActual,
                                       start + std::chrono::seconds(10));
  ASSERT_TRUE(later);
  EXPECT_EQ(full.group_count(), 1u);

  // Final fragments that disagree.
  MappedFragmentCache c2;
  // Two final fragments of one datagram: one ends the datagram at byte 32 (offset 2 units + 16),
  // the other at byte 48.
  auto last_a = make_ipv4({kRemote, kMapped, 17, 3, false, 2}, pattern(16, 1));
  auto last_b = make_ipv4({kRemote, kMapped, 17, 3, false, 4}, pattern(16, 1));
  ASSERT_TRUE(translate_mapped_packet(c2, MapDirection::Inbound, kPeer, device_buffer(last_a), 0,
                                      kMapped, kActual));
  auto bad = translate_mapped_packet(c2, MapDirection::Inbound, kPeer, device_buffer(last_b), 0,
                                     kMapped, kActual);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "IPv4 fragment extends beyond the final mapped datagram length");
}

}  // namespace
}  // namespace qel_core::nat
