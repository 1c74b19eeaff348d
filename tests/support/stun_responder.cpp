/*
 * Runs a small STUN server for tests. The constructor binds a UDP or TCP socket (plus an optional
 * second UDP socket that sends the replies), then starts one serving thread. That thread polls
 * with a 50 ms timeout, so it sees the destructor's stop flag within that time. Both serving loops
 * hand each complete request to `answer`. It records the request under the mutex, counts it, and
 * builds zero, one or two Binding Responses shaped by `Options`. The destructor must stop and join
 * the thread before closing the sockets that thread still uses.
 */
#include "support/stun_responder.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "corvane/stun/message.h"
#include "corvane/stun/stun.h"
#include "support/stun_writer.h"

namespace test_support {

using base::SocketAddr;
namespace stun = corvane::stun;

namespace {

// The message includes `strerror(errno)` read at throw time, so a caller that closes a socket
// first has to restore errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("stun responder " + what + ": " + std::strerror(errno));
}

// SO_REUSEADDR lets a fixed port such as 3478 be bound again while an earlier socket on it
// lingers.
int bound_socket(const SocketAddr& a, int type) {
  int fd = ::socket(a.address().is_v6() ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, a.data(), static_cast<socklen_t>(a.size())) != 0) {
    // `close` may overwrite errno, so it is saved and put back before `fail` formats it.
    const int e = errno;
    ::close(fd);
    errno = e;
    fail("bind " + base::to_string(a));
  }
  return fd;
}

// After a bind to port 0, getsockname reports the port the kernel picked. The buffer starts at
// full storage size and shrinks to the length returned.
SocketAddr local_of(int fd) {
  SocketAddr out;
  socklen_t len = sizeof(sockaddr_storage);
  out.resize(sizeof(sockaddr_storage));
  ::getsockname(fd, out.data(), &len);
  out.resize(len);
  return out;
}

SocketAddr to_addr(const sockaddr_storage& from, socklen_t len) {
  SocketAddr peer;
  peer.resize(len);
  std::memcpy(peer.data(), &from, len);
  return peer;
}

// A stream send may take only part of the buffer, so this loops. It stops quietly at the first
// error or zero return. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
void send_all(int fd, const std::vector<uint8_t>& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

}  // namespace

StunResponder::StunResponder(Options options, const std::string& bind) : options_(options) {
  auto a = base::parse_socket_addr(bind);
  if (!a) throw std::runtime_error("stun responder: bad bind address " + bind);
  const bool tcp = options_.transport == Transport::Tcp;
  fd_ = bound_socket(*a, tcp ? SOCK_STREAM : SOCK_DGRAM);
  if (tcp && ::listen(fd_, 64) != 0) fail("listen");
  // Read back after bind so that a bind of "...:0" yields the real port.
  addr_ = local_of(fd_);
  source_addr_ = addr_;
  if (!tcp && options_.answer_from_other_source) {
    // Same IP, kernel-chosen port: UDP replies then leave from a different port, and
    // `source_addr_` reports it.
    other_fd_ = bound_socket(SocketAddr(addr_.address(), 0), SOCK_DGRAM);
    source_addr_ = local_of(other_fd_);
  }
  // Started last, because the thread reads `fd_`, `other_fd_` and `options_`.
  thread_ = std::thread([this, tcp] { tcp ? run_tcp() : run_udp(); });
}

// The fds are closed only after join, once the thread has left its poll loop.
StunResponder::~StunResponder() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
  if (other_fd_ >= 0) ::close(other_fd_);
}

// Returns a copy under the lock, because the serving thread appends concurrently.
std::vector<std::vector<uint8_t>> StunResponder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The request is recorded before the silent check, so silent responders still count requests.
// `answered_` is touched only by the serving thread.
std::vector<std::vector<uint8_t>> StunResponder::answer(std::span<const uint8_t> request,
                                                        const SocketAddr& peer) {
  {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(request.begin(), request.end());
  }
  ++count_;
  if (options_.silent) return {};

  auto txid = *stun::transaction_id(request);
  // Flips the lowest bit of the last id byte, so the answer no longer matches the request.
  if (options_.wrong_txid) txid[11] ^= 0x01;
  // The lowest bit of the tag's first byte.
  if (options_.tag_bit_missing) txid[0] &= uint8_t(~(stun::kTxIdTag[0] & -stun::kTxIdTag[0]));
  // With `unmapped_first` = 2, answers 0 and 1 carry no mapped attribute and the third does.
  const bool unmapped = answered_ < options_.unmapped_first;
  ++answered_;
  // The port wraps to 16 bits: a peer port of 40000 with offset 10 reports 40010, and 65535 with
  // offset 1 reports 0.
  const SocketAddr mapped(options_.mapped_ip.value_or(peer.address()),
                          uint16_t(peer.port() + options_.port_offset));
  auto message = [&](const stun::TxId& id, const SocketAddr& reported) {
    StunWriter w(stun::kBindingResponse, id);
    auto add_mapped = [&] {
      if (options_.mapped_address && !unmapped) {
        w.add_address(stun::kAttrMappedAddress, reported, false);
      }
    };
    auto add_xor = [&] {
      if (options_.xor_mapped_address && !unmapped) {
        w.add_address(stun::kAttrXorMappedAddress, reported, true);
      }
    };
    if (options_.xor_first) {
      add_xor();
      add_mapped();
    } else {
      add_mapped();
      add_xor();
    }
    // Without `changed_to`, names the responder's own IP with port + 1.
    if (options_.changed_address) {
      const SocketAddr changed =
          options_.changed_to.value_or(SocketAddr(addr_.address(), uint16_t(addr_.port() + 1)));
      w.add_address(stun::kAttrChangedAddress, changed, false);
    }
    return w.bytes();
  };
  std::vector<std::vector<uint8_t>> out;
  // Pushed first so the stray message goes out before the real answer.
  if (options_.stray_before_answer) {
    auto other = txid;
    other[11] ^= 0x01;
    out.push_back(message(other, SocketAddr(mapped.address(), uint16_t(mapped.port() + 1000))));
  }
  out.push_back(message(txid, mapped));
  return out;
}

void StunResponder::run_udp() {
  std::vector<uint8_t> buf(2048);
  const int out_fd = other_fd_ >= 0 ? other_fd_ : fd_;
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    const auto n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    // Anything shorter than a STUN header, and any recvfrom error, is ignored.
    if (n < 20) continue;
    for (const auto& out :
         answer(std::span<const uint8_t>(buf.data(), size_t(n)), to_addr(from, flen))) {
      ::sendto(out_fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
}

// `polls` is rebuilt every round, so `polls[i]` matches `conns[i - 1]`. Connections are removed
// only after the read loop, which keeps those indices valid. A newly accepted connection is first
// polled on the next round.
void StunResponder::run_tcp() {
  struct Conn {
    int fd;
    SocketAddr peer;
    std::vector<uint8_t> pending;
  };
  std::vector<Conn> conns;
  std::vector<uint8_t> buf(4096);
  while (!stop_) {
    std::vector<pollfd> polls;
    polls.push_back({fd_, POLLIN, 0});
    for (const auto& c : conns) polls.push_back({c.fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
    if (polls[0].revents & POLLIN) {
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &flen, SOCK_CLOEXEC);
      if (c >= 0) {
        conns.push_back(Conn{c, to_addr(from, flen), {}});
        ++accepted_;
        ++open_;
      }
    }
    std::vector<int> closing;
    for (std::size_t i = 1; i < polls.size(); ++i) {
      // POLLHUP or POLLERR also set revents. `recv` then returns 0 or -1, and the connection is
      // closed.
      if (!polls[i].revents) continue;
      Conn& c = conns[i - 1];
      const auto n = ::recv(c.fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        closing.push_back(c.fd);
        continue;
      }
      c.pending.insert(c.pending.end(), buf.begin(), buf.begin() + n);
      // Every whole request: 20 header bytes and the declared length.
      while (c.pending.size() >= 20) {
        // Length is big-endian in bytes 2–3. For example, 0x00 and 0x0c give a 32-byte request.
        const std::size_t len = 20 + ((std::size_t(c.pending[2]) << 8) | c.pending[3]);
        if (c.pending.size() < len) break;
        std::vector<uint8_t> request(c.pending.begin(), c.pending.begin() + len);
        c.pending.erase(c.pending.begin(), c.pending.begin() + len);
        const auto out = answer(request, c.peer);
        for (const auto& message : out) send_all(c.fd, message);
        // A silent responder returns nothing, so it never closes here.
        if (!out.empty() && options_.close_after_first) {
          closing.push_back(c.fd);
          break;
        }
      }
    }
    for (int fd : closing) {
      std::erase_if(conns, [&](const Conn& c) { return c.fd == fd; });
      ::close(fd);
      --open_;
    }
  }
  // Connections still open at stop are closed without touching `open_`.
  for (const auto& c : conns) ::close(c.fd);
}

}  // namespace test_support
