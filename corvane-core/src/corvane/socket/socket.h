#pragma once
// Socket primitives of the peer library: UDP sockets and TCP listeners with
// the options the library relies on, pinning to an interface, TCP connect with
// a time-out, and the port-conflict test of the port pairing.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "corvane/util/addr.h"

namespace corvane::socket {

struct Timings {
  std::chrono::milliseconds connect_timeout{10000};
};

// An open file descriptor, closed when the holder goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// An open, bound, non-blocking UDP socket of the bind address's family, not yet
// registered with the runtime. IPv6 sockets are v6-only.
base::Result<OwnedFd> create_udp_socket(const base::SocketAddr& bind,
                                        std::optional<uint32_t> interface_index);

// `create_udp_socket`, registered with the runtime.
base::Result<boost::asio::ip::udp::socket> create_main_udp_socket(
    const boost::asio::any_io_executor& ex, const base::SocketAddr& bind,
    std::optional<uint32_t> interface_index);

// A listening TCP socket (SO_REUSEADDR, SO_REUSEPORT, backlog 1024), registered
// with the runtime.
base::Result<boost::asio::ip::tcp::acceptor> create_tcp_listener(
    const boost::asio::any_io_executor& ex, const base::SocketAddr& bind, bool v6_only,
    std::optional<uint32_t> interface_index);
base::Result<boost::asio::ip::tcp::acceptor> create_tcp_listener_v4(
    const boost::asio::any_io_executor& ex, std::optional<boost::asio::ip::address_v4> addr,
    std::optional<uint32_t> interface_index, uint16_t port);
// v6-only, so an IPv4 and an IPv6 listener can hold the same port number.
base::Result<boost::asio::ip::tcp::acceptor> create_tcp_listener_v6(
    const boost::asio::any_io_executor& ex, std::optional<boost::asio::ip::address_v6> addr,
    std::optional<uint32_t> interface_index, uint16_t port);

// Whether binding failed because the port is taken (another port may be tried):
// EADDRINUSE, or EACCES, which the system returns for a port it keeps
// for itself or another user holds exclusively.
bool is_port_conflict(const base::Error& e);
// The platform's access-denied error (EACCES).
bool is_permission_denied(const base::Error& e);

// 127.0.0.0/8 or exactly ::1 (an IPv4-mapped 127.x address is not loopback here).
bool is_loopback_destination(const boost::asio::ip::address& addr);

// Whether a non-blocking connect that returned -1 with `err` is under way.
// On Linux only EINPROGRESS means that; EAGAIN (no free local port, say) is a
// failure like any other.
bool connect_in_progress(int err);

// Connects a TCP stream: optional local bind address (same family as the
// remote; a fixed port is shared with the listener through SO_REUSEPORT), interface pinning (never
// for a loopback destination), time-to-live, TCP_NODELAY. Fails with the system's error (a refusal
// included) or, when the handshake does not finish within the limit, with TimedOut "connect to
// {remote} timed out after {limit}".
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> connect_tcp(
    base::SocketAddr remote, std::optional<base::SocketAddr> local,
    std::optional<uint32_t> interface_index, std::optional<uint8_t> ttl, Timings timings = {});

}  // namespace corvane::socket
