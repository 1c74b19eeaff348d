#pragma once
// Byte strings written as hex in tests: "32 04 08 07" (spaces ignored).

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "support/bytes.h"

namespace qel_test {

inline std::vector<uint8_t> hex_bytes(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '\n') compact.push_back(c);
  auto out = test_support::from_hex(compact);
  if (!out) std::abort();  // a typo in the test itself
  return *out;
}

inline std::string hex_of(std::span<const uint8_t> bytes) { return base::to_hex(bytes); }

inline std::vector<uint8_t> str_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace qel_test
