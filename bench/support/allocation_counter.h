#pragma once
// Counts heap allocations of the whole benchmark program: linking this file
// replaces the global operator new and delete.

#include <cstdint>

namespace bench {

// Allocations since the program started (all threads).
uint64_t allocation_count();

}  // namespace bench
