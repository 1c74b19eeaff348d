// qel-test-lan: the services of a host behind a node, for the internal NAT's
// namespace tests (tests/support/lan_host.h tells the protocol).
//
//   qel-test-lan --tcp ADDR:PORT --udp ADDR:PORT
//
// Prints "ready" once both sockets listen; runs until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/lan_host.h"

namespace {

// Splits at the last colon, so the port is the text after it; a port that is not a number makes
// std::stoi throw and ends the program.
sockaddr_in parse(const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const auto colon = text.rfind(':');
  a.sin_port = htons(uint16_t(std::stoi(text.substr(colon + 1))));
  ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
  return a;
}

std::string text_of(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// Loops because one read may return fewer bytes than asked; end of stream or an error before n
// bytes gives false.
bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a write to a peer that has gone away fail here instead of raising
    // SIGPIPE, which would end the whole process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

void serve(int fd, sockaddr_in peer) {
  uint8_t head[8];
  if (read_exact(fd, head, 8)) {
    uint64_t back = 0;
    // The 8-byte header is a big-endian count of bytes to send back: head 00 00 00 00 00 00 01 00
    // gives back = 256.
    for (uint8_t b : head) back = back << 8 | b;
    support::Sha256 sha;
    std::vector<uint8_t> buf(1 << 16);
    ssize_t r;
    while ((r = ::read(fd, buf.data(), buf.size())) > 0) sha.update({buf.data(), size_t(r)});
    // Only an orderly close of the client's sending side ends the loop with 0; a read error skips
    // the reply.
    if (r == 0) {
      // The peer is the address accept saw, so the reply shows the client's address as it reached
      // this host, after any translation on the way.
      const std::string line = "sha256=" + sha.hex() + " peer=" + text_of(peer) + "\n";
      bool ok = write_all(fd, reinterpret_cast<const uint8_t*>(line.data()), line.size());
      for (uint64_t at = 0; ok && at < back;) {
        const size_t n = size_t(std::min<uint64_t>(buf.size(), back - at));
        // The pattern is indexed by absolute offset, so the 64 KiB chunking does not change the
        // bytes sent.
        for (size_t i = 0; i < n; ++i) buf[i] = support::lan_pattern(at + i);
        ok = write_all(fd, buf.data(), n);
        at += n;
      }
    }
  }
  ::close(fd);
}

void echo(int fd) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A failed receive is retried; each datagram goes back to the address it came from.
    if (n < 0) continue;
    ::sendto(fd, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string tcp = "0.0.0.0:9000", udp = "0.0.0.0:9001";
  // Arguments are read in pairs; an unknown flag, or a last flag without a value, is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--tcp") == 0) tcp = argv[i + 1];
    if (std::strcmp(argv[i], "--udp") == 0) udp = argv[i + 1];
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const auto tcp_addr = parse(tcp);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&tcp_addr), sizeof(tcp_addr)) != 0 ||
      ::listen(listener, 256) != 0) {
    std::perror("tcp");
    return 1;
  }
  const int dgram = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto udp_addr = parse(udp);
  if (::bind(dgram, reinterpret_cast<const sockaddr*>(&udp_addr), sizeof(udp_addr)) != 0) {
    std::perror("udp");
    return 1;
  }
  std::thread(echo, dgram).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) continue;
    // Each connection runs on its own detached thread, so a slow client never holds up accept.
    std::thread(serve, fd, peer).detach();
  }
}
