#pragma once
// Reproducible stream contents: `n` bytes drawn from a generator seeded with
// `seed`, so each side can rebuild what the other should have received.

#include <cstdint>
#include <random>
#include <vector>

namespace quic_test {

inline std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace quic_test
