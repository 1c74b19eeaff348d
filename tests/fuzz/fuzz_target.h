#pragma once
// The entry every fuzzing harness defines. Built with libFuzzer (the `fuzz`
// preset) it is driven by coverage; built with the tests it is driven by
// replay_main.cpp over the harness's corpus.

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

inline std::span<const uint8_t> bytes(const uint8_t* data, size_t size) { return {data, size}; }

// Splits off the first byte as a selector (0 when there is none).
inline uint8_t take_selector(std::span<const uint8_t>& in) {
  if (in.empty()) return 0;
  const uint8_t s = in.front();
  in = in.subspan(1);
  return s;
}

}  // namespace fuzz
