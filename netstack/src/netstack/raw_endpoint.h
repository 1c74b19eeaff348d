#pragma once
// The raw IP endpoint of a stack: every protocol, any address. It receives
// the transport payloads (after reassembly) that no other endpoint serves and
// sends payloads of any protocol inside an IPv4 header the stack builds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/ipv4.h"

namespace netstack {

namespace detail {
struct EndpointOwner;
}

struct RawRecv {
  size_t length = 0;
  base::Ipv4 src;
  base::Ipv4 dst;
  uint8_t proto = 0;
};

class RawEndpoint {
 public:
  // Waits for the next payload and copies it into `buf`. Errors:
  // "buf too short" (the payload is dropped), "ip stack close".
  boost::asio::awaitable<base::Result<RawRecv>> recv(std::span<uint8_t> buf) const;

  // Sends `payload` as protocol `proto` from `src` to `dst`, fragmented to the
  // MTU. Errors: "buf too long" (over 65527 bytes, or more than one IPv4
  // datagram can carry), "ip stack close".
  boost::asio::awaitable<base::Result<void>> send(std::span<const uint8_t> payload, uint8_t proto,
                                                  base::Ipv4 src, base::Ipv4 dst) const;

 private:
  friend class Stack;
  explicit RawEndpoint(std::shared_ptr<detail::EndpointOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::EndpointOwner> owner_;
};

}  // namespace netstack
