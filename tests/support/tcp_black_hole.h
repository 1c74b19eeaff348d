#pragma once
// A TCP listener on 127.0.0.1 whose accept queue is full: further SYNs are
// dropped, so a connect to it never completes (it waits in SYN-SENT until its
// owner gives up).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "base/socket_addr.h"

namespace test_support {

class TcpBlackHole {
 public:
  TcpBlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    base::SocketAddr any(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    ::bind(listener_, any.data(), static_cast<socklen_t>(any.size()));
    ::listen(listener_, 0);
    addr_.resize(sizeof(sockaddr_storage));
    socklen_t len = sizeof(sockaddr_storage);
    ::getsockname(listener_, addr_.data(), &len);
    addr_.resize(len);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ok_ = ::connect(filler_, addr_.data(), static_cast<socklen_t>(addr_.size())) == 0;
  }
  ~TcpBlackHole() {
    ::close(filler_);
    ::close(listener_);
  }
  TcpBlackHole(const TcpBlackHole&) = delete;
  TcpBlackHole& operator=(const TcpBlackHole&) = delete;

  bool ok() const { return ok_; }
  const base::SocketAddr& addr() const { return addr_; }

 private:
  int listener_ = -1, filler_ = -1;
  bool ok_ = false;
  base::SocketAddr addr_;
};

}  // namespace test_support
