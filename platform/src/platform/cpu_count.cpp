/*
 * Counts the cores in this process's affinity mask, falling back to the hardware thread count.
 */
#include "platform/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace platform {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // hardware_concurrency may report 0 when unknown, so max keeps the result at least one.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform
