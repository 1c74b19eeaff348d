#pragma once
// The process's limit on open descriptors (RLIMIT_NOFILE).

#include <cstdint>
#include <optional>

namespace platform {

// Raises the soft limit to the hard one, since the defaults (often 1024) are
// far below what the system allows a process. Returns the soft limit in force
// afterwards; none when it cannot be read. Unlimited reads as UINT64_MAX.
std::optional<uint64_t> raise_open_file_limit();

// The soft limit in force; none when it cannot be read.
std::optional<uint64_t> open_file_limit();

}  // namespace platform
