/*
 * Builds Reed-Solomon codes over GF(2^8) and hands them out as shared, immutable objects. For each
 * shape it builds the systematic matrix E and, from E's parity rows, the ISA-L multiplication
 * tables. Shapes up to kKeptDataShards by kKeptParityShards are all built on the first call to
 * kept_codes and kept for the process. Other shapes go through a short mutex-guarded list, most
 * recently used first. encode applies the prebuilt parity tables, while reconstruct_data inverts
 * the rows of the shards it uses and builds tables per call for the missing data shards only.
 */
#include "qel_core/fec/reed_solomon.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <climits>
#include <list>
#include <mutex>
#include <utility>

namespace qel_core::fec {

namespace {

// Computes a^e by e repeated multiplications starting from 1, so gf_pow(0, 0) is 1 and row 0 of V
// is [1, 0, 0, ...].
uint8_t gf_pow(uint8_t a, size_t e) {
  uint8_t r = 1;
  for (size_t i = 0; i < e; ++i) r = gf_mul(r, a);
  return r;
}

// E = V * inverse(T) for the (n + m) x n Vandermonde matrix V and its top
// n x n square T.
base::Result<std::vector<uint8_t>> encoding_matrix(size_t n, size_t m) {
  // Row r of V is [1, r, r^2, ...]; r fits uint8_t because get caps n + m at 256, so r is at most
  // 255. For example, n=2, m=1 gives rows [1,0], [1,1], [1,2].
  const size_t rows = n + m;
  std::vector<uint8_t> v(rows * n);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < n; ++c) v[r * n + c] = gf_pow(uint8_t(r), c);
  }
  std::vector<uint8_t> top(v.begin(), v.begin() + ptrdiff_t(n * n));
  std::vector<uint8_t> top_inv(n * n);
  // A failed inversion is returned as an error, and no code is built for that shape.
  if (gf_invert_matrix(top.data(), top_inv.data(), int(n)) != 0) {
    return base::fail(base::ErrorKind::Other, "singular Vandermonde matrix");
  }
  std::vector<uint8_t> e(rows * n);
  // Addition in GF(2^8) is XOR. For n=2, m=1, inverse(T) is [[1,0],[1,1]], so parity row [1,2]
  // becomes [1^2, 2] = [3, 2], and parity = 3*d0 ^ 2*d1. The top n rows come out as the identity.
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < n; ++c) {
      uint8_t acc = 0;
      for (size_t k = 0; k < n; ++k) acc ^= gf_mul(v[r * n + k], top_inv[k * n + c]);
      e[r * n + c] = acc;
    }
  }
  return e;
}

}  // namespace

ReedSolomon::ReedSolomon(size_t n, size_t m, std::vector<uint8_t> matrix)
    : n_(n), m_(m), matrix_(std::move(matrix)), parity_tables_(32 * n * m) {
  // ec_init_tables needs 32 bytes per coefficient, so n*m coefficients need 32*n*m bytes. Only the
  // m rows after the identity (offset n*n) are tabled, so encode computes parity alone.
  ec_init_tables(int(n_), int(m_), matrix_.data() + n_ * n_, parity_tables_.data());
}

namespace {

base::Result<std::shared_ptr<const ReedSolomon>> build(size_t n, size_t m) {
  auto e = encoding_matrix(n, m);
  if (!e) return base::fail(std::move(e.error()));
  return std::make_shared<const ReedSolomon>(n, m, std::move(*e));
}

using Kept = std::array<std::array<base::Result<std::shared_ptr<const ReedSolomon>>,
                                   ReedSolomon::kKeptParityShards + 1>,
                        ReedSolomon::kKeptDataShards + 1>;

// The function-local static is initialised once, on the first call, and thread-safely. Index 0 in
// either dimension is never filled and never read, because get and kept reject zero counts.
const Kept& kept_codes() {
  static const Kept codes = [] {
    Kept k;
    for (size_t n = 1; n <= ReedSolomon::kKeptDataShards; ++n) {
      for (size_t m = 1; m <= ReedSolomon::kKeptParityShards; ++m) k[n][m] = build(n, m);
    }
    return k;
  }();
  return codes;
}

// The other codes, most recently used first. A remote sender may name any of
// the ~32 thousand shapes; keeping them all would hold ~55 MB.
struct Cache {
  std::mutex mutex;
  // Keyed by (n, m), with the front as the most recent. After each insert the list holds at most
  // kCachedCodes entries, so a linear search is cheap.
  std::list<std::pair<std::pair<size_t, size_t>, std::shared_ptr<const ReedSolomon>>> codes;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

base::Result<std::shared_ptr<const ReedSolomon>> ReedSolomon::get(size_t n, size_t m) {
  if (n == 0 || m == 0 || n + m > kMaxShards) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "invalid shard counts: data_shards={}, parity_shards={}", n, m);
  }
  // Kept codes are returned straight from the static table without locking, including a failed
  // build's error.
  if (n <= kKeptDataShards && m <= kKeptParityShards) return kept_codes()[n][m];
  auto& c = cache();
  // The cached code, moved to the front; null when there is none.
  auto lookup = [&c, key = std::pair(n, m)]() -> std::shared_ptr<const ReedSolomon> {
    // Must run with c.mutex held. splice relinks the node without invalidating it, so it->second
    // is still valid after the move.
    for (auto it = c.codes.begin(); it != c.codes.end(); ++it) {
      if (it->first == key) {
        c.codes.splice(c.codes.begin(), c.codes, it);
        return it->second;
      }
    }
    return nullptr;
  };
  {
    std::lock_guard lock(c.mutex);
    if (auto code = lookup()) return code;
  }
  // Built outside the lock: a large code takes a while. Two threads that race
  // here both build it; the first one stored is the one kept.
  auto code = build(n, m);
  if (!code) return code;
  std::lock_guard lock(c.mutex);
  // Checks again after building: if another thread stored this shape meanwhile, its code is
  // returned and this one is dropped, so the cache holds one code per shape.
  if (auto stored = lookup()) return stored;
  c.codes.emplace_front(std::pair(n, m), *code);
  // Evicts the least recently used code. Callers still holding its shared_ptr keep it alive.
  if (c.codes.size() > kCachedCodes) c.codes.pop_back();
  return code;
}

const ReedSolomon* ReedSolomon::kept(size_t n, size_t m) {
  if (n == 0 || m == 0 || n > kKeptDataShards || m > kKeptParityShards) return nullptr;
  const auto& code = kept_codes()[n][m];
  // The raw pointer stays valid for the process because kept_codes is static. It is null when that
  // shape's build failed.
  return code ? code->get() : nullptr;
}

size_t ReedSolomon::cached_codes() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  return c.codes.size();
}

base::Result<void> ReedSolomon::encode(std::span<const uint8_t* const> data,
                                       std::span<uint8_t* const> parity, size_t len) const {
  if (data.size() != n_ || parity.size() != m_) {
    return base::failf(base::ErrorKind::InvalidInput,
                       "shard count mismatch: got {}+{}, code has {}+{}", data.size(),
                       parity.size(), n_, m_);
  }
  // ISA-L takes the length as an int.
  if (len > size_t(INT_MAX)) return base::fail(base::ErrorKind::InvalidInput, "shard too large");
  if (len == 0) return {};
  ec_encode_data(int(len), int(n_), int(m_), const_cast<uint8_t*>(parity_tables_.data()),
                 const_cast<uint8_t**>(data.data()), const_cast<uint8_t**>(parity.data()));
  return {};
}

base::Result<void> ReedSolomon::reconstruct_data(std::span<uint8_t* const> shards,
                                                 std::span<const bool> present, size_t len) const {
  const size_t total = n_ + m_;
  if (shards.size() != total || present.size() != total) {
    return base::failf(base::ErrorKind::InvalidInput, "shard count mismatch: got {}, code has {}",
                       shards.size(), total);
  }
  if (len > size_t(INT_MAX)) return base::fail(base::ErrorKind::InvalidInput, "shard too large");

  // The first n shards present, and the data shards to rebuild.
  std::vector<size_t> used;
  std::vector<size_t> missing;
  // Takes the first n present indices, so data shards are preferred over parity. For n=3, m=2 and
  // present [1,0,1,1,1], used becomes [0,2,3] and missing becomes [1].
  for (size_t i = 0; i < total && used.size() < n_; ++i) {
    if (present[i]) used.push_back(i);
  }
  for (size_t i = 0; i < n_; ++i) {
    if (!present[i]) missing.push_back(i);
  }
  if (used.size() < n_) {
    return base::failf(base::ErrorKind::InvalidData, "too few shards: {} of {} needed", used.size(),
                       n_);
  }
  // With every data shard present there is nothing to rebuild, and the buffers are not touched.
  if (missing.empty() || len == 0) return {};

  // Rows of E for the shards used; its inverse maps them back to the data.
  std::vector<uint8_t> sub(n_ * n_);
  for (size_t r = 0; r < n_; ++r) {
    // Row i of E maps the data to shard i. In the example, sub holds rows 0, 2 and 3, and row 1 of
    // its inverse yields d1 from shards 0, 2 and 3.
    std::copy_n(matrix_.data() + used[r] * n_, n_, sub.data() + r * n_);
  }
  std::vector<uint8_t> inv(n_ * n_);
  if (gf_invert_matrix(sub.data(), inv.data(), int(n_)) != 0) {
    return base::fail(base::ErrorKind::InvalidData, "singular decode matrix");
  }
  std::vector<uint8_t> rows(missing.size() * n_);
  for (size_t k = 0; k < missing.size(); ++k) {
    std::copy_n(inv.data() + missing[k] * n_, n_, rows.data() + k * n_);
  }
  std::vector<uint8_t> tables(32 * n_ * missing.size());
  ec_init_tables(int(n_), int(missing.size()), rows.data(), tables.data());
  std::vector<uint8_t*> src(n_);
  // Only the buffers of missing data shards are written. Present shards are only read.
  for (size_t r = 0; r < n_; ++r) src[r] = shards[used[r]];
  std::vector<uint8_t*> out(missing.size());
  for (size_t k = 0; k < missing.size(); ++k) out[k] = shards[missing[k]];
  ec_encode_data(int(len), int(n_), int(missing.size()), tables.data(), src.data(), out.data());
  return {};
}

}  // namespace qel_core::fec
