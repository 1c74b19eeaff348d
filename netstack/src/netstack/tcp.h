#pragma once
// TCP on a stack: a listener that takes every connection the stack
// terminates (any destination address and port), active opens from any
// source address, and the connections themselves.
//
// Every operation that waits honours Asio cancellation and is cancel-safe:
// a cancelled read took no data, a cancelled write took all of its bytes or
// none (it then reports operation_aborted). Once the stack is closed every
// operation fails with "ip stack close".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/socket_addr.h"

namespace netstack {

namespace detail {
struct TcpConnOwner;
struct TcpListenerOwner;
}  // namespace detail

class TcpReadHalf;
class TcpWriteHalf;

// One connection. Cheap to copy; the connection is released when the last
// copy (and the last half split from it) goes: FIN, or RST when data that
// arrived was never read.
class TcpStream {
 public:
  // The original destination of the connection (what the peer connected to,
  // or the remote side of an active open's local address) and its source.
  base::SocketAddr local_addr() const;
  base::SocketAddr peer_addr() const;

  // Waits for data and copies what is there (at most `buf.size()` bytes);
  // 0 at the end of the stream. Errors: connection reset (ECONNRESET), time-out
  // (ETIMEDOUT), "ip stack close".
  boost::asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) const;
  // Waits for room in the send buffer and takes what fits; the count taken.
  // Errors: EPIPE after `shutdown_write` or once the connection closed, and
  // the errors of `read`.
  boost::asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> data) const;
  // Writes all of `data` (a cancellation can leave a prefix written).
  boost::asio::awaitable<base::Result<void>> write_all(std::span<const uint8_t> data) const;
  // Sends FIN after what was written (half-close); reading goes on.
  base::Result<void> shutdown_write() const;
  // Sends RST and ends the connection at once.
  void abort() const;

  // Two halves usable at the same time from different tasks.
  std::pair<TcpReadHalf, TcpWriteHalf> split() const;

  // Made by the stack (accept, connect).
  explicit TcpStream(std::shared_ptr<detail::TcpConnOwner> o) : owner_(std::move(o)) {}

 private:
  std::shared_ptr<detail::TcpConnOwner> owner_;
};

class TcpReadHalf {
 public:
  boost::asio::awaitable<base::Result<size_t>> read(std::span<uint8_t> buf) const {
    return stream_.read(buf);
  }
  base::SocketAddr local_addr() const { return stream_.local_addr(); }
  base::SocketAddr peer_addr() const { return stream_.peer_addr(); }

 private:
  friend class TcpStream;
  explicit TcpReadHalf(TcpStream s) : stream_(std::move(s)) {}
  TcpStream stream_;
};

class TcpWriteHalf {
 public:
  boost::asio::awaitable<base::Result<size_t>> write(std::span<const uint8_t> data) const {
    return stream_.write(data);
  }
  boost::asio::awaitable<base::Result<void>> write_all(std::span<const uint8_t> data) const {
    return stream_.write_all(data);
  }
  base::Result<void> shutdown_write() const { return stream_.shutdown_write(); }

 private:
  friend class TcpStream;
  explicit TcpWriteHalf(TcpStream s) : stream_(std::move(s)) {}
  TcpStream stream_;
};

struct TcpAccepted {
  TcpStream stream;
  base::SocketAddr addr;  // the peer's address, as accept reports it
};

// The stack's listener (one at a time). Cheap to copy; closing it (or
// dropping the last copy) stops acceptance: later SYNs get RST, and
// connections still waiting to be accepted are reset.
class TcpListener {
 public:
  boost::asio::awaitable<base::Result<TcpAccepted>> accept() const;
  void close() const;

 private:
  friend class Stack;
  explicit TcpListener(std::shared_ptr<detail::TcpListenerOwner> o) : owner_(std::move(o)) {}
  std::shared_ptr<detail::TcpListenerOwner> owner_;
};

}  // namespace netstack
