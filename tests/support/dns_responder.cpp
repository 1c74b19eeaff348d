/*
 * Acts as a scripted UDP DNS server for tests, plus helpers that build reply datagrams byte by
 * byte. The constructor binds the socket and starts a thread running `run`, which polls, records
 * each query and sends whatever datagrams the current answerer returns. `queries` and
 * `set_answerer` share `mutex_` with that thread, so a test can read the recorded queries or swap
 * the answerer while traffic runs. The destructor stops the thread before closing the socket.
 */
#include "support/dns_responder.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace {

void put16(DnsBytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace

// The header is six big-endian 16-bit fields: id, flags, one question, the answer count and two
// zero counts. A query of 0x12 0x34 … with `id_xor` 0x0001 gets the id 0x1235. A query shorter
// than two bytes gets id 0 before the xor.
DnsBytes dns_reply(std::span<const uint8_t> query, uint16_t flags,
                   const std::vector<DnsBytes>& records, uint16_t id_xor) {
  DnsBytes out;
  const uint16_t id =
      uint16_t(((query.size() >= 2 ? query[0] : 0) << 8) | (query.size() >= 2 ? query[1] : 0));
  put16(out, uint16_t(id ^ id_xor));
  put16(out, flags);
  put16(out, 1);
  put16(out, uint16_t(records.size()));
  put16(out, 0);
  put16(out, 0);
  // The question as the client sent it: everything behind its header.
  if (query.size() > 12) out.insert(out.end(), query.begin() + 12, query.end());
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

DnsBytes txt_record(const std::vector<std::string>& strings) {
  // Each string is written as one length byte and then its bytes, so "ab" becomes 0x02 'a' 'b'.
  DnsBytes data;
  for (const auto& s : strings) {
    data.push_back(uint8_t(s.size()));
    data.insert(data.end(), s.begin(), s.end());
  }
  DnsBytes out = {0xC0, 0x0C, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C};
  // The data length can only be written once the strings are laid out, so it follows the fixed
  // prefix here.
  put16(out, uint16_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

DnsBytes cname_record() {
  return {0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x0B,
          0x01, 'a',  0x07, 'e',  'x',  'a',  'm',  'p',  'l',  'e',  0x00};
}

DnsAnswerer txt_answerer(std::vector<std::vector<std::string>> records) {
  // `records` is captured by value, so each query rebuilds the same single datagram.
  return [records](std::span<const uint8_t> query) {
    std::vector<DnsBytes> rr;
    for (const auto& r : records) rr.push_back(txt_record(r));
    return std::vector<DnsBytes>{dns_reply(query, 0x8180, rr)};
  };
}

DnsResponder::DnsResponder(DnsAnswerer answerer, const std::string& bind)
    : answerer_(std::move(answerer)) {
  auto a = base::parse_socket_addr(bind);
  if (!a) throw std::runtime_error("dns responder: bad bind address " + bind);
  fd_ = ::socket(a->address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("dns responder socket: " + std::string(strerror(errno)));
  if (::bind(fd_, a->data(), socklen_t(a->size())) != 0) {
    const std::string why = strerror(errno);
    ::close(fd_);
    throw std::runtime_error("dns responder bind " + bind + ": " + why);
  }
  // When the bind port is 0, the kernel picks one; getsockname reads back the real address that
  // `address()` reports.
  socklen_t len = sizeof(sockaddr_storage);
  addr_.resize(sizeof(sockaddr_storage));
  ::getsockname(fd_, addr_.data(), &len);
  addr_.resize(len);
  // The thread starts last, so `run` never sees a socket that is still being set up.
  thread_ = std::thread([this] { run(); });
}

DnsResponder::~DnsResponder() {
  // `run` checks `stop_` at least every 50 ms poll, so the join waits at most about that long.
  // Joining before close keeps the thread from touching a closed descriptor.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<DnsBytes> DnsResponder::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void DnsResponder::set_answerer(DnsAnswerer answerer) {
  std::lock_guard lock(mutex_);
  answerer_ = std::move(answerer);
}

void DnsResponder::run() {
  // 65536 bytes holds any UDP datagram.
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll just loops back to the `stop_` check.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    const auto n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    const std::span<const uint8_t> query(buf.data(), size_t(n));
    DnsAnswerer answerer;
    {
      std::lock_guard lock(mutex_);
      queries_.emplace_back(query.begin(), query.end());
      // The answerer is copied under the lock and called outside it, so `set_answerer` can run
      // during a slow answer. Each query is recorded and counted even when no answerer is set,
      // which leaves the client with no reply.
      answerer = answerer_;
    }
    ++count_;
    if (!answerer) continue;
    for (const auto& out : answerer(query))
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace test_support
