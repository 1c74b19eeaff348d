/*
 * Exercises Lz4Compression on NetPackets built with fixed header fields: expanding the lz4.txt
 * blocks, compressing and expanding back, when compression is applied at all, refusal of bad
 * blocks, and in-place expansion with reused buffers. A compressed payload, as these tests read
 * it, is the expanded length as 4 little-endian bytes followed by one LZ4 block. The compressed
 * state shows as bit 0x80 of header byte 2 as well as through is_compressed. compress and
 * decompress take packets by value, while decompress_in_place changes one where it lies.
 */
#include "qel_core/compression/lz4_compression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "qel-core/protocol/vector_file.h"

namespace qel_core::compression {
namespace {

using protocol::NetPacket;
using Bytes = std::vector<uint8_t>;

// A Turn packet with fixed ttl, sequence and addresses, so headers can be compared before and
// after; `compressed` only sets the flag, and the payload goes in as given.
NetPacket packet_with(const Bytes& payload, bool compressed = false) {
  auto p = NetPacket::with_payload_len(payload.size(), 0);
  p.set_msg_type(protocol::MsgType::Turn);
  p.set_ttl(15);
  p.set_sequence(0xA1B2C3D4);
  p.set_source(base::Ipv4(10, 0, 0, 1));
  p.set_destination(base::Ipv4(10, 0, 0, 2));
  p.set_compressed(compressed);
  EXPECT_TRUE(p.set_payload(payload));
  return p;
}
Bytes payload_of(const NetPacket& p) { return {p.payload().begin(), p.payload().end()}; }
// The first 16 bytes of the packet, the header these tests compare.
Bytes header_of(const NetPacket& p) { return {p.data().begin(), p.data().begin() + 16}; }

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

TEST(Lz4Compression, ExpandsTheOracleBlocks) {
  for (const auto& v : qel_test::read_vectors("lz4.txt")) {
    SCOPED_TRACE(v.name);
    auto p = packet_with(v.bytes("compressed"), true);
    auto out = Lz4Compression::decompress(std::move(p));
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(payload_of(*out), v.bytes("payload"));
    EXPECT_FALSE(out->is_compressed());
    EXPECT_EQ(out->sequence(), 0xA1B2C3D4u);
    EXPECT_EQ(out->destination(), base::Ipv4(10, 0, 0, 2));
  }
}

TEST(Lz4Compression, CompressedLayoutIsLengthThenBlockAndRoundTrips) {
  for (const auto& v : qel_test::read_vectors("lz4.txt")) {
    SCOPED_TRACE(v.name);
    const Bytes payload = v.bytes("payload");
    auto original = packet_with(payload);
    const Bytes header = header_of(original);
    // 16 is passed as the last argument, and 16 bytes of tail room are expected on the result.
    auto c = Lz4Compression::compress(Lz4Compression::kThreshold, true, std::move(original), 16);
    ASSERT_TRUE(c.is_compressed());
    EXPECT_LT(c.payload().size(), payload.size());
    EXPECT_EQ(c.buffer().tail_room(), 16u);
    const auto cp = c.payload();
    // The first 4 payload bytes hold the expanded length, little-endian.
    EXPECT_EQ(uint32_t(cp[0] | cp[1] << 8 | cp[2] << 16 | cp[3] << 24), payload.size());
    Bytes expect_header = header;
    // Compression changes only bit 0x80 of header byte 2, and expansion clears it again.
    expect_header[2] |= 0x80;
    EXPECT_EQ(header_of(c), expect_header);
    auto back = Lz4Compression::decompress(std::move(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(header_of(*back), header);
    EXPECT_EQ(payload_of(*back), payload);
  }
}

TEST(Lz4Compression, OnlyWhatGainsIsCompressed) {
  struct Case {
    const char* name;
    Bytes payload;
    bool enabled;
    bool compressed;
  };
  // At kThreshold, 255 zero bytes stay as they are while 256 are compressed; random bytes, a
  // disabled compressor and an empty payload all come back unchanged.
  const std::vector<Case> cases = {
      {"255 zero bytes", Bytes(255), true, false},
      {"256 zero bytes", Bytes(256), true, true},
      {"256 zero bytes, off", Bytes(256), false, false},
      {"300 random bytes", random_bytes(300, 7), true, false},
      {"empty", Bytes(), true, false},
  };
  for (const auto& c : cases) {
    auto p = packet_with(c.payload);
    auto out = Lz4Compression::compress(Lz4Compression::kThreshold, c.enabled, std::move(p), 0);
    EXPECT_EQ(out.is_compressed(), c.compressed) << c.name;
    if (!c.compressed) {
      EXPECT_EQ(payload_of(out), c.payload) << c.name;
    }
  }
  auto zeros = Lz4Compression::compress(256, true, packet_with(Bytes(256)), 0);
  // The length prefix 0, 1, 0, 0 is 256, little-endian.
  EXPECT_EQ(Bytes(zeros.payload().begin(), zeros.payload().begin() + 4), (Bytes{0, 1, 0, 0}));
}

TEST(Lz4Compression, UnflaggedPacketsPassUnchanged) {
  // Without the compressed flag the payload is left alone, even with a prefix that would declare
  // 0xFFFFFFFF bytes.
  const Bytes junk = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
  auto out = Lz4Compression::decompress(packet_with(junk));
  ASSERT_TRUE(out);
  EXPECT_EQ(payload_of(*out), junk);
}

TEST(Lz4Compression, BadBlocksFailWithTheirText) {
  // 4 literals "abcd", a 4-byte match at offset 4, then 8 last literals.
  const Bytes good_block = {0x40, 'a', 'b', 'c', 'd', 0x04, 0x00, 0x80,
                            'e',  'f', 'g', 'h', 'i', 'j',  'k',  'l'};
  const Bytes good_text = {'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd',
                           'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
  // Prepends n as a 4-byte little-endian length, as compress writes it.
  auto with_len = [](uint32_t n, const Bytes& block) {
    Bytes b(4 + block.size());
    b[0] = uint8_t(n);
    b[1] = uint8_t(n >> 8);
    b[2] = uint8_t(n >> 16);
    b[3] = uint8_t(n >> 24);
    std::copy(block.begin(), block.end(), b.begin() + 4);
    return b;
  };
  struct Case {
    const char* name;
    Bytes payload;
  };
  // good_block expands to 16 bytes, so declaring 15 is too few. The offset case copies from 9
  // bytes back after only 1 literal. The literal run asks for 15 + 255 + 255 + 97 = 622 literals
  // with none following. Declaring 65536 or more is refused even when the block is good.
  const std::vector<Case> bad = {
      {"3-byte payload", {1, 0, 0}},
      {"empty payload", {}},
      {"declared 65536", with_len(65536, good_block)},
      {"declared 2^32-1", with_len(0xFFFFFFFF, good_block)},
      {"needs more than declared", with_len(15, good_block)},
      {"truncated block", with_len(16, Bytes(good_block.begin(), good_block.end() - 3))},
      {"offset before the start", with_len(100, {0x10, 'a', 0x09, 0x00, 0x50, 1, 2, 3, 4, 5})},
      {"literal run past the end", with_len(100, {0xF0, 0xFF, 0xFF, 'a'})},
  };
  for (const auto& c : bad) {
    auto r = Lz4Compression::decompress(packet_with(c.payload, true));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidData) << c.name;
    EXPECT_TRUE(r.error().full().starts_with("decompress failed: ")) << r.error().full();
  }
  // Fewer bytes than declared are accepted as produced.
  auto fewer = Lz4Compression::decompress(packet_with(with_len(1000, good_block), true));
  ASSERT_TRUE(fewer);
  EXPECT_EQ(payload_of(*fewer), good_text);
  auto exact = Lz4Compression::decompress(packet_with(with_len(16, good_block), true));
  ASSERT_TRUE(exact);
  EXPECT_EQ(payload_of(*exact), good_text);
}

// Expansion reuses one buffer per thread, swapped with the packet's: packets
// of every size in turn, in receive buffers and not, must each come out whole
// with nothing of an earlier packet behind their data, and a failed
// expansion leaves the packet as it was.
TEST(Lz4Compression, ReusedBuffersCarryNothingOver) {
  // Rebuilds the packet in a 2048-byte TransmissionBuffer after 32 bytes of head room; only odd
  // rounds use it, and their lengths are 300, 256 and 700.
  auto received = [](NetPacket p) {
    // As a socket delivers it: in a 2048-byte buffer with head room.
    const auto bytes = p.data();
    base::TransmissionBuffer b(2048, 32, 32 + bytes.size());
    std::copy(bytes.begin(), bytes.end(), b.as_mut_slice().begin());
    return *NetPacket::create(std::move(b));
  };
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    const size_t len = std::vector<size_t>{1400, 300, 1900, 256, 5000, 700}[size_t(round) % 6];
    Bytes payload = random_bytes(len, unsigned(round));
    // Every other 8-byte block becomes 'x', so each payload is half random and half repeats.
    for (size_t i = 0; i < len; ++i) {
      if ((i / 8) % 2) payload[i] = 'x';  // compressible
    }
    auto c = Lz4Compression::compress(Lz4Compression::kThreshold, true, packet_with(payload), 16);
    ASSERT_TRUE(c.is_compressed()) << len;
    NetPacket p = round % 2 ? received(std::move(c)) : std::move(c);
    // Roughly one round in four, drawn from the rng seeded with 5.
    if (rng() % 4 == 0) {
      // A broken block first: refused, the packet untouched, the next fine.
      auto broken = p.clone();
      // Flips payload bytes 5 and 6, inside the block after the 4-byte length; a flip need not
      // break the block, so the unchanged check applies only if expansion fails.
      broken.payload_mut()[5] ^= 0xFF;
      broken.payload_mut()[6] ^= 0xFF;
      const Bytes before(broken.data().begin(), broken.data().end());
      if (!Lz4Compression::decompress_in_place(broken)) {
        EXPECT_EQ(Bytes(broken.data().begin(), broken.data().end()), before);
      }
    }
    ASSERT_TRUE(Lz4Compression::decompress_in_place(p)) << len;
    EXPECT_FALSE(p.is_compressed());
    EXPECT_EQ(payload_of(p), payload) << len;
    // In-place expansion leaves the data at head 0 of its buffer.
    EXPECT_EQ(p.buffer().head(), 0u);
    const auto& b = p.buffer();
    // Every byte of storage past the data must be zero; leftovers from an earlier, longer packet
    // would show up here.
    auto whole = const_cast<base::TransmissionBuffer&>(b).storage();
    EXPECT_TRUE(std::all_of(whole.begin() + ptrdiff_t(b.tail()), whole.end(),
                            [](uint8_t x) { return x == 0; }))
        << "stale bytes behind a packet of " << len;
  }
}

}  // namespace
}  // namespace qel_core::compression
