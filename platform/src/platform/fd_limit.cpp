/*
 * Reads the RLIMIT_NOFILE soft limit and can raise it to the hard limit, reporting an unlimited
 * value as the largest uint64_t.
 */
#include "platform/fd_limit.h"

#include <sys/resource.h>

#include <limits>

namespace platform {
namespace {

uint64_t as_count(rlim_t v) {
  return v == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

}  // namespace

std::optional<uint64_t> raise_open_file_limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return std::nullopt;
  // At the hard limit already, no setrlimit call is made.
  if (l.rlim_cur != l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    // When setrlimit fails, the old soft limit is kept and is what gets returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  return as_count(l.rlim_cur);
}

std::optional<uint64_t> open_file_limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return std::nullopt;
  return as_count(l.rlim_cur);
}

}  // namespace platform
