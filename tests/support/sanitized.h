#pragma once
// Tests that need volume (thousands of segments through a lossy link) move
// less of it under a sanitizer, where every byte costs ten to twenty times
// the CPU; an eighth still takes every loss and recovery path many times.

#include <cstddef>

namespace support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// `full` bytes, or an eighth of them in a sanitizer build.
constexpr size_t test_volume(size_t full) { return kSanitized ? full / 8 : full; }

}  // namespace support
