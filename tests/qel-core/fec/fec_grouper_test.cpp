/*
 * Tests make_shard and FecGrouper. make_shard writes a two-byte big-endian length followed by the
 * packet. FecGrouper gives each shard a group id and index per destination, and each open group
 * has one deadline, set by its first shard. A group that fills up is queued for take_batch, an
 * expired group is returned by take_expired, and a filled group that finds the queue full is
 * dropped and reported.
 */
#include "qel_core/fec/fec_grouper.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel_core::fec {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const base::Ipv4 kSrc(10, 0, 0, 1);
const base::Ipv4 kDst(10, 0, 0, 2);
const base::Ipv4 kDst2(10, 0, 0, 3);

Bytes bytes_of(const base::TransmissionBuffer& b) {
  return {b.as_slice().begin(), b.as_slice().end()};
}

TEST(FecShard, IsTheLengthThenThePacket) {
  struct Case {
    size_t len;
    Bytes prefix;
  };
  for (const auto& c :
       std::vector<Case>{{0, {0, 0}}, {3, {0, 3}}, {300, {1, 44}}, {65535, {0xFF, 0xFF}}}) {
    Bytes packet(c.len);
    for (size_t i = 0; i < c.len; ++i) packet[i] = uint8_t(i * 7);
    const auto shard = make_shard(packet);
    Bytes expect = c.prefix;
    expect.insert(expect.end(), packet.begin(), packet.end());
    EXPECT_EQ(bytes_of(shard), expect) << c.len;
  }
}

// The state machine alone: no lock, no runtime, the clock passed in.
TEST(FecGrouper, GroupsCloseWhenFullOrAtTheirDeadline) {
  FecGrouper g(20ms);
  const auto t0 = base::SteadyClock::now();
  uint64_t id = 0;
  for (uint32_t i = 0; i < 10; ++i) {
    // Shard lengths are 2 + 20 + i, so the last shard, i = 9, is 2 + 29.
    auto placed = g.add(kSrc, kDst, make_shard(Bytes(20 + i, uint8_t(i))), t0 + 1ms * i);
    if (i == 0) id = placed.group_id;
    EXPECT_EQ(placed.group_id, id);
    EXPECT_EQ(placed.packet_index, i);
    EXPECT_FALSE(placed.dropped);
    if (i < 9) {
      EXPECT_EQ(g.earliest_deadline(), t0 + 20ms);  // set by the first packet
    }
  }
  // The tenth shard closed the group, so no deadline is left.
  EXPECT_FALSE(g.earliest_deadline());
  auto full = g.take_batch();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->group_id, id);
  EXPECT_EQ(full->source, kSrc);
  EXPECT_EQ(full->destination, kDst);
  ASSERT_EQ(full->packets.size(), 10u);
  EXPECT_EQ(full->packets[9].len(), 2u + 29);
  EXPECT_FALSE(g.take_batch());

  // The next group to the same destination has the next id; another
  // destination its own group.
  EXPECT_EQ(g.add(kSrc, kDst, make_shard(Bytes(5)), t0 + 30ms).group_id, id + 1);
  auto other = g.add(kSrc, kDst2, make_shard(Bytes(5)), t0 + 35ms);
  EXPECT_EQ(other.packet_index, 0u);
  EXPECT_EQ(g.earliest_deadline(), t0 + 50ms);
  EXPECT_TRUE(g.take_expired(t0 + 49ms).empty());
  auto expired = g.take_expired(t0 + 50ms);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].destination, kDst);
  EXPECT_EQ(expired[0].group_id, id + 1);
  // Only the kDst2 group is left, and its own deadline is now the earliest.
  EXPECT_EQ(g.earliest_deadline(), t0 + 55ms);
  EXPECT_EQ(g.take_expired(t0 + 1s).size(), 1u);
  EXPECT_FALSE(g.earliest_deadline());
  EXPECT_FALSE(g.take_batch());  // closed by deadline: handed out, not queued
}

TEST(FecGrouper, AFullQueueDropsTheNewGroupAndSaysWhich) {
  FecGrouper g(20ms);
  const auto t0 = base::SteadyClock::now();
  std::vector<FecGrouper::Dropped> dropped;
  uint64_t first = 0;
  // kQueueCapacity + 2 groups are filled: the first kQueueCapacity are queued, and the last two
  // find the queue full.
  for (size_t i = 0; i < (FecGrouper::kQueueCapacity + 2) * 10; ++i) {
    auto placed = g.add(kSrc, kDst, make_shard(Bytes(1)), t0);
    if (i == 0) first = placed.group_id;
    if (placed.dropped) dropped.push_back(*placed.dropped);
  }
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(g.dropped_batches(), 2u);
  EXPECT_EQ(dropped[0].destination, kDst);
  // The dropped groups are the newest, the two ids just past those that were queued.
  EXPECT_EQ(dropped[0].group_id, first + FecGrouper::kQueueCapacity);
  EXPECT_EQ(dropped[1].group_id, first + FecGrouper::kQueueCapacity + 1);
  size_t queued = 0;
  while (auto b = g.take_batch()) {
    EXPECT_EQ(b->group_id, first + queued);  // oldest first
    ++queued;
  }
  EXPECT_EQ(queued, FecGrouper::kQueueCapacity);
}

}  // namespace
}  // namespace qel_core::fec
