#pragma once
// The UDP endpoint of a stack: every UDP datagram the stack terminates, for
// any destination, and datagrams sent from any source.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"

namespace netstack {

namespace detail {
struct EndpointOwner;
}

struct UdpRecv {
  size_t length = 0;
  boost::asio::ip::udp::endpoint src;
  boost::asio::ip::udp::endpoint dst;
};

// Cheap to copy; the endpoint closes when the last copy goes.
class UdpEndpoint {
 public:
  // Waits for the next datagram and copies its payload into `buf`. Errors:
  // "not udp" (shorter than a UDP header), "buf too short" (the datagram is
  // dropped), and an unexpected end of file once the stack is closed.
  boost::asio::awaitable<base::Result<UdpRecv>> recv(std::span<uint8_t> buf) const;

  // Builds the UDP datagram (header, checksum over the pseudo-header) and its
  // IPv4 packets, fragmented to the MTU, and queues them on the output,
  // waiting for room. Errors: "invalid port" (a port is 0), "buf too long"
  // (payload over 65527 bytes, or more than one IPv4 datagram can carry),
  // "address error" (not two IPv4 addresses), "ip stack close".
  boost::asio::awaitable<base::Result<void>> send_from_to(
      std::span<const uint8_t> payload, const boost::asio::ip::udp::endpoint& src,
      const boost::asio::ip::udp::endpoint& dst) const;

 private:
  friend class Stack;
  explicit UdpEndpoint(std::shared_ptr<detail::EndpointOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::EndpointOwner> owner_;
};

}  // namespace netstack
