#pragma once
// Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D) with the
// systematic Vandermonde encoding matrix E = V * inverse(top n rows of V),
// V[r][c] = r^c, for n data and m parity shards. The top n rows of E are the
// identity, so data shards travel unchanged; parity shard j is row n + j of E
// applied to the data shards. The matrix is ours; ISA-L does the arithmetic.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace qel_core::fec {

class ReedSolomon {
 public:
  static constexpr size_t kMaxShards = 256;
  // Codes of up to this many data and parity shards (every code this node's
  // own groups use) are built once and kept for the life of the process.
  static constexpr size_t kKeptDataShards = 10;
  static constexpr size_t kKeptParityShards = 2;
  // Any other code (named by a remote sender) is kept in a cache of this many,
  // least recently used first out.
  static constexpr size_t kCachedCodes = 16;

  // The code of `n` data and `m` parity shards: both at least 1, n + m at
  // most 256. Kept codes are returned without locking.
  static base::Result<std::shared_ptr<const ReedSolomon>> get(size_t n, size_t m);
  // A kept code without counting a reference; null outside the kept counts.
  static const ReedSolomon* kept(size_t n, size_t m);
  // Codes in the cache besides the kept ones.
  static size_t cached_codes();

  size_t data_shards() const { return n_; }
  size_t parity_shards() const { return m_; }
  // E, row-major, (n + m) x n.
  std::span<const uint8_t> matrix() const { return matrix_; }

  // Computes the `m` parity shards of the `n` data shards, `len` bytes each.
  base::Result<void> encode(std::span<const uint8_t* const> data, std::span<uint8_t* const> parity,
                            size_t len) const;

  // Rebuilds the data shards that are missing. `shards` holds n + m buffers of
  // `len` bytes, indexed like the shards; `present[i]` says whether shard i
  // was received. At least n shards must be present; the missing data shards
  // are written into their buffers, parity shards are left alone.
  base::Result<void> reconstruct_data(std::span<uint8_t* const> shards,
                                      std::span<const bool> present, size_t len) const;

  ReedSolomon(size_t n, size_t m, std::vector<uint8_t> matrix);

 private:
  size_t n_;
  size_t m_;
  std::vector<uint8_t> matrix_;
  std::vector<uint8_t> parity_tables_;  // ec_init_tables of the parity rows
};

}  // namespace qel_core::fec
