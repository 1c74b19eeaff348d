#include "support/stun_responder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "corvane/stun/message.h"

namespace test_support {

using base::SocketAddr;
namespace stun = corvane::stun;

StunResponder::StunResponder(Options options, const std::string& bind) : options_(options) {
  auto a = base::parse_socket_addr(bind);
  if (!a) throw std::runtime_error("bad bind address");
  fd_ = ::socket(a->address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, a->data(), static_cast<socklen_t>(a->size())) != 0) {
    throw std::runtime_error(std::string("stun responder bind: ") + std::strerror(errno));
  }
  socklen_t len = sizeof(sockaddr_storage);
  addr_.resize(sizeof(sockaddr_storage));
  ::getsockname(fd_, addr_.data(), &len);
  addr_.resize(len);
  thread_ = std::thread([this] { run(); });
}

StunResponder::~StunResponder() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<std::vector<uint8_t>> StunResponder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void StunResponder::run() {
  std::vector<uint8_t> buf(2048);
  int answered = 0;
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    const auto n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 20) continue;
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(buf.begin(), buf.begin() + n);
    }
    ++count_;
    if (options_.silent) continue;
    SocketAddr peer;
    peer.resize(flen);
    std::memcpy(peer.data(), &from, flen);

    auto txid = *stun::transaction_id(std::span<const uint8_t>(buf.data(), size_t(n)));
    if (options_.wrong_txid || answered < options_.wrong_txid_first) txid[11] ^= 0x01;
    ++answered;
    stun::MessageWriter w(stun::kBindingResponse, txid);
    auto add_mapped = [&] {
      if (options_.mapped_address) w.add_address(stun::kAttrMappedAddress, peer, false);
    };
    auto add_xor = [&] {
      if (options_.xor_mapped_address) w.add_address(stun::kAttrXorMappedAddress, peer, true);
    };
    if (options_.xor_first) {
      add_xor();
      add_mapped();
    } else {
      add_mapped();
      add_xor();
    }
    if (options_.changed_address) {
      SocketAddr changed(addr_.address(), uint16_t(addr_.port() + 1));
      w.add_address(stun::kAttrChangedAddress, changed, false);
    }
    const auto& out = w.bytes();
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace test_support
