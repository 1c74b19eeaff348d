/*
 * Reads the environment afresh at each call, with no caching; device creation uses these values
 * for queue count and offload.
 */
#include "qel_core/tun/datapath_workers.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/cpu_count.h"

namespace qel_core::tun {

std::size_t datapath_workers() {
  if (const char* v = std::getenv("QEL_DATAPATH_WORKERS")) {
    std::size_t n = 0;
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, n);
    // Only a whole string of decimal digits counts. "", "4x" or "-1" fall back to the core count,
    // while "0" is returned as 0.
    if (ec == std::errc() && p == end && p != v) return n;
  }
  return std::min(platform::usable_cores(), kMaxDatapathWorkers);
}

// With QEL_DATAPATH_WORKERS=0 this still opens one queue.
std::size_t tun_queues_wanted() { return std::max<std::size_t>(datapath_workers(), 1); }

bool tun_offload_wanted() {
  const char* v = std::getenv("QEL_TUN_OFFLOAD");
  // Any value other than exactly "0", including "" or "false", keeps offload on.
  return v == nullptr || std::strcmp(v, "0") != 0;
}

}  // namespace qel_core::tun
