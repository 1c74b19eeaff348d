/*
 * Finds the running executable by resolving the /proc/self/exe symbolic link; a failure carries
 * the system's message.
 */
#include "platform/exe_path.h"

#include <system_error>

namespace platform {

base::Result<std::filesystem::path> exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return base::failf(base::ErrorKind::Other, "cannot read /proc/self/exe: {}", ec.message());
  return p;
}

}  // namespace platform
