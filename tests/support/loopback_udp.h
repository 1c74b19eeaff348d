#pragma once
// A non-blocking UDP socket on 127.0.0.1 with a port of its own and a
// receive buffer large enough for a test's whole batch, and its address.

#include <sys/socket.h>

#include "base/socket_addr.h"

namespace support {

inline int bound_udp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  base::SocketAddr lo(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
  ::bind(fd, lo.data(), static_cast<socklen_t>(lo.size()));
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

inline base::SocketAddr local_of(int fd) {
  base::SocketAddr a;
  a.resize(sizeof(sockaddr_storage));
  socklen_t len = sizeof(sockaddr_storage);
  ::getsockname(fd, a.data(), &len);
  a.resize(len);
  return a;
}

}  // namespace support
