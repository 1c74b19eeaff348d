/*
 * Sets the kernel buffer sizes of a UDP socket, turns on the drop counter and GRO, and reads the
 * control messages those options add to each receive. `read_recv_control` only finds entries on a
 * socket where `enable_drop_count` or `enable_gro` succeeded.
 */
#include "corvane/socket/buffers.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace corvane::socket {

namespace {

std::size_t granted(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  // A failing getsockopt reads as 0, not as an error.
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return 0;
  return static_cast<std::size_t>(value);
}

void ask(int fd, int forced, int plain, std::size_t bytes) {
  // Capped at INT_MAX / 2 because the option takes an int and the kernel doubles it; an 8 MiB
  // request passes unchanged.
  const int value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2));
  // The plain option is tried only when the forced one fails, e.g. without CAP_NET_ADMIN; its own
  // failure is ignored and only shows in the sizes read back.
  if (::setsockopt(fd, SOL_SOCKET, forced, &value, sizeof value) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, plain, &value, sizeof value);
}

}  // namespace

BufferSizes enlarge_buffers(int fd, std::size_t bytes) {
  ask(fd, SO_RCVBUFFORCE, SO_RCVBUF, bytes);
  ask(fd, SO_SNDBUFFORCE, SO_SNDBUF, bytes);
  return {granted(fd, SO_RCVBUF), granted(fd, SO_SNDBUF)};
}

bool enable_drop_count(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

bool enable_gro(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

RecvControl read_recv_control(const void* header) {
  RecvControl out;
  const auto* msg = static_cast<const msghdr*>(header);
  if (msg->msg_control == nullptr || msg->msg_controllen == 0) return out;
  for (const cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(msg)); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(msg), const_cast<cmsghdr*>(c))) {
    // Entries shorter than their value are skipped, so a short one is never copied out.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      uint32_t v = 0;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      out.drops = v;
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
               c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int v = 0;  // the kernel writes an int
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      if (v > 0 && v <= UINT16_MAX) out.gso_size = static_cast<uint16_t>(v);
    }
  }
  return out;
}

}  // namespace corvane::socket
