#pragma once
// Byte views and encodings that only the tests and their servers need.

#include <cstdint>
#include <span>
#include <string>

namespace test_support {

// Bytes of a protobuf bytes/string field as a span.
inline std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace test_support
