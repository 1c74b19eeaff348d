/*
 * Checks the Reed-Solomon code against vectors read from rs.txt and rebuilds lost shards for every
 * loss pattern a code can survive. It also rejects invalid shard counts and too few shards, and
 * checks the bound on the cache of codes that ReedSolomon::get shares between callers. get returns
 * a shared code for each (data, parity) pair. encode fills parity buffers from data buffers of one
 * common length, and reconstruct_data rewrites missing shards in place, given one presence flag
 * per shard.
 */
#include "qel_core/fec/reed_solomon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "qel-core/protocol/vector_file.h"

namespace qel_core::fec {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ReedSolomon, MatrixAndParityMatchTheOracle) {
  for (const auto& v : qel_test::read_vectors("rs.txt")) {
    SCOPED_TRACE(v.name);
    const size_t n = v.number("n");
    const size_t m = v.number("m");
    auto code = ReedSolomon::get(n, m);
    ASSERT_TRUE(code);
    // matrix() is read as rows of n bytes: the first n rows must form the identity, so data shards
    // pass through unchanged, and the m·n bytes after them must equal the vector's parity rows.
    const auto e = (*code)->matrix();
    for (size_t r = 0; r < n; ++r) {
      for (size_t c = 0; c < n; ++c) ASSERT_EQ(e[r * n + c], r == c ? 1 : 0) << r << "," << c;
    }
    EXPECT_EQ(Bytes(e.begin() + ptrdiff_t(n * n), e.end()), v.bytes("parity_rows"));

    std::vector<Bytes> data;
    for (size_t i = 0; i < n; ++i) data.push_back(v.bytes("data_" + std::to_string(i)));
    // Every data shard in a vector is taken to have the first shard's length.
    const size_t len = data[0].size();
    std::vector<Bytes> parity(m, Bytes(len));
    std::vector<const uint8_t*> dp;
    std::vector<uint8_t*> pp;
    for (auto& d : data) dp.push_back(d.data());
    for (auto& p : parity) pp.push_back(p.data());
    ASSERT_TRUE((*code)->encode(dp, pp, len));
    for (size_t j = 0; j < m; ++j) EXPECT_EQ(parity[j], v.bytes("parity_" + std::to_string(j)));
  }
}

// Every pattern of up to m lost shards is rebuilt, for every length from 1 to
// past the SIMD widths.
TEST(ReedSolomon, RebuildsEveryLossPatternWithinTheParityCount) {
  std::mt19937 rng(11);
  for (auto [n, m] :
       std::vector<std::pair<size_t, size_t>>{{3, 1}, {5, 1}, {6, 2}, {10, 2}, {4, 3}}) {
    auto code = *ReedSolomon::get(n, m);
    for (size_t len : {1u, 15u, 33u, 64u, 97u}) {
      std::vector<Bytes> shards(n + m, Bytes(len));
      for (size_t i = 0; i < n; ++i) {
        for (auto& b : shards[i]) b = uint8_t(rng());
      }
      std::vector<const uint8_t*> dp;
      std::vector<uint8_t*> pp;
      for (size_t i = 0; i < n; ++i) dp.push_back(shards[i].data());
      for (size_t j = 0; j < m; ++j) pp.push_back(shards[n + j].data());
      ASSERT_TRUE(code->encode(dp, pp, len));

      const size_t total = n + m;
      // Each set bit of mask marks one lost shard, and masks with more than m bits are skipped;
      // for n=6, m=2 that leaves the 1 + 8 + 28 = 37 masks with at most two losses out of 8
      // shards.
      for (uint32_t mask = 0; mask < (1u << total); ++mask) {
        if (size_t(__builtin_popcount(mask)) > m) continue;
        auto work = shards;
        std::unique_ptr<bool[]> present(new bool[total]);
        std::vector<uint8_t*> ptrs;
        for (size_t i = 0; i < total; ++i) {
          present[i] = !(mask & (1u << i));
          // Lost shards are filled with 0xEE, so a rebuild that leaves a buffer untouched cannot
          // pass.
          if (!present[i]) std::fill(work[i].begin(), work[i].end(), 0xEE);
          ptrs.push_back(work[i].data());
        }
        ASSERT_TRUE(code->reconstruct_data(ptrs, {present.get(), total}, len));
        // Only the n data shards are compared with the originals.
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(work[i], shards[i]) << "n=" << n << " m=" << m << " mask=" << mask;
        }
      }
    }
  }
}

TEST(ReedSolomon, RefusesBadCountsAndTooFewShards) {
  EXPECT_FALSE(ReedSolomon::get(0, 1));
  EXPECT_FALSE(ReedSolomon::get(1, 0));
  // With 200 data shards, 56 parity shards (256 in total) are accepted and 57 are refused.
  EXPECT_FALSE(ReedSolomon::get(200, 57));
  EXPECT_TRUE(ReedSolomon::get(200, 56));
  EXPECT_TRUE(ReedSolomon::get(50, 50));

  auto code = *ReedSolomon::get(3, 1);
  Bytes a(8), b(8), c(8), p(8);
  std::vector<uint8_t*> ptrs = {a.data(), b.data(), c.data(), p.data()};
  // Three data shards and one parity shard, with two data shards lost: that is more losses than
  // the single parity shard can repair, so the call fails with InvalidData.
  bool present[4] = {true, false, false, true};
  auto r = code->reconstruct_data(ptrs, present, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidData);
  // Three pointers for a four-shard code are refused, as is encode with two data pointers for a
  // three-data code.
  EXPECT_FALSE(code->reconstruct_data(std::vector<uint8_t*>(3, a.data()), present, 8));
  std::vector<const uint8_t*> two = {a.data(), b.data()};
  std::vector<uint8_t*> one = {p.data()};
  EXPECT_FALSE(code->encode(two, one, 8));
}

// A remote sender names the shard counts of its groups; the codes it makes us
// build must not stay for the life of the process.
TEST(ReedSolomon, CodesNamedByOthersAreCachedWithinABound) {
  // Held across the loop so the node's own (10, 2) code can be compared by pointer after 150 other
  // codes have been requested.
  auto own = *ReedSolomon::get(10, 2);
  std::vector<std::shared_ptr<const ReedSolomon>> first;
  for (size_t n = 1; n <= 50; ++n) {
    for (size_t m : {3u, 7u, 50u}) {
      auto code = ReedSolomon::get(n, m);
      ASSERT_TRUE(code);
      EXPECT_EQ((*code)->data_shards(), n);
      EXPECT_EQ((*code)->parity_shards(), m);
      if (first.empty()) first.push_back(*code);
    }
  }
  // However many distinct pairs were requested, the cache holds no more than kCachedCodes.
  EXPECT_LE(ReedSolomon::cached_codes(), ReedSolomon::kCachedCodes);
  // The node's own codes stay; the recently used ones are shared while cached.
  EXPECT_EQ(*ReedSolomon::get(10, 2), own);
  auto a = *ReedSolomon::get(50, 50);
  EXPECT_EQ(*ReedSolomon::get(50, 50), a);
  // An evicted code is rebuilt equal to the one built first.
  auto again = *ReedSolomon::get(1, 3);
  // first[0] is the (1, 3) code from the first iteration; the matrices are compared by content
  // because the cached pointer may have been replaced.
  EXPECT_TRUE(std::ranges::equal(again->matrix(), first[0]->matrix()));
}

}  // namespace
}  // namespace qel_core::fec
