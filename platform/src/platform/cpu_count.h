#pragma once
// The processors this process may run on.

#include <cstddef>

namespace platform {

// The cores in the process's affinity mask (a process pinned to two cores
// gets two), at least one.
std::size_t usable_cores();

}  // namespace platform
