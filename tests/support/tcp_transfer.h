#pragma once
// Client ends of the transfers that tests run against qel-test-lan (see
// lan_host.h): a TCP exchange that sends, half-closes and reads the whole
// answer, and a UDP echo. Plain blocking sockets with a time limit on every
// wait, so a broken path fails a test instead of hanging it; run them inside
// a namespace with NetNs::run_inside.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/lan_host.h"

namespace support {

inline sockaddr_in ipv4_sockaddr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

inline int socket_with_limit(int type, std::chrono::seconds limit) {
  const int fd = ::socket(AF_INET, type, 0);
  timeval tv{};
  tv.tv_sec = limit.count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

struct TcpTransfer {
  std::string error;        // empty: the exchange completed
  std::string sent_hash;    // of what the client sent
  std::string line;         // the host's answer line
  std::string back_hash;    // of what came back after the line
  uint64_t back_bytes = 0;  // how many came back
};

// The first half of tcp_transfer: connects and sends the 8-byte count
// `down` and `up` bytes; the connected socket, or -1 with `x.error` set.
inline int tcp_transfer_send(TcpTransfer& x, const std::string& ip, uint16_t port, uint64_t up,
                             uint64_t down, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const int fd = socket_with_limit(SOCK_STREAM, limit);
  auto to = ipv4_sockaddr(ip, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    x.error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  std::vector<uint8_t> buf(1 << 16);
  for (int i = 0; i < 8; ++i) buf[i] = uint8_t(down >> (56 - 8 * i));
  Sha256 sent;
  size_t head = 8;
  for (uint64_t at = 0; at < up || head > 0;) {
    const size_t n = size_t(std::min<uint64_t>(buf.size() - head, up - at));
    for (size_t i = 0; i < n; ++i) buf[head + i] = uint8_t((at + i) * 7 + 3);
    sent.update({buf.data() + head, n});
    for (size_t off = 0; off < head + n;) {
      const ssize_t w = ::send(fd, buf.data() + off, head + n - off, MSG_NOSIGNAL);
      if (w <= 0) {
        x.error = std::string("send: ") + std::strerror(errno);
        ::close(fd);
        return -1;
      }
      off += size_t(w);
    }
    at += n;
    head = 0;
  }
  x.sent_hash = sent.hex();
  return fd;
}

// The second half: half-closes `fd`, reads the answer line and the bytes
// after it to the end of the stream, and closes it.
inline void tcp_transfer_finish(TcpTransfer& x, int fd) {
  ::shutdown(fd, SHUT_WR);
  std::vector<uint8_t> buf(1 << 16);
  Sha256 back;
  bool in_line = true;
  for (;;) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0) {
      x.error = std::string("read: ") + std::strerror(errno);
      break;
    }
    if (r == 0) break;
    size_t from = 0;
    if (in_line) {
      while (from < size_t(r) && buf[from] != '\n') x.line.push_back(char(buf[from++]));
      if (from < size_t(r)) {
        in_line = false;
        ++from;
      }
    }
    back.update({buf.data() + from, size_t(r) - from});
    x.back_bytes += size_t(r) - from;
  }
  x.back_hash = back.hex();
  ::close(fd);
}

// Connects, sends an 8-byte count `down` and `up` bytes, half-closes, then
// reads the answer line and `down` bytes to the end of the stream.
inline TcpTransfer tcp_transfer(const std::string& ip, uint16_t port, uint64_t up, uint64_t down,
                                std::chrono::seconds limit = std::chrono::seconds(30)) {
  TcpTransfer x;
  const int fd = tcp_transfer_send(x, ip, port, up, down, limit);
  if (fd >= 0) tcp_transfer_finish(x, fd);
  return x;
}

// The hash of the first `n` bytes of lan_pattern (what the host answers).
inline std::string lan_pattern_hash(uint64_t n) {
  Sha256 sha;
  std::vector<uint8_t> buf(1 << 16);
  for (uint64_t at = 0; at < n;) {
    const size_t k = size_t(std::min<uint64_t>(buf.size(), n - at));
    for (size_t i = 0; i < k; ++i) buf[i] = lan_pattern(at + i);
    sha.update({buf.data(), k});
    at += k;
  }
  return sha.hex();
}

// One datagram of `size` bytes to an echo service and its echo; whether the
// echo came back whole.
inline bool udp_echo(int fd, const std::string& ip, uint16_t port, size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size), in(size + 1);
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(seed + i * 11);
  auto to = ipv4_sockaddr(ip, port);
  if (::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    return false;
  }
  const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
  return n == ssize_t(size) && std::equal(out.begin(), out.end(), in.begin());
}

}  // namespace support
