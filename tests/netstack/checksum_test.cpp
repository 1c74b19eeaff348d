/*
 * Checks the checksum helpers against hand-worked vectors and a reference sum from test_packets.h,
 * then the IPv4 header parser and writer and the transport check built on them. ones_sum folds
 * bytes into 16-bit words, ones_add joins partial sums with carry folding, and the stored checksum
 * is the complement of the total, as the UDP case shows. checksum_ok and transport_checksum_ok
 * take buffers whose checksum field is already filled in. The header cases each damage one field
 * of a valid packet, so every error kind is reached on its own.
 */
#include "netstack/checksum.h"

#include <random>

#include <gtest/gtest.h>

#include "netstack/ipv4_header.h"
#include "netstack/transport.h"
#include "test_packets.h"

namespace netstack {
namespace {

using testing::reference_checksum;

// Narrows int literals to bytes so test vectors can be written as hex lists; a value above 255
// would be cut to its low byte.
std::vector<uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(Checksum, GoldenVectors) {
  // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
  EXPECT_EQ(ones_sum(bytes({0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7})), 0xddf2);
  // A textbook IPv4 header (checksum field zeroed): its checksum is b861.
  auto hdr = bytes({0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                    0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7});
  // With bytes 10 and 11 zero while summing, the complement of the header's sum is the value those
  // two bytes must carry.
  EXPECT_EQ(internet_checksum(hdr), 0xb861);
  hdr[10] = 0xb8;
  hdr[11] = 0x61;
  // A header that carries its own checksum sums to all ones, so checksum_ok holds once b861 is
  // stored.
  EXPECT_TRUE(checksum_ok(hdr));
  // An odd trailing byte counts as the high half of a word.
  EXPECT_EQ(ones_sum(bytes({0x12})), 0x1200);
  // 0xffff + 0x0001 = 0x10000; the carry out of bit 15 is added back at the bottom, leaving
  // 0x0001.
  EXPECT_EQ(ones_sum(bytes({0xff, 0xff, 0x00, 0x01})), 0x0001);  // end-around carry
  EXPECT_EQ(ones_sum({}), 0);
}

TEST(Checksum, UdpGoldenDatagram) {
  // 192.168.0.1:1024 -> 192.168.0.199:53, payload "abc": pseudo-header,
  // header and data sum to 0x4ad8, so the checksum is 0xb527.
  base::Ipv4 s(192, 168, 0, 1), d(192, 168, 0, 199);
  // UDP header: source port 0x0400 (1024), destination port 0x0035 (53), length 0x000b (8 header
  // bytes + 3 data bytes = 11), and a zero checksum while summing.
  auto seg = bytes({0x04, 0x00, 0x00, 0x35, 0x00, 0x0b, 0x00, 0x00, 'a', 'b', 'c'});
  // The pseudo-header sum covers both addresses, the protocol and the segment length, and is
  // combined with the segment's own sum before complementing.
  uint16_t sum = ones_add(pseudo_header_sum(s, d, kProtoUdp, uint32_t(seg.size())), ones_sum(seg));
  EXPECT_EQ(sum, 0x4ad8);
  EXPECT_EQ(uint16_t(~sum), 0xb527);
  // Storing the complement in bytes 6 and 7 makes pseudo-header plus segment verify.
  seg[6] = 0xb5;
  seg[7] = 0x27;
  EXPECT_TRUE(transport_checksum_ok(s, d, kProtoUdp, seg));
  // Byte 9 is the data byte 'b'; flipping one bit of it breaks the sum.
  seg[9] ^= 1;
  EXPECT_FALSE(transport_checksum_ok(s, d, kProtoUdp, seg));
}

TEST(Checksum, MatchesReferenceOnRandomBuffers) {
  // A fixed seed makes every run see the same buffers; lengths 0 to 299 cover empty, odd and even
  // tails.
  std::mt19937 rng(7);
  for (size_t n = 0; n < 300; ++n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    // The streamed n names the length that failed.
    ASSERT_EQ(internet_checksum(v), reference_checksum(v)) << n;
  }
}

TEST(Ipv4Header, ValidationOrder) {
  auto pkt = testing::ip_packet({}, testing::pattern(12));
  ASSERT_TRUE(parse_ipv4_header(pkt, true));
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    HeaderError want;
  };
  // From a valid packet with a 20-byte header and 12 data bytes: 19 bytes is below a header, 0x65
  // keeps IHL 5 but says version 6, IHL 4 is 16 bytes, IHL 15 is 60 bytes past the 32-byte buffer,
  // total 19 is under the header, total one past the buffer overruns it, and flipping a TTL bit
  // leaves only the checksum wrong.
  std::vector<Case> cases = {
      {"truncated", [](auto& p) { p.resize(19); }, HeaderError::TooShort},
      {"version 6", [](auto& p) { p[0] = 0x65; }, HeaderError::BadVersion},
      {"ihl 4", [](auto& p) { p[0] = 0x44; }, HeaderError::BadHeaderLen},
      {"ihl past buffer", [](auto& p) { p[0] = 0x4f; }, HeaderError::BadHeaderLen},
      {"total under ihl", [](auto& p) { p[3] = 19; }, HeaderError::BadTotalLength},
      {"total past buffer", [](auto& p) { p[3] = uint8_t(p.size() + 1); },
       HeaderError::BadTotalLength},
      {"checksum", [](auto& p) { p[8] ^= 1; }, HeaderError::BadChecksum},
  };
  for (auto& c : cases) {
    // Each case damages a fresh copy, so one case's damage cannot trigger another case's error.
    auto p = pkt;
    c.mutate(p);
    auto r = parse_ipv4_header(p, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // Trailing bytes past the total length are padding, not an error.
  auto padded = pkt;
  padded.resize(pkt.size() + 6);
  auto h = parse_ipv4_header(padded, true);
  ASSERT_TRUE(h);
  // total_len comes from the header field, so it still equals the unpadded size.
  EXPECT_EQ(h->total_len, pkt.size());
}

// Fields left unset in HeaderFields come back as the writer's defaults: TTL 64 and no DF.
TEST(Ipv4Header, WrittenHeaderParsesBack) {
  HeaderFields f;
  f.src = base::Ipv4(192, 168, 77, 53);
  f.dst = base::Ipv4(10, 99, 0, 1);
  f.proto = kProtoUdp;
  f.id = 0xBEEF;
  f.more_fragments = true;
  // 1360 is a multiple of 8, since the header stores the offset in 8-byte units.
  f.fragment_offset = 1360;
  f.total_len = 40;
  // The buffer matches total_len, so the parser's length checks pass.
  std::vector<uint8_t> p(40);
  write_ipv4_header(p.data(), f);
  auto h = parse_ipv4_header(p, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->src, f.src);
  EXPECT_EQ(h->dst, f.dst);
  EXPECT_EQ(h->id, 0xBEEF);
  EXPECT_EQ(h->ttl, 64);
  EXPECT_TRUE(h->more_fragments);
  EXPECT_FALSE(h->dont_fragment);
  EXPECT_EQ(h->fragment_offset, 1360u);
  // Summing the 20 written bytes gives zero, so the writer filled in a correct checksum.
  EXPECT_EQ(reference_checksum({p.data(), 20}), 0);
}

TEST(Transport, ChecksAndLengths) {
  base::Ipv4 s(10, 0, 0, 1), d(10, 0, 0, 2);
  auto seg = testing::udp_segment(s, 1000, d, 53, testing::pattern(10));
  // On success the result is the length taken from the UDP length field.
  EXPECT_EQ(check_transport(kProtoUdp, s, d, seg, true), seg.size());
  auto padded = seg;
  padded.push_back(0xAA);  // padding past the UDP length is trimmed
  EXPECT_EQ(check_transport(kProtoUdp, s, d, padded, true), seg.size());
  auto bad = seg;
  bad[9] ^= 0xFF;
  EXPECT_FALSE(check_transport(kProtoUdp, s, d, bad, true));
  EXPECT_TRUE(check_transport(kProtoUdp, s, d, bad, false));  // verification off
  auto nosum = bad;
  nosum[6] = nosum[7] = 0;  // no checksum computed by the sender
  EXPECT_TRUE(check_transport(kProtoUdp, s, d, nosum, true));
  auto longlen = seg;
  // A UDP length one past the buffer fails even with checksum verification off.
  longlen[5] = uint8_t(seg.size() + 1);
  EXPECT_FALSE(check_transport(kProtoUdp, s, d, longlen, false));
  auto shortlen = seg;
  // A UDP length of 7 is below the 8-byte header and fails as well.
  shortlen[4] = 0;
  shortlen[5] = 7;
  EXPECT_FALSE(check_transport(kProtoUdp, s, d, shortlen, false));
  // Seven bytes cannot hold a UDP header at all.
  EXPECT_FALSE(check_transport(kProtoUdp, s, d, std::span(seg).first(7), false));
  // For ICMP the same call verifies the message's own checksum; byte 8 is the first byte after the
  // 8-byte echo header.
  auto echo = testing::icmp_echo(8, 1, 1, testing::pattern(5));
  EXPECT_TRUE(check_transport(kProtoIcmp, s, d, echo, true));
  echo[8] ^= 1;
  EXPECT_FALSE(check_transport(kProtoIcmp, s, d, echo, true));
  // 19 bytes are under the 20-byte minimum TCP header, so this fails before any checksum.
  EXPECT_FALSE(check_transport(kProtoTcp, s, d, testing::pattern(19), false));
}

}  // namespace
}  // namespace netstack
