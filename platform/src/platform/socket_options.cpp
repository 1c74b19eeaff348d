/*
 * Binds a socket to an interface index through SO_BINDTOIFINDEX.
 */
#include "platform/socket_options.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

base::Result<void> bind_to_interface(int fd, std::optional<uint32_t> ifindex) {
  if (!ifindex) return {};
  // setsockopt takes an int, so the index is converted first.
  int index = static_cast<int>(*ifindex);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) {
    return base::failf(base::ErrorKind::Other, "bind to interface {}: {}", *ifindex,
                       std::strerror(errno));
  }
  return {};
}

}  // namespace platform
