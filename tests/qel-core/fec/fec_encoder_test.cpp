/*
 * Tests the sending side of FEC. FecEncoder wraps each inner packet as an FEC data packet and
 * groups packets per destination, closing a group at ten packets or at its deadline. Full groups
 * are queued for take_batch and expired ones are returned by take_expired, and
 * build_parity_packets then turns a closed batch into parity packets. Checks cover parity counts,
 * group ids and indexes, TTL nibbles, the size limit, the bounded batch queue and its warning
 * being logged outside the lock, the layout of every parity packet, and byte-exact agreement with
 * the vectors in fec_packet.txt.
 */
#include "qel_core/fec/fec_encoder.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "base/log.h"
#include "qel-core/fec/fec_test_util.h"
#include "qel-core/protocol/vector_file.h"
#include "qel_core/crypto/packet_cipher.h"
#include "qel_core/fec/fec_packet.h"
#include "qel_core/protocol/proto_codec.h"
#include "support/bytes.h"

namespace qel_core::fec {
namespace {

using namespace std::chrono_literals;
using protocol::NetPacket;
using qel_test::Bytes;
using qel_test::bytes_of;
using qel_test::inner_packet;
using qel_test::parse_fec;

const base::Ipv4 kSrc(10, 0, 0, 1);
const base::Ipv4 kDst(10, 0, 0, 2);
const base::Ipv4 kDst2(10, 0, 0, 3);

TEST(FecEncoder, ParityCountPerGroupSize) {
  // One parity packet for groups of 1 to 5 packets, two for groups of 6 to 10.
  const std::vector<size_t> expect = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2};
  for (size_t n = 1; n <= 10; ++n) EXPECT_EQ(parity_count(n), expect[n - 1]) << n;
}

TEST(FecEncoder, TenthPacketClosesTheGroupWithTwoParityPackets) {
  // 16 bytes of tail room are reserved in every packet produced, which each data packet's
  // tail_room check confirms.
  FecEncoder enc(16);
  const auto t0 = base::SteadyClock::now();
  uint64_t group = 0;
  // Nine inner packets with payload lengths of 50 to 58 bytes, each carried whole as index i of
  // the same group; the group stays open until the tenth.
  for (uint32_t i = 0; i < 9; ++i) {
    auto inner = inner_packet(kSrc, kDst, 50 + i, uint8_t(i));
    auto fec = enc.push_packet(inner, t0);
    ASSERT_TRUE(fec);
    auto msg = parse_fec(*fec);
    if (i == 0) group = msg.group_id();
    EXPECT_EQ(msg.group_id(), group);
    EXPECT_EQ(msg.packet_index(), i);
    EXPECT_FALSE(msg.has_parity_data());
    EXPECT_EQ(msg.payload(), std::string(inner.data().begin(), inner.data().end()));
    EXPECT_EQ(fec->buffer().tail_room(), 16u);
    EXPECT_FALSE(enc.take_batch()) << "closed early at " << i;
  }
  // The tenth packet (payload 59) fills the group, which is queued as a batch, and no open group
  // is left to carry a deadline.
  ASSERT_TRUE(enc.push_packet(inner_packet(kSrc, kDst, 59, 9), t0));
  auto batch = enc.take_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->group_id, group);
  EXPECT_EQ(batch->packets.size(), 10u);
  EXPECT_EQ(batch->destination, kDst);
  EXPECT_EQ(batch->source, kSrc);
  EXPECT_FALSE(enc.earliest_deadline().has_value());

  auto parity = build_parity_packets(*batch, 16);
  ASSERT_TRUE(parity);
  ASSERT_EQ(parity->size(), 2u);
  for (uint32_t j = 0; j < 2; ++j) {
    const auto& p = (*parity)[j];
    auto msg = parse_fec(p);
    EXPECT_EQ(msg.group_id(), group);
    EXPECT_EQ(msg.packet_index(), 10 + j);
    EXPECT_EQ(msg.parity_data().data_shards(), 10u);
    EXPECT_EQ(msg.parity_data().parity_shards(), 2u);
    // The longest shard is the two-byte length prefix, the 16-byte header and the 59-byte payload,
    // 77 bytes; shorter shards are padded to this length.
    EXPECT_EQ(msg.payload().size(), 2u + 16 + 59);  // the longest shard
    // Byte 1 carries TTL 15 in both nibbles, the same fixed value the packet test checks.
    EXPECT_EQ(p.data()[1], 0xFF);
    EXPECT_EQ(p.flags(), protocol::kFlagFec);
    EXPECT_EQ(*p.msg_type(), protocol::MsgType::Turn);
    EXPECT_EQ(p.source(), kSrc);
    EXPECT_EQ(p.destination(), kDst);
  }
  // The next packet to the same destination opens group id + 1 at index 0.
  auto next = enc.push_packet(inner_packet(kSrc, kDst, 20, 0), t0);
  auto msg = parse_fec(*next);
  EXPECT_EQ(msg.group_id(), group + 1);
  EXPECT_EQ(msg.packet_index(), 0u);
}

// No tail room is reserved. The deadline is 20 ms after the group's first packet.
TEST(FecEncoder, SilentGroupClosesAtItsDeadline) {
  FecEncoder enc(0);
  const auto t0 = base::SteadyClock::now();
  ASSERT_TRUE(enc.push_packet(inner_packet(kSrc, kDst, 10, 1), t0));
  ASSERT_TRUE(enc.push_packet(inner_packet(kSrc, kDst, 10, 2), t0 + 10ms));
  ASSERT_TRUE(enc.push_packet(inner_packet(kSrc, kDst, 10, 3), t0 + 15ms));
  EXPECT_EQ(enc.earliest_deadline(), t0 + 20ms);  // later packets do not move it
  EXPECT_TRUE(enc.take_expired(t0 + 19ms).empty());
  auto closed = enc.take_expired(t0 + 20ms);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].packets.size(), 3u);
  // Three shards give one parity packet, at index 3, right after the data.
  auto parity = build_parity_packets(closed[0], 0);
  ASSERT_TRUE(parity);
  ASSERT_EQ(parity->size(), 1u);
  auto msg = parse_fec((*parity)[0]);
  EXPECT_EQ(msg.packet_index(), 3u);
  EXPECT_EQ(msg.parity_data().data_shards(), 3u);
  EXPECT_EQ(msg.parity_data().parity_shards(), 1u);
  EXPECT_TRUE(enc.take_expired(t0 + 100ms).empty());
  EXPECT_FALSE(enc.earliest_deadline());
}

// Each encoder starts from a random group id, and each destination gets its own group.
TEST(FecEncoder, GroupsAreCountedPerDestinationFromRandomStarts) {
  FecEncoder enc(0);
  FecEncoder other(0);
  const auto t0 = base::SteadyClock::now();
  auto a = parse_fec(*enc.push_packet(inner_packet(kSrc, kDst, 10, 1), t0));
  auto b = parse_fec(*enc.push_packet(inner_packet(kSrc, kDst2, 10, 1), t0));
  auto c = parse_fec(*other.push_packet(inner_packet(kSrc, kDst, 10, 1), t0));
  EXPECT_EQ(a.packet_index(), 0u);
  EXPECT_EQ(b.packet_index(), 0u);
  EXPECT_NE(a.group_id(), b.group_id());  // 2^-64 chance of a false failure
  EXPECT_NE(a.group_id(), c.group_id());
  // Both open groups are past their 20 ms deadline and close.
  auto closed = enc.take_expired(t0 + 20ms);
  EXPECT_EQ(closed.size(), 2u);
  auto a2 = parse_fec(*enc.push_packet(inner_packet(kSrc, kDst, 10, 1), t0 + 30ms));
  // Ids per destination count up from their start, so the next kDst group is a.group_id + 1.
  EXPECT_EQ(a2.group_id(), a.group_id() + 1);
}

// The encoder copies the high nibble of byte 1 into both nibbles: 0xF3 becomes 0xFF and 0x1F
// becomes 0x11.
TEST(FecEncoder, WrappedPacketKeepsItsInitialTtlInBothNibbles) {
  FecEncoder enc(0);
  for (auto [ttl_byte, expect] : std::vector<std::pair<uint8_t, uint8_t>>{
           {0xF3, 0xFF}, {0x55, 0x55}, {0x1F, 0x11}, {0x00, 0x00}}) {
    auto inner = inner_packet(kSrc, kDst, 10, 0);
    inner.data_mut()[1] = ttl_byte;
    auto fec = enc.push_packet(inner);
    ASSERT_TRUE(fec);
    EXPECT_EQ(fec->data()[1], expect);
  }
}

TEST(FecEncoder, PacketSizeLimit) {
  FecEncoder enc(0);
  // A 16-byte header plus 65520 payload bytes makes 65536 bytes, one past the limit; it is refused
  // before it joins any group.
  auto big = NetPacket::with_payload_len(65536 - 16, 0);
  auto r = enc.push_packet(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Packet too big: 65536");
  EXPECT_FALSE(enc.earliest_deadline());  // nothing grouped
  auto max = NetPacket::with_payload_len(65535 - 16, 0);
  EXPECT_TRUE(enc.push_packet(max));
}

// kQueueCapacity + 1 groups are filled. Every push still succeeds, but the batch that finds the
// queue full is not kept, so only its parity is lost.
TEST(FecEncoder, FullQueueCostsOnlyTheParity) {
  FecEncoder enc(0);
  const auto t0 = base::SteadyClock::now();
  const size_t groups = FecEncoder::kQueueCapacity + 1;
  for (size_t i = 0; i < groups * 10; ++i) {
    ASSERT_TRUE(enc.push_packet(inner_packet(kSrc, kDst, 0, 0), t0));
  }
  size_t queued = 0;
  while (enc.take_batch()) ++queued;
  EXPECT_EQ(queued, FecEncoder::kQueueCapacity);
}

// A sink that runs a check on every line, on the logging thread.
class CheckingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CheckingSink(std::function<void(const std::string&)> check) : check_(std::move(check)) {}

 protected:
  // The check sees each message's payload text, without the logger's pattern.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    check_(std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}

 private:
  std::function<void(const std::string&)> check_;
};

// The "channel full" warning is written with the group lock released: while
// it is written, another thread can use the encoder.
TEST(FecEncoder, FullQueueWarningIsWrittenOutsideTheLock) {
  FecEncoder enc(0);
  const auto t0 = base::SteadyClock::now();
  std::vector<std::future<void>> others;
  std::vector<bool> other_got_in;
  auto sink = std::make_shared<CheckingSink>([&](const std::string& line) {
    if (line.find("channel full") == std::string::npos) return;
    others.push_back(std::async(std::launch::async, [&] { (void)enc.earliest_deadline(); }));
    // Generous: only a held lock makes this wait; it then fails the test.
    other_got_in.push_back(others.back().wait_for(10s) == std::future_status::ready);
  });
  const auto old = base::log::sinks();
  auto with = old;
  with.push_back(sink);
  base::log::set_sinks(with);
  for (size_t i = 0; i < (FecEncoder::kQueueCapacity + 1) * 10; ++i) {
    ASSERT_TRUE(enc.push_packet(inner_packet(kSrc, kDst, 0, 0), t0));
  }
  // The previous sinks are restored before the check runs, so the checking sink sees only the
  // lines from these pushes.
  base::log::set_sinks(old);
  // All helper threads are joined before the recorded results are compared.
  for (auto& f : others) f.get();
  EXPECT_EQ(other_got_in, std::vector<bool>{true});
}

TEST(FecEncoder, ParityMatchesTheOracleForShardsOf102_52_82) {
  for (const auto& v : qel_test::read_vectors("fec_packet.txt")) {
    SCOPED_TRACE(v.name);
    const bool keyed = v.has("fec_key");
    const auto cipher = crypto::PacketCipher::from_password("secret");
    const crypto::PacketCipher* c = keyed ? &cipher : nullptr;
    const size_t reserve = keyed ? 16 : 0;
    const Bytes first = v.bytes("inner_0");
    // Endpoints are taken from bytes 8 to 11 and 12 to 15 of inner 0.
    const base::Ipv4 src = base::Ipv4::from_bytes(first.data() + 8);
    const base::Ipv4 dst = base::Ipv4::from_bytes(first.data() + 12);
    FecBatch batch{
        .group_id = v.number("group_id"), .source = src, .destination = dst, .packets = {}};
    for (int i = 0; i < 3; ++i) {
      const Bytes inner = v.bytes("inner_" + std::to_string(i));
      auto data = make_fec_packet(FecPacketHeader{.source = src,
                                                  .destination = dst,
                                                  .ttl = uint8_t(inner[1] >> 4),
                                                  .group_id = batch.group_id,
                                                  .packet_index = uint32_t(i),
                                                  .parity = std::nullopt},
                                  inner, reserve);
      ASSERT_TRUE(crypto::PacketCipher::seal_fec(c, data));
      // Each sealed data packet must equal the vector byte for byte.
      EXPECT_EQ(bytes_of(data), v.bytes("data_" + std::to_string(i)));
      batch.packets.push_back(make_shard(inner));
    }
    EXPECT_EQ(batch.packets[0].len(), 102u);
    EXPECT_EQ(batch.packets[1].len(), 52u);
    EXPECT_EQ(batch.packets[2].len(), 82u);
    // Shard lengths are 102, 52 and 82 bytes, and the single parity payload takes the longest,
    // 102.
    auto parity = build_parity_packets(batch, reserve);
    ASSERT_TRUE(parity);
    ASSERT_EQ(parity->size(), 1u);
    ASSERT_TRUE(crypto::PacketCipher::seal_fec(c, (*parity)[0]));
    EXPECT_EQ(bytes_of((*parity)[0]), v.bytes("parity_0"));
    // The reserve is passed so that parsing skips the 16-byte tag.
    EXPECT_EQ(parse_fec((*parity)[0], reserve).payload().size(), 102u);
  }
}

// Later parity packets of a group copy the bytes around their payload from
// the first: each must still be exactly the packet its fields make.
TEST(FecEncoder, EveryParityPacketIsLaidOutFromItsOwnFields) {
  for (uint64_t group : {uint64_t(0), uint64_t(1), uint64_t(1) << 40}) {
    for (size_t reserve : {size_t(0), size_t(16)}) {
      FecBatch batch{.group_id = group, .source = kSrc, .destination = kDst, .packets = {}};
      for (size_t i = 0; i < 10; ++i) {
        batch.packets.push_back(
            make_shard(inner_packet(kSrc, kDst, 30 + 50 * i, uint8_t(i)).data()));
      }
      auto parity = build_parity_packets(batch, reserve);
      ASSERT_TRUE(parity);
      ASSERT_EQ(parity->size(), 2u);
      for (uint32_t j = 0; j < 2; ++j) {
        const auto& p = (*parity)[j];
        auto msg = parse_fec(p);
        EXPECT_EQ(msg.group_id(), group);
        EXPECT_EQ(msg.packet_index(), 10 + j);
        // The expected packet is built from the parity packet's own fields and its parsed payload;
        // byte equality shows that the copied surroundings fit its own group id and index.
        const auto expect = make_fec_packet(FecPacketHeader{.source = kSrc,
                                                            .destination = kDst,
                                                            .ttl = 15,
                                                            .group_id = group,
                                                            .packet_index = 10 + j,
                                                            .parity = ParityInfo{10, 2}},
                                            test_support::as_bytes(msg.payload()), reserve);
        EXPECT_EQ(bytes_of(p), bytes_of(expect)) << group << " " << j;
        // Tail room equals the reserve, and the whole buffer is exactly as long as the expected
        // packet.
        EXPECT_EQ(p.buffer().tail_room(), reserve);
        const auto whole = p.buffer().as_slice();
        EXPECT_EQ(whole.size(), expect.len());
      }
    }
  }
}

TEST(FecEncoder, EmptyBatchGivesNothing) {
  // A default batch with no packets succeeds and gives zero parity packets.
  FecBatch empty;
  auto r = build_parity_packets(empty, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace qel_core::fec
