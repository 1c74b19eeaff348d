/*
 * Reads the host name with gethostname and keeps it only when it is valid UTF-8.
 */
#include "platform/host_name.h"

#include "base/utf8.h"

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

std::optional<std::string> host_name() {
  std::vector<char> buf(HOST_NAME_MAX + 2, '\0');
  // One byte short of the buffer is passed, so a NUL remains at the end even if a truncated name
  // comes back unterminated.
  if (gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  std::string name(buf.data());
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace platform
