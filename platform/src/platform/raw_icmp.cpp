/*
 * Thin wrappers that each apply one setting to a raw ICMPv4 socket and return the errno of a
 * failed call via last_os_fail.
 */
#include "platform/raw_icmp.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

base::Result<int> open_raw_icmpv4() {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return base::last_os_fail();
  return fd;
}

base::Result<void> bind_ipv4_any(int fd) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    return base::last_os_fail();
  }
  return {};
}

base::Result<void> set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return base::last_os_fail();
  return {};
}

base::Result<void> accept_echo_replies_only(int fd) {
  icmp_filter filter{};
  // A set bit drops that ICMP type, so setting every bit except the echo-reply type lets only echo
  // replies through.
  filter.data = ~(1u << ICMP_ECHOREPLY);
  if (::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter)) != 0) {
    return base::last_os_fail();
  }
  return {};
}

base::Result<void> set_receiving(int fd, bool open) {
  // One instruction: keep the whole packet, or none of it.
  sock_filter verdict = BPF_STMT(BPF_RET | BPF_K, open ? 0xFFFFFFFFu : 0u);
  sock_fprog program{1, &verdict};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) != 0) {
    return base::last_os_fail();
  }
  return {};
}

}  // namespace platform
