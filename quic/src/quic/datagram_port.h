#pragma once
// Where a driven QUIC endpoint gets and puts its datagrams: a UDP socket
// (`UdpPort`), or anything else that carries datagrams (the overlay). The
// port is used readiness-style from one task at a time per direction: wait,
// then move what can be moved now without blocking.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/socket_addr.h"

namespace quic {

struct OutgoingDatagram {
  std::span<const uint8_t> bytes;
  base::SocketAddr to;
};

struct IncomingDatagram {
  base::SocketAddr from;
  std::span<const uint8_t> bytes;
};

class DatagramSink {
 public:
  // `bytes` is valid only during the call.
  virtual void on_datagram(const base::SocketAddr& from, std::span<const uint8_t> bytes) = 0;

 protected:
  ~DatagramSink() = default;
};

class DatagramPort {
 public:
  virtual ~DatagramPort() = default;
  virtual base::SocketAddr local_address() const = 0;
  // Hands what waits now (one batch) to `sink`: the number of datagrams, 0
  // when none waits. An error means the port can no longer receive.
  virtual base::Result<size_t> receive_batch(DatagramSink& sink) = 0;
  // Takes datagrams from the front as long as it can without blocking: how
  // many it took. Fewer than given means "full": wait_writable, then the rest.
  virtual base::Result<size_t> send_batch(std::span<const OutgoingDatagram> datagrams) = 0;
  virtual boost::asio::awaitable<base::Result<void>> wait_readable() = 0;
  virtual boost::asio::awaitable<base::Result<void>> wait_writable() = 0;
  // Ends pending waits; later calls fail.
  virtual void close() = 0;
};

}  // namespace quic
