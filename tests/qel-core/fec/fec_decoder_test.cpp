/*
 * Tests the receiving side of FEC. Groups are built with the encoder-side functions, and their
 * data and parity packets are fed through handle_packet in chosen orders and at chosen times, then
 * the inner packets that come back are checked. The fixture holds one decoder created at a fixed
 * start time t0. Its helpers clone each packet before feeding it, so a group can be replayed for
 * late and duplicate cases. Tests cover rebuilding lost packets, keeping groups apart per source,
 * exact error texts for malformed headers, tag checks with a cipher, sweeping of silent groups,
 * and byte bounds on the table of held groups.
 */
#include "qel_core/fec/fec_decoder.h"

#include <gtest/gtest.h>

#include "qel-core/fec/fec_test_util.h"
#include "qel-core/protocol/vector_file.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/fec/fec_encoder.h"
#include "qel_core/fec/fec_packet.h"
#include "qel_core/fec/reed_solomon.h"

namespace qel_core::fec {
namespace {

using namespace std::chrono_literals;
using protocol::NetPacket;
using qel_test::Bytes;
using qel_test::bytes_of;
using qel_test::inner_packet;
using qel_test::packet_of;

// Outer and inner endpoints for every made packet; the decoder compares the inner pair with the
// outer one, as the endpoint mismatch case shows.
const base::Ipv4 kSrc(10, 0, 0, 1);
const base::Ipv4 kDst(10, 0, 0, 2);

// One group's FEC packets, made by the encoder functions with a known id.
struct Group {
  // Inner packet bytes as made, which is what the decoder is expected to hand back for each index.
  std::vector<Bytes> inners;
  // One FEC data packet per inner packet, at packet_index i, sealed when a cipher is given.
  std::vector<NetPacket> data;
  // Parity packets built from the same shards; their count follows parity_count(n), so three
  // packets give one and ten give two.
  ParityPackets parity;
};

// Inner lengths grow as 30 + 13*i (30, 43, 56 for n = 3), so a rebuilt packet must recover its own
// length and not the longest shard's length. With a cipher, 16 bytes of tail room are reserved in
// every packet and each packet is sealed; without one, seal_fec is given a null cipher and must
// still succeed.
Group make_group(uint64_t group_id, size_t n, const crypto::PacketCipher* cipher = nullptr,
                 base::Ipv4 src = kSrc) {
  Group g;
  FecBatch batch{.group_id = group_id, .source = src, .destination = kDst, .packets = {}};
  // The reserve matches the tail room that the encoder tests check when the 16-byte tag is used.
  const size_t reserve = cipher ? 16 : 0;
  for (size_t i = 0; i < n; ++i) {
    auto inner = inner_packet(src, kDst, 30 + 13 * i, uint8_t(i * 31));
    g.inners.push_back(bytes_of(inner));
    auto data = make_fec_packet(FecPacketHeader{.source = src,
                                                .destination = kDst,
                                                .ttl = 15,
                                                .group_id = group_id,
                                                .packet_index = uint32_t(i),
                                                .parity = std::nullopt},
                                inner.data(), reserve);
    EXPECT_TRUE(crypto::PacketCipher::seal_fec(cipher, data));
    g.data.push_back(std::move(data));
    // Shards are made from the unsealed inner bytes, the same bytes each data packet carries.
    batch.packets.push_back(make_shard(inner.data()));
  }
  g.parity = std::move(*build_parity_packets(batch, reserve));
  for (auto& p : g.parity) EXPECT_TRUE(crypto::PacketCipher::seal_fec(cipher, p));
  return g;
}

// handle_packet consumes its packet, so tests feed clones and can send the same group packet again
// later.
NetPacket copy(const NetPacket& p) { return p.clone(); }

// Every packet handed out must be a plain packet without the FEC flag; bytes are collected for
// direct comparison with the expected inners.
std::vector<Bytes> all_bytes(const std::vector<NetPacket>& v) {
  std::vector<Bytes> out;
  for (const auto& p : v) {
    EXPECT_FALSE(p.is_fec());
    out.push_back(bytes_of(p));
  }
  return out;
}

// Expected form of an inner packet handed out: flag 0x20 cleared.
Bytes handed_out(Bytes inner) {
  // Byte 2 is the flags byte, where the packet test finds the FEC flag.
  inner[2] &= uint8_t(~protocol::kFlagFec);
  return inner;
}

class FecDecoderTest : public ::testing::Test {
 protected:
  // Feed times are given as offsets from t0, so sweeps and expiry happen at known points and not
  // by wall time.
  base::SteadyClock::time_point t0 = base::SteadyClock::now();
  // Default timings and limits; each test gets its own empty decoder.
  FecDecoder dec{FecDecoderTimings{}, t0};

  // Expects success and prints the error's full text if there is none; on failure it returns an
  // empty list, so the caller's comparison fails instead of dereferencing an error.
  std::vector<Bytes> feed(const NetPacket& p, base::SteadyClock::time_point at,
                          const crypto::PacketCipher* cipher = nullptr) {
    auto r = dec.handle_packet(cipher, copy(p), at);
    EXPECT_TRUE(r) << r.error().full();
    return r ? all_bytes(*r) : std::vector<Bytes>{};
  }
  // Shorthand for feeding at t0 with no cipher.
  std::vector<Bytes> feed(const NetPacket& p) { return feed(p, t0); }
  // Expects an error and returns it. If the call succeeds, a placeholder error reading
  // "<succeeded>" is returned so that the caller's text check shows the mismatch.
  base::Error fails(const NetPacket& p) {
    auto r = dec.handle_packet(nullptr, copy(p), t0);
    EXPECT_FALSE(r);
    return r ? base::Error(base::ErrorKind::Other, "<succeeded>") : r.error();
  }
};

// Three packets give one parity. With indexes 0 and 2 held, the parity makes three shards, so
// index 1 is rebuilt and handed out at once. After that the group hands out nothing more: the late
// original and the duplicate both return empty.
TEST_F(FecDecoderTest, RebuildsALostPacketFromParity) {
  auto g = make_group(7, 3);
  EXPECT_EQ(feed(g.data[0]), std::vector<Bytes>{g.inners[0]});
  EXPECT_EQ(feed(g.data[2]), std::vector<Bytes>{g.inners[2]});
  EXPECT_EQ(feed(g.parity[0]), std::vector<Bytes>{g.inners[1]});
  EXPECT_TRUE(feed(g.data[1]).empty());  // late
  EXPECT_TRUE(feed(g.data[0]).empty());  // duplicate
}

// All ten data shards arrive first, so neither parity packet adds anything to hand out.
TEST_F(FecDecoderTest, CompleteGroupIgnoresItsParity) {
  auto g = make_group(1, 10);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(feed(g.data[i]), std::vector<Bytes>{g.inners[i]});
  EXPECT_TRUE(feed(g.parity[0]).empty());
  EXPECT_TRUE(feed(g.parity[1]).empty());
}

// The parity is held alone. Data 0 makes two shards, and data 1 makes three out of three, which
// triggers the rebuild of index 2.
TEST_F(FecDecoderTest, ParityFirstThenDataPaddedToItsLength) {
  auto g = make_group(2, 3);
  EXPECT_TRUE(feed(g.parity[0]).empty());
  EXPECT_EQ(feed(g.data[0]), std::vector<Bytes>{g.inners[0]});
  // Rebuilt packets come first, then the carried one.
  EXPECT_EQ(feed(g.data[1]), (std::vector<Bytes>{g.inners[2], g.inners[1]}));
}

// Indexes 3 and 7 are lost. Eight data packets plus parity 1 make nine shards, one short of ten,
// so nothing is rebuilt until parity 0 arrives.
TEST_F(FecDecoderTest, TwoLostOutOfTen) {
  auto g = make_group(3, 10);
  std::vector<Bytes> got;
  for (size_t i : {0, 1, 2, 4, 5, 6, 8, 9}) {
    for (auto& b : feed(g.data[i])) got.push_back(b);
  }
  for (auto& b : feed(g.parity[1])) got.push_back(b);
  // Only the eight carried data packets; parity 1 alone yields nothing.
  EXPECT_EQ(got.size(), 8u);
  auto last = feed(g.parity[0]);
  EXPECT_EQ(last, (std::vector<Bytes>{g.inners[3], g.inners[7]}));
}

// Both groups use id 5 but come from different sources. The group key includes the source, so b's
// parity starts a separate group and does not complete a's.
TEST_F(FecDecoderTest, GroupsAreKeptPerSource) {
  auto a = make_group(5, 3, nullptr, kSrc);
  auto b = make_group(5, 3, nullptr, base::Ipv4(10, 0, 0, 9));
  feed(a.data[0]);
  feed(a.data[1]);
  EXPECT_TRUE(feed(b.parity[0]).empty());  // another group: only one shard of it
  EXPECT_EQ(feed(a.parity[0]), std::vector<Bytes>{a.inners[2]});
}

// An index inside the data range [0, 3) on a packet that carries parity info is dropped without an
// error. The group it names is still opened, so the count is 1.
TEST_F(FecDecoderTest, ParityInTheDataRegionIsDropped) {
  auto g = make_group(4, 3);
  auto p = copy(g.parity[0]);
  // Rewrite the index field (0x10 0x03) to 2.
  auto pl = p.payload_mut();
  // The loop stops at the first matching byte pair in the payload.
  for (size_t i = 0; i + 1 < pl.size(); ++i) {
    if (pl[i] == 0x10 && pl[i + 1] == 0x03) {
      pl[i + 1] = 0x02;
      break;
    }
  }
  EXPECT_TRUE(feed(p).empty());
  EXPECT_EQ(dec.group_count(), 1u);
}

// Builds a header with kSrc, kDst and TTL 15; leaving out parity makes it a data packet.
FecPacketHeader header(uint64_t group, uint32_t index, std::optional<ParityInfo> parity = {}) {
  return FecPacketHeader{.source = kSrc,
                         .destination = kDst,
                         .ttl = 15,
                         .group_id = group,
                         .packet_index = index,
                         .parity = parity};
}

// Each case must fail with exactly this full() text and error kind; the kind is InvalidData unless
// a case sets it.
TEST_F(FecDecoderTest, MalformedPacketsFailWithTheirText) {
  const Bytes inner = bytes_of(inner_packet(kSrc, kDst, 20, 1));
  const Bytes other_dst = bytes_of(inner_packet(kSrc, base::Ipv4(10, 0, 0, 7), 20, 1));
  // A 40-byte payload used as the parity shard in the header-range cases.
  const Bytes shard(40, 1);
  struct Case {
    const char* name;
    NetPacket packet;
    std::string text;
    base::ErrorKind kind = base::ErrorKind::InvalidData;
  };
  // A 5-byte payload of all 0xFF bytes, which cannot be parsed as a FecPacket.
  auto garbage = NetPacket::with_payload_len(5, 0);
  for (auto& b : garbage.payload_mut()) b = 0xFF;
  std::vector<Case> cases;
  cases.push_back({"not a FecPacket", std::move(garbage), "invalid FecPacket encoding"});
  // A valid data packet behind a group_id sent as bytes (field 1, wire type
  // 2): the generated parser alone would keep it as an unknown field.
  const auto valid = make_fec_packet(header(0, 0), inner, 0);
  // The first 16 bytes are the outer header, the same size that PacketSizeLimit subtracts. The
  // three bytes that follow make a length-1 group_id field placed ahead of the valid payload.
  Bytes wrong_type(valid.data().begin(), valid.data().begin() + 16);
  for (uint8_t b : {0x0A, 0x01, 0x07}) wrong_type.push_back(b);
  wrong_type.insert(wrong_type.end(), valid.payload().begin(), valid.payload().end());
  cases.push_back(
      {"group_id of the wrong wire type", packet_of(wrong_type), "invalid FecPacket encoding"});
  // A data index of 51 is refused, while the pollution test below shows a data index of 12 being
  // accepted.
  cases.push_back({"data index 51", make_fec_packet(header(1, 51), inner, 0),
                   "packet_index overflow 10.0.0.1"});
  cases.push_back({"parity index 4000000000",
                   make_fec_packet(header(1, 4000000000u, ParityInfo{3, 1}), shard, 0),
                   "packet_index overflow 10.0.0.1"});
  // Shard counts of 51 are refused per field, even with an index (50) that is not itself refused.
  cases.push_back({"data_shards 51", make_fec_packet(header(1, 50, ParityInfo{51, 1}), shard, 0),
                   "data_shards overflow 10.0.0.1"});
  cases.push_back({"parity_shards 51", make_fec_packet(header(1, 50, ParityInfo{1, 51}), shard, 0),
                   "parity_shards overflow 10.0.0.1"});
  // With 3 data and 1 parity shard, only index 3 is a parity index, so 4 lies past the group.
  cases.push_back({"parity index past the group",
                   make_fec_packet(header(1, 4, ParityInfo{3, 1}), shard, 0),
                   "packet_index overflow 10.0.0.1"});
  // With zero shard counts, no parity index fits, and this is reported as an index overflow.
  cases.push_back({"parity without shard counts",
                   make_fec_packet(header(1, 0, ParityInfo{0, 0}), shard, 0),
                   "packet_index overflow 10.0.0.1"});
  cases.push_back({"inner endpoints", make_fec_packet(header(1, 0), other_dst, 0),
                   "fec inner packet endpoint mismatch, outer=10.0.0.1->10.0.0.2 "
                   "inner=10.0.0.1->10.0.0.7"});
  // 15 bytes is shorter than the 16-byte header, and this case alone reports InvalidInput.
  cases.push_back({"inner shorter than a header", make_fec_packet(header(1, 0), Bytes(15), 0),
                   "invalid input", base::ErrorKind::InvalidInput});
  // A 65536-byte inner with a valid 16-byte header copied in, so only its length is wrong: one
  // byte past the 65535 that the encoder accepts.
  Bytes huge(65536, 0);
  std::copy(inner.begin(), inner.begin() + 16, huge.begin());
  cases.push_back({"inner of 65536 bytes", make_fec_packet(header(1, 0), huge, 0),
                   "fec packet too large: 65536"});
  for (auto& c : cases) {
    auto e = fails(c.packet);
    EXPECT_EQ(e.full(), c.text) << c.name;
    EXPECT_EQ(e.kind(), c.kind) << c.name;
  }
}

// The first parity fixes group 9 at 3 data and 1 parity shard. A later packet naming other counts
// is refused, and the message names the field that differs. Index 4 with {4, 1} would be in range
// on its own.
TEST_F(FecDecoderTest, InconsistentParityCountsAreRefused) {
  const Bytes shard(40, 1);
  feed(make_fec_packet(header(9, 3, ParityInfo{3, 1}), shard, 0));
  EXPECT_EQ(fails(make_fec_packet(header(9, 4, ParityInfo{4, 1}), shard, 0)).full(),
            "group data_shards!=data_shards 10.0.0.1");
  EXPECT_EQ(fails(make_fec_packet(header(9, 4, ParityInfo{3, 2}), shard, 0)).full(),
            "group parity_shards!=parity_shards 10.0.0.1");
}

// Data index 12 arrives before any counts are known and is handed out. The parity then says 10
// data shards, so index 12 lies past them and the group is refused as polluted.
TEST_F(FecDecoderTest, OutOfRangeDataIndexPollutesTheGroup) {
  auto g = make_group(12, 10);
  const Bytes inner = bytes_of(inner_packet(kSrc, kDst, 20, 1));
  EXPECT_EQ(feed(make_fec_packet(header(12, 12), inner, 0)).size(), 1u);
  EXPECT_EQ(fails(g.parity[0]).full(), "fec group polluted 10.0.0.1");
  // Once the counts are known, a data index beyond them is dropped quietly.
  auto h = make_group(13, 3);
  feed(h.parity[0]);
  // This is true even though the packet carries a valid inner packet.
  EXPECT_TRUE(feed(make_fec_packet(header(13, 3), inner, 0)).empty());
}

// Six packets give two parity shards. The 10-byte parity at index 7 has a different length from
// parity 0. Two parity plus data 0 to 2 make five shards, and data 3 makes six, so the rebuild is
// attempted there and fails.
TEST_F(FecDecoderTest, FailedRebuildDropsTheGroupButKeepsTheCarriedPacket) {
  // A parity shard of another length than the first one.
  auto g = make_group(20, 6);
  auto short_parity = make_fec_packet(header(20, 7, ParityInfo{6, 2}), Bytes(10, 3), 0);
  EXPECT_TRUE(feed(g.parity[0]).empty());
  EXPECT_TRUE(feed(short_parity).empty());
  for (size_t i = 0; i < 3; ++i) feed(g.data[i]);
  EXPECT_EQ(dec.group_count(), 1u);
  EXPECT_EQ(feed(g.data[3]), std::vector<Bytes>{g.inners[3]});  // rebuild fails here
  EXPECT_EQ(dec.group_count(), 0u);

  // A parity shard that rebuilds into an impossible length prefix.
  auto code = *ReedSolomon::get(2, 1);
  auto d0 = inner_packet(kSrc, kDst, 20, 1);
  // d0 is 20 bytes long, so its high length byte is 0 and its length fits in the low byte.
  Bytes s0 = {0, uint8_t(d0.len())};
  s0.insert(s0.end(), d0.data().begin(), d0.data().end());
  Bytes s1(s0.size(), 0xFF);
  Bytes parity(s0.size());
  std::vector<const uint8_t*> data = {s0.data(), s1.data()};
  std::vector<uint8_t*> out = {parity.data()};
  ASSERT_TRUE(code->encode(data, out, s0.size()));
  // Parity index 2 comes first; data 0 then makes two of two shards. Shard 1 rebuilds with the
  // impossible prefix and the group is dropped, but d0 is still handed out.
  feed(make_fec_packet(header(21, 2, ParityInfo{2, 1}), parity, 0));
  EXPECT_EQ(feed(make_fec_packet(header(21, 0), d0.data(), 0)), std::vector<Bytes>{bytes_of(d0)});
  EXPECT_EQ(dec.group_count(), 0u);
}

TEST_F(FecDecoderTest, TagChecksWithACipher) {
  const auto cipher = crypto::PacketCipher::from_password("secret");
  auto g = make_group(30, 3, &cipher);
  // Remaining TTL decremented by a relay: accepted.
  auto relayed = copy(g.data[0]);
  // Only the remaining TTL changes; the tag check still accepts the packet.
  relayed.decr_ttl();
  EXPECT_EQ(feed(relayed, t0, &cipher), std::vector<Bytes>{handed_out(g.inners[0])});
  // Initial TTL changed: dropped without error.
  auto forged = copy(g.data[1]);
  forged.data_mut()[1] = 0x7F;
  EXPECT_TRUE(feed(forged, t0, &cipher).empty());
  // Without a tag at all.
  EXPECT_TRUE(feed(NetPacket::with_payload_len(8, 0), t0, &cipher).empty());
  // Wrong key.
  const auto other = crypto::PacketCipher::from_password("other");
  EXPECT_TRUE(feed(g.data[2], t0, &other).empty());
  // The rejected attempt left nothing in the group, so the same packet with the right key is
  // handed out and is not treated as a duplicate.
  EXPECT_EQ(feed(g.data[2], t0, &cipher), std::vector<Bytes>{g.inners[2]});
  // The forged index 1 was dropped, so the parity rebuilds it from indexes 0 and 2.
  EXPECT_EQ(feed(g.parity[0], t0, &cipher), std::vector<Bytes>{g.inners[1]});
}

TEST_F(FecDecoderTest, OracleGroupDecodes) {
  for (const auto& v : qel_test::read_vectors("fec_packet.txt")) {
    SCOPED_TRACE(v.name);
    // A fresh decoder for each vector, so groups from different vectors never meet in one table.
    FecDecoder fresh(FecDecoderTimings{}, t0);
    const auto cipher = crypto::PacketCipher::from_password("secret");
    // Keyed vectors were sealed with the key from password "secret"; the others carry no tag.
    const crypto::PacketCipher* c = v.has("fec_key") ? &cipher : nullptr;
    auto run = [&](const std::string& field) {
      auto r = fresh.handle_packet(c, packet_of(v.bytes(field)), t0);
      EXPECT_TRUE(r);
      return r ? all_bytes(*r) : std::vector<Bytes>{};
    };
    EXPECT_EQ(run("data_0"), std::vector<Bytes>{v.bytes("inner_0")});
    EXPECT_EQ(run("data_2"), std::vector<Bytes>{v.bytes("inner_2")});
    EXPECT_EQ(run("parity_0"), std::vector<Bytes>{v.bytes("inner_1")});
  }
}

TEST_F(FecDecoderTest, SilentGroupsExpireAtTheNextSweep) {
  auto g = make_group(40, 3);
  feed(g.data[0], t0);
  feed(g.data[1], t0);
  feed(g.data[2], t0);
  EXPECT_TRUE(feed(g.parity[0], t0 + 500ms).empty());  // complete
  // 1.5 s after the group's last shard, it is still held, so this copy is a duplicate.
  EXPECT_TRUE(feed(g.data[0], t0 + 2s).empty());
  // 3 s after its last shard (the parity at 0.5 s) the group is swept; the
  // same packet now opens a new group and is handed out again.
  EXPECT_EQ(feed(g.data[0], t0 + 3600ms), std::vector<Bytes>{g.inners[0]});
}

// 1100 groups of one data packet each are opened 100 µs apart, all within the first 110 ms.
TEST_F(FecDecoderTest, TableIsCutToTheNewestThousandGroups) {
  const Bytes inner = bytes_of(inner_packet(kSrc, kDst, 20, 1));
  for (uint64_t id = 0; id < 1100; ++id) {
    feed(make_fec_packet(header(id, 0), inner, 0), t0 + std::chrono::microseconds(id * 100));
  }
  EXPECT_EQ(dec.group_count(), 1100u);
  // This packet triggers the sweep (more than 1 s after creation).
  const auto later = t0 + 1100ms;
  // This packet is a duplicate for the existing group 1099, so nothing is handed out. The sweep it
  // triggers cuts the table to the 1000 newest groups, ids 100 to 1099.
  EXPECT_TRUE(feed(make_fec_packet(header(1099, 0), inner, 0), later).empty());
  EXPECT_EQ(dec.group_count(), 1000u);
  // Group 99 was cut, so its packet opens a new group and is handed out again.
  EXPECT_EQ(feed(make_fec_packet(header(99, 0), inner, 0), later).size(), 1u);  // cut: new group
  EXPECT_TRUE(feed(make_fec_packet(header(100, 0), inner, 0), later).empty());  // kept
}

// One long parity shard must not make every short data packet of its group
// be held at that length.
TEST_F(FecDecoderTest, DataShardsAreHeldAtTheirOwnLength) {
  const Bytes inner = bytes_of(inner_packet(kSrc, kDst, 20, 1));
  feed(make_fec_packet(header(50, 50, ParityInfo{49, 2}), Bytes(60000, 1), 0));
  for (uint32_t i = 0; i < 40; ++i) feed(make_fec_packet(header(50, i), inner, 0));
  EXPECT_EQ(dec.group_count(), 1u);
  EXPECT_LT(dec.held_bytes(), 60000u + 40 * 100 + 4096);
  EXPECT_EQ(dec.dropped_groups(), 0u);
}

// Between sweeps the table is bounded by bytes, per source and in all; the
// least recently touched groups go first and are counted.
TEST(FecDecoderLimits, OldestGroupsAreDroppedToStayWithinTheBounds) {
  const auto t0 = base::SteadyClock::now();
  // Limits are 1 MiB per source and 3 MiB in all.
  const FecDecoderLimits limits{.source_bytes = 1 << 20, .total_bytes = 3 << 20};
  FecDecoder dec(FecDecoderTimings{}, t0, limits);
  // Each call makes one 60000-byte parity shard at index 3 of a {3, 1} group, so each group id
  // holds exactly one large shard.
  auto parity_of = [](base::Ipv4 src, uint64_t group) {
    return make_fec_packet(FecPacketHeader{.source = src,
                                           .destination = kDst,
                                           .ttl = 15,
                                           .group_id = group,
                                           .packet_index = 3,
                                           .parity = ParityInfo{3, 1}},
                           Bytes(60000, 2), 0);
  };
  // One source: 100 groups of one 60 kB shard each, all within one sweep.
  for (uint64_t id = 0; id < 100; ++id)
    ASSERT_TRUE(dec.handle_packet(nullptr, parity_of(kSrc, id), t0));
  // 100 × 60000 = 6,000,000 bytes, but at most 17 such shards fit in 1,048,576, so most groups
  // have to go.
  EXPECT_LE(dec.held_bytes(), limits.source_bytes);
  const size_t kept = dec.group_count();
  EXPECT_GE(kept, 10u);
  // Every group that is not kept is counted as dropped.
  EXPECT_EQ(dec.dropped_groups(), 100u - kept);
  // The newest are kept: a data packet of the last group joins it.
  const Bytes inner = bytes_of(inner_packet(kSrc, kDst, 20, 1));
  ASSERT_TRUE(dec.handle_packet(nullptr, make_fec_packet(header(99, 0), inner, 0), t0));
  // Group 99 is among those kept, so the data packet joins it instead of opening a new group, and
  // the count does not grow.
  EXPECT_LE(dec.group_count(), kept);

  // Many sources: the total bound holds too.
  for (uint8_t s = 2; s < 30; ++s) {
    for (uint64_t id = 0; id < 20; ++id) {
      ASSERT_TRUE(dec.handle_packet(nullptr, parity_of(base::Ipv4(10, 0, 1, s), id), t0));
    }
  }
  EXPECT_LE(dec.held_bytes(), limits.total_bytes);
  EXPECT_GT(dec.dropped_groups(), 100u);
}

}  // namespace
}  // namespace qel_core::fec
